#ifndef SRC_CLASSROOM_HTTP_SERVER_H_
#define SRC_CLASSROOM_HTTP_SERVER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct bufferevent;
struct event;
struct event_base;
struct evbuffer;
struct evbuffer_cb_info;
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

  // At most `per_address` connections open at once from one peer address
  // and `total` in all. A connection beyond either is closed as soon as it
  // is accepted, before anything is read from it, so a machine that opens
  // connections and sends nothing holds `per_address` sockets at most and
  // classmates keep connecting until `total` / `per_address` such machines
  // join in. A closed connection gives its place back at once. Takes effect
  // at the next Start.
  void SetConnectionLimits(size_t per_address, size_t total) {
    per_address_limit_ = per_address;
    total_limit_ = total;
  }
  // A student client keeps one or two connections; a classroom of 60 shares
  // one address in tests and behind a lab's NAT, hence the room per address.
  static constexpr size_t kDefaultConnectionsPerAddress = 128;
  static constexpr size_t kDefaultConnections = 1024;
  // The most bytes a request's first line and its header lines may take
  // together. A request whose head goes beyond is answered 400 and its
  // connection closed, so one connection sending header lines (or a first
  // line) without end holds this much and no more, and a read never scans
  // more than this much looking for the line's end. Student clients send a
  // few hundred bytes of head. Takes effect at the next Start.
  void SetMaxHeadSize(size_t bytes) { max_head_size_ = bytes; }
  static constexpr size_t kDefaultMaxHeadSize = 8u * 1024u;

  // Connections refused by the limits since Start (loop thread's count, any
  // thread may read it).
  size_t RefusedConnections() const { return refused_.load(); }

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
  size_t per_address_limit_ = kDefaultConnectionsPerAddress;
  size_t total_limit_ = kDefaultConnections;
  size_t max_head_size_ = kDefaultMaxHeadSize;
  std::atomic<size_t> refused_{0};

  // The HTTP layer of this libevent tells nobody when it frees a server
  // connection, so the server makes each connection's bufferevent itself
  // and keeps a reference to it: a connection is open while the HTTP layer
  // still has its callbacks on it. Loop thread only.
  struct Connection {
    bufferevent* bev = nullptr;
    std::string address;    // the peer's address, without the port
    bool admitted = false;  // counted against the limits
  };
  std::vector<Connection> connections_;
  event* admit_event_ = nullptr;
  event* sweep_event_ = nullptr;

  static void WakeCallback(intptr_t fd, short what, void* server);
  static bufferevent* NewConnection(event_base* base, void* server);
  static void AdmitCallback(intptr_t fd, short what, void* server);
  static void SweepCallback(intptr_t fd, short what, void* server);
  static void InputChanged(evbuffer* buffer, const evbuffer_cb_info* info, void* bev);
  // Decides on the connections accepted since the last pass: counted, or
  // closed by the limits.
  void AdmitNew();
  // Lets go of the connections the HTTP layer has freed (all when `all`).
  void ReleaseClosed(bool all);
};

}  // namespace ZnLib

#endif  // SRC_CLASSROOM_HTTP_SERVER_H_
