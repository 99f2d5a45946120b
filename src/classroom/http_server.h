#ifndef SRC_CLASSROOM_HTTP_SERVER_H_
#define SRC_CLASSROOM_HTTP_SERVER_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

struct event_base;
struct evhttp;

namespace ZnLib {

// A small embedded HTTP server over libevent's evhttp. `Start` runs the
// event loop on the calling thread, so every route handler runs there, one
// request at a time; another thread ends the loop with `ExitLoop`.
class HttpServer {
 public:
  HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  // Serves all IPv4 interfaces on `port` until `ExitLoop`. True after a loop
  // that ran and ended; false, at once, when the server cannot be set up
  // (a port already taken, for one). `folder` is where handlers keep what
  // they receive. `reserved` is unused.
  bool Start(uint16_t port, int reserved, const char* folder);

  // Ends a running loop from any thread; does nothing when none runs.
  void ExitLoop();

  // Asks the running loop to call `OnLoopWake` on its thread soon; false when
  // no loop runs (then nothing is called). Any thread: workers hand what they
  // finished back to the loop this way, since the HTTP layer is not to be
  // touched from another thread.
  bool WakeLoop();

  // The running loop's event base, null while none runs.
  event_base* base() const { return base_.load(); }

  // The folder given to the running server's Start (one server per process).
  static std::string HandlerFolder();

  // A connection with nothing read or written for this long is closed, so
  // machines that open connections and send nothing hold them for minutes,
  // not a day. Takes effect at the next Start.
  void SetIdleTimeout(int seconds) { idle_timeout_s_ = seconds; }
  static constexpr int kDefaultIdleTimeoutSeconds = 300;

 protected:
  // Registers the routes; called before the port is bound.
  virtual void RegisterCallbacks(evhttp* http);
  // The address Start binds: every IPv4 interface, unless a server meant
  // for this machine alone answers the loopback address.
  virtual const char* BindAddress() const { return "0.0.0.0"; }
  // On the loop thread, after each WakeLoop that found the loop running.
  virtual void OnLoopWake() {}
  // On the loop thread once the loop has ended, before the HTTP layer frees
  // its connections with the requests still attached to them.
  virtual void OnLoopEnded() {}

 private:
  // Guards the base's life against ExitLoop from another thread.
  std::mutex base_mutex_;
  std::atomic<event_base*> base_{nullptr};
  bool winsock_started_ = false;
  int idle_timeout_s_ = kDefaultIdleTimeoutSeconds;

  static void WakeCallback(intptr_t fd, short what, void* server);
};

}  // namespace ZnLib

#endif  // SRC_CLASSROOM_HTTP_SERVER_H_
