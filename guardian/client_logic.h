#ifndef GUARDIAN_CLIENT_LOGIC_H_
#define GUARDIAN_CLIENT_LOGIC_H_

namespace ZnLib {

// What the classroom client engine reports. Callbacks run on the engine's
// threads; a callback may call the engine's StartListen or Connect.
class ClientLogic {
 public:
  virtual void Log(const char* format, ...) = 0;
  virtual void DebugLog(const char* format, ...) = 0;
  // The connect was never acknowledged.
  virtual void BindErrorCallback() = 0;
  // The teacher's server acknowledged the connect.
  virtual void BindSuccessCallback(const char* address, int port) = 0;
  // A packet other than the connect was lost: the session is over.
  virtual void DisconnectCallback() = 0;
  virtual void MessageCallback(int ackid, int cmd, const char* payload) = 0;
  // The first announcement heard after StartListen.
  virtual void BoardcastCallback(const char* address, int port, const char* payload) = 0;

 protected:
  virtual ~ClientLogic() = default;
};

}  // namespace ZnLib

#endif  // GUARDIAN_CLIENT_LOGIC_H_
