#ifndef SRC_CLASSROOM_SERVER_LOGIC_H_
#define SRC_CLASSROOM_SERVER_LOGIC_H_

namespace ZnLib {

class ClientSession;

// What the UDP server engine reports. The session callbacks run on the
// engine's threads with its session map locked: they must not call back
// into the engine.
class ServerLogic {
 public:
  virtual void Log(const char* format, ...) = 0;
  virtual void DebugLog(const char* format, ...) = 0;
  // A client's connect completed.
  virtual void BindSuccessCallback(ClientSession* session, const char* address) = 0;
  // The session is being removed for inactivity.
  virtual void DisconnectCallback(ClientSession* session) = 0;
  virtual void MessageCallback(ClientSession* session, int ackid, int cmd,
                               const char* payload) = 0;
  // A teacher client's announcement (the own ones included) was heard.
  virtual void MonitorCallback(const char* address, int port, const char* payload) = 0;

 protected:
  virtual ~ServerLogic() = default;
};

}  // namespace ZnLib

#endif  // SRC_CLASSROOM_SERVER_LOGIC_H_
