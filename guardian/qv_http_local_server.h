#ifndef GUARDIAN_QV_HTTP_LOCAL_SERVER_H_
#define GUARDIAN_QV_HTTP_LOCAL_SERVER_H_

#include <string>

#include "src/classroom/http_server.h"

struct evhttp_request;

namespace ZnLib {

class QVUdpClientManager;

// The teacher client has a QVHttpLocalServer of its own; the guardian's
// keeps to the guardian's namespace.
namespace guardian {

// The guardian's local routes, for pages on this machine:
//   "/runClient?question_id=<digits>" starts the teacher client with
//     "-role=3 -id=<digits>" once for each such id; ids that are not all
//     digits are skipped, so no text from a request reaches a command line.
//   "/udpConnect?client_type=&agent_enable=&agent_ip=" updates the UDP
//     client manager and answers "connect":"<0|1>","ip":"<address>",<the
//     last announcement text>.
// Any method is accepted. The server answers the loopback address only.
// Nothing in the guardian serves these routes; Start (from the base) does,
// on the calling thread, until ExitLoop.
class QVHttpLocalServer : public HttpServer {
 public:
  // `manager` null means ZNSingleton<QVUdpClientManager>::Instance().
  explicit QVHttpLocalServer(QVUdpClientManager* manager = nullptr);
  QVHttpLocalServer(const QVHttpLocalServer&) = delete;
  QVHttpLocalServer& operator=(const QVHttpLocalServer&) = delete;

  // The arguments "/runClient" gives the teacher client for `question_id`;
  // empty when the id is empty or holds anything but decimal digits.
  static std::wstring RunClientArguments(const std::string& question_id);

 protected:
  void RegisterCallbacks(evhttp* http) override;
  const char* BindAddress() const override { return "127.0.0.1"; }

 private:
  static void OnRunClient(evhttp_request* request, void* self);
  static void OnUdpConnect(evhttp_request* request, void* self);
  QVUdpClientManager& manager();

  QVUdpClientManager* const manager_;
};

}  // namespace guardian
}  // namespace ZnLib

#endif  // GUARDIAN_QV_HTTP_LOCAL_SERVER_H_
