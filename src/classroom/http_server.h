#ifndef SRC_CLASSROOM_HTTP_SERVER_H_
#define SRC_CLASSROOM_HTTP_SERVER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct bufferevent;
struct event;
struct event_base;
struct evbuffer;
struct evbuffer_cb_info;
struct evhttp;
struct evhttp_request;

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

  // A request head must have come whole this long after its first byte;
  // past it the connection is answered 408 and closed. The idle time starts
  // again with every byte, so without this a head sent a byte now and then
  // would keep its connection's place (and what the head holds) for ever.
  // Takes effect at the next Start.
  void SetHeadTimeout(int seconds) { head_timeout_s_ = seconds; }
  static constexpr int kDefaultHeadTimeoutSeconds = 30;

  // A request body has `base_seconds` from its head's end, and a second
  // more for every `bytes_per_second` of it that has come, up to what it
  // may hold (its declared length, or for a chunked body, whose size nobody
  // declared, the most it was granted). Past it the connection is answered
  // 408 and closed. A body at that rate or faster is never cut; one that
  // comes a byte now and then is, after about `base_seconds`, whatever it
  // declared: the idle time starts again with every byte, so without this
  // it would keep its connection's place, and the share of bodies it was
  // granted, for ever (and with a time by its declared size alone, an hour
  // for a large upload). 0 for either: no bound but the idle time. Takes
  // effect at the next Start.
  void SetBodyTimeout(int base_seconds, uint64_t bytes_per_second) {
    body_timeout_s_ = base_seconds;
    body_bytes_per_second_ = bytes_per_second;
  }
  // As slow as a student client's upload may be (its own time limit has the
  // same slowest rate): a recording of 5 MiB may take six minutes.
  static constexpr int kDefaultBodyTimeoutSeconds = 30;
  static constexpr uint64_t kDefaultBodyBytesPerSecond = 16u * 1024u;

  // At most `per_address` connections open at once from one peer address
  // and `total` in all. A connection beyond its address's bound is closed
  // as soon as it is accepted, before anything is read from it, so a
  // machine that opens connections and sends nothing holds `per_address`
  // sockets at most. A machine may take several addresses: once `total` are
  // open, a connection from an address holding fewer than another address
  // holds (by two or more) takes the place of one of that address's
  // connections, the one furthest from an answer (one that has sent
  // nothing of a request, then a head begun longest ago, then a body, then
  // one being answered); with no such address it is closed. So addresses
  // that each hold their bound cannot keep a classmate's address out. A
  // closed connection gives its place back at once. Takes effect at the
  // next Start.
  void SetConnectionLimits(size_t per_address, size_t total) {
    per_address_limit_ = per_address;
    total_limit_ = total;
  }
  // A student client keeps one or two connections; a classroom of 60 shares
  // one address in tests and behind a lab's NAT, hence the room per address.
  static constexpr size_t kDefaultConnectionsPerAddress = 128;
  static constexpr size_t kDefaultConnections = 1024;
  // The most a request's first line and its header lines may cost
  // together: each line its bytes with its end, and kHeadLineCost more for
  // what the HTTP layer keeps of it (a record and two strings, however
  // short the line). A request whose head goes beyond is answered 400 and
  // its connection closed, so one connection sending header lines (or a
  // first line) without end, long or as short as a lone ':', holds about
  // this much and no more, and a read never scans more than this much
  // looking for the line's end. Student clients send a few hundred bytes of
  // head in a handful of lines. A line of a chunked body's framing (a
  // chunk's size, a trailer) longer than this is answered 400 the same way.
  // Takes effect at the next Start.
  void SetMaxHeadSize(size_t bytes) { max_head_size_ = bytes; }
  static constexpr size_t kDefaultMaxHeadSize = 8u * 1024u;
  // What the HTTP layer's header record and its two strings take of the
  // heap beside the line's own bytes: about 120 bytes on the 64-bit build,
  // half that on the 32-bit one.
  static constexpr size_t kHeadLineCost = 128;

  // Connections refused by the limits since Start, and connections closed
  // to give their place to another address's (loop thread's counts, any
  // thread may read them).
  size_t RefusedConnections() const { return refused_.load(); }
  size_t EvictedConnections() const { return evicted_.load(); }
  // Heads refused since Start: past their bound (400) or their time (408).
  size_t RefusedHeads() const { return refused_heads_.load(); }
  // Bytes of heads read since Start, as they reached the server (loop
  // thread's count, any thread may read it).
  uint64_t HeadBytesRead() const { return head_bytes_.load(); }

  // Request bodies are taken only once their head has been read and they
  // fit: at most `per_address` bytes of bodies being received at once from
  // one peer address and `total` in all, and no more than the route takes
  // (BodyBoundFor). A body that does not fit is refused by its head, before
  // any of it is kept: 413 beyond the route's largest, 429 beyond what its
  // address may still send, 503 beyond the total, and the connection is
  // closed. A declared length is counted whole from the head on; a chunked
  // body as its bytes arrive. Each body held is counted until its route has
  // run or its connection has closed. Takes effect at the next Start.
  void SetBodyLimits(uint64_t per_address, uint64_t total) {
    per_address_body_limit_ = per_address;
    total_body_limit_ = total;
  }
  // A classroom behind one address sends its recordings of a few MiB each.
  // A body costs about its bytes: the HTTP layer keeps it in blocks of up
  // to 64 KiB that it fills (ReadAhead's, or 4 KiB reads into blocks of
  // 4 KiB), and routes read it where it lies rather than copying it whole
  // (four bodies of 64 MiB at once held 260 MiB). So the total keeps a
  // 32-bit process's bodies within 256 MiB of its address space, in blocks
  // that need no long free run of it.
  static constexpr uint64_t kDefaultBodyBytesPerAddress = 64ull << 20;
  static constexpr uint64_t kDefaultBodyBytes = 256ull << 20;
  // Bodies refused by their head since Start (loop thread's count, any
  // thread may read it).
  size_t RefusedBodies() const { return refused_bodies_.load(); }

  // What a route takes of a request body from one address.
  struct BodyBound {
    uint64_t largest = 0;  // beyond this the body is refused 413
    uint64_t room = 0;     // beyond this (what the address may still send), 429
  };
  // What the HTTP layer does by itself with a body whose head it refused,
  // for the server's log: the peer address, the path the head names, the
  // length it declared (or the bytes that had arrived of a chunked one) and
  // the status it was answered with.
  struct RefusedBody {
    std::string address;
    std::string path;
    uint64_t bytes = 0;
    int status = 0;
    // The head itself was refused (too costly or too slow): `path` is
    // empty and `bytes` what the head had cost so far.
    bool head = false;
  };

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
  // On the loop thread, once a request's head has been read: what the route
  // of `path` (the request's target without its query, as sent) takes of a
  // body from `address`. A route that takes no body needs none: the default
  // takes a small form.
  virtual BodyBound BodyBoundFor(const std::string& address, const std::string& path);
  static constexpr uint64_t kSmallBody = 64u * 1024u;
  // On the loop thread after a body was refused by its head.
  virtual void OnBodyRefused(const RefusedBody&) {}
  // Routes are registered through this, not with evhttp_set_cb: the server
  // must see each request reach its route to give back what its body held.
  void AddRoute(evhttp* http, const char* path, void (*route)(evhttp_request*, void*),
                void* argument);

 private:
  // Guards the base's life against ExitLoop from another thread.
  std::mutex base_mutex_;
  std::atomic<event_base*> base_{nullptr};
  bool winsock_started_ = false;
  int idle_timeout_s_ = kDefaultIdleTimeoutSeconds;
  int head_timeout_s_ = kDefaultHeadTimeoutSeconds;
  int body_timeout_s_ = kDefaultBodyTimeoutSeconds;
  uint64_t body_bytes_per_second_ = kDefaultBodyBytesPerSecond;
  std::atomic<size_t> evicted_{0};
  std::atomic<size_t> refused_heads_{0};
  std::atomic<uint64_t> head_bytes_{0};
  size_t per_address_limit_ = kDefaultConnectionsPerAddress;
  size_t total_limit_ = kDefaultConnections;
  size_t max_head_size_ = kDefaultMaxHeadSize;
  std::atomic<size_t> refused_{0};

  // Follows a chunked body's framing byte by byte, as the HTTP layer reads
  // it, to tell where the body ends: what follows it is the next request,
  // not the body's. A framing it does not read exactly as the layer does
  // leaves the end unknown, and every byte after then counts as the body's.
  // A size or trailer line longer than `longest` is no framing a client
  // sends; the HTTP layer would look for its end again on every read.
  struct ChunkReader {
    enum Part : unsigned char { kSize, kData, kTrailer, kEnded, kUnknown, kTooLong };
    Part part = kSize;
    size_t longest = SIZE_MAX;  // the longest size or trailer line taken
    uint64_t value = 0;        // the size read so far, then the data still to come
    size_t line = 0;           // bytes of the current line so far
    bool hex = true;           // the current line is hex digits so far
    bool carriage = false;     // a '\r' waits to be seen as a line's end or not
    // Of `n` bytes that arrived, how many are the body's.
    size_t Take(const char* data, size_t n);
    // A line of the size or trailer has ended.
    void LineEnded();
  };

  // The HTTP layer of this libevent tells nobody when it frees a server
  // connection, so the server makes each connection's bufferevent itself
  // and keeps a reference to it: a connection is open while the HTTP layer
  // still has its callbacks on it. Loop thread only.
  struct Connection {
    bufferevent* bev = nullptr;
    std::string address;    // the peer's address, without the port
    bool admitted = false;  // counted against the limits
    // The current request as it arrives: its head so far (until its end is
    // seen), then whether its body is counted and how much of it.
    std::string head;
    bool in_body = false;
    bool chunked = false;
    std::string path;
    uint64_t reserved = 0;  // body bytes counted for it
    uint64_t arrived = 0;   // body bytes arrived (chunked bodies)
    ChunkReader chunks;     // where a chunked body stands
    size_t line_start = 0;  // where the head's current line begins
    size_t lines = 0;       // the head's lines ended so far
    uint64_t head_cost = 0;  // what the head's ended lines cost (see SetMaxHeadSize)
    uint64_t head_since_ms = 0;  // when the head's first byte came; 0 before
    uint64_t body_until_ms = 0;  // when the body must have come whole (GetTickCount64); 0: no bound
    uint64_t body_since_ms = 0;  // when its time started
    uint64_t body_seen = 0;      // the body's bytes that have come, framing and all
    uint64_t body_most = 0;      // what it may hold: its time grows no further
    uint64_t since_ms = 0;  // when the connection came, then when its last request did
    bool head_refused = false;  // the refusal is the head's own
    bool reading_ahead = false;  // ReadAhead is filling the input
    int refusal = 0;        // the status it is to be refused with
    bool answered = false;  // the refusal has been sent
    bool replying = false;     // a request has reached its route, its reply is not yet written
    bool after_reply = false;  // the refusal waits for the reply before it
    uint64_t refused_bytes = 0;
    uint64_t linger_left = 0;  // bytes still read and dropped after a refusal
    uint64_t linger_until_ms = 0;  // when the reading and dropping ends (GetTickCount64)
  };
  std::vector<Connection> connections_;
  event* admit_event_ = nullptr;
  event* sweep_event_ = nullptr;
  event* refuse_event_ = nullptr;
  uint64_t per_address_body_limit_ = kDefaultBodyBytesPerAddress;
  uint64_t total_body_limit_ = kDefaultBodyBytes;
  std::atomic<size_t> refused_bodies_{0};
  struct Route {
    HttpServer* server;
    void (*route)(evhttp_request*, void*);
    void* argument;
  };
  std::vector<std::unique_ptr<Route>> routes_;

  static void WakeCallback(intptr_t fd, short what, void* server);
  static bufferevent* NewConnection(event_base* base, void* server);
  static void AdmitCallback(intptr_t fd, short what, void* server);
  static void SweepCallback(intptr_t fd, short what, void* server);
  static void InputChanged(evbuffer* buffer, const evbuffer_cb_info* info, void* server);
  static void RefuseCallback(intptr_t fd, short what, void* server);
  static void LingerRead(bufferevent* bev, void* server);
  static void LingerEnded(bufferevent* bev, short what, void* server);
  static constexpr uint64_t kLingerBytes = 1u << 20;
  // What a connection's input holds beyond a head at most while nothing
  // takes from it (a reply is being written); the rest waits in the
  // sockets (see BoundInput).
  static constexpr size_t kInputKeptWhileReplying = 64u * 1024u;
  // What the input holds at most while nothing takes from it: a head and
  // that much beyond.
  size_t InputKeptWhileUnread() const { return HeadBytesKept() + kInputKeptWhileReplying; }
  static constexpr int kLingerSeconds = 2;
  static void RouteCallback(evhttp_request* request, void* route);
  static void NoRouteCallback(evhttp_request* request, void* server);
  Connection* ConnectionOf(const bufferevent* bev);
  // The HTTP layer reads a socket 4 KiB at a time, one turn of the loop
  // each (libevent's most on Windows): a declared body of tens of MiB
  // takes thousands of turns, each a select, a size query and a receive
  // through the system (about a millisecond under Wine, where four bodies
  // of 64 MiB took 70 s). What is still to come of a declared body is read
  // here as it arrives, up to kReadAheadPerTurn a turn, into the input the
  // layer reads from, and never past the body's end.
  void ReadAhead(Connection& c);
  static constexpr size_t kReadAheadPerTurn = 1u << 20;
  // Takes the bytes that reached `c` (the last `added` of its input): the
  // head until its end, then what a chunked body holds. Refuses what does
  // not fit.
  void Arrived(Connection& c, size_t added);
  // The head of `c` has ended at `end` (bytes of c.head): counts its body
  // or refuses it; `stop` says whether it came through the read callback
  // rather than behind another request (see Refuse).
  void HeadEnded(Connection& c, size_t end, bool stop);
  size_t HeadBytesKept() const { return max_head_size_ + 4096; }
  // Looks for the end of the head in c.head from `from` on.
  void ScanHead(Connection& c, size_t from, bool stop);
  // Body bytes counted for connections other than `c`, from `c`'s address
  // and in all.
  void CountedBesides(const Connection& c, uint64_t* same_address, uint64_t* all) const;
  // Refuses the body of `c`: the HTTP layer reads no more of it, and the
  // connection is answered `status` and closed: on the next turn of the
  // loop, or, while the reply to the request before it is still to be
  // written (always so without `stop`), once that reply has been written.
  void Refuse(Connection& c, int status, uint64_t bytes, bool stop);
  static void ReplyWritten(evhttp_request* request, void* server);
  // Sets how much of `c`'s input is kept before the socket holds the rest,
  // as its state allows (called wherever that state changes).
  void BoundInput(Connection& c);
  // A request has reached its route: what its body held is given back and
  // the next request's head begins with what is left unread.
  void RequestDone(evhttp_request* request);
  // Decides on the connections accepted since the last pass: counted, in
  // another address's connection's place, or closed by the limits.
  void AdmitNew();
  // Closes the connection of `address` furthest from an answer (see
  // SetConnectionLimits); false when it holds none.
  bool EvictOneOf(const std::string& address);
  // Refuses the heads that have taken longer than their time.
  void RefuseSlowHeads();
  // Refuses the bodies that have taken longer than their time (see
  // SetBodyTimeout); starts the time of a body of at most `bytes` granted
  // to `c`, `seen` of which came with its head; moves it on by what has come.
  void RefuseSlowBodies();
  void StartBodyTime(Connection& c, uint64_t bytes, uint64_t seen);
  void BodyCame(Connection& c, uint64_t added);
  // Refuses the head of `c` with `status` (see Refuse).
  void RefuseHead(Connection& c, int status, bool stop);
  // Lets go of the connections the HTTP layer has freed (all when `all`).
  void ReleaseClosed(bool all);
};

}  // namespace ZnLib

#endif  // SRC_CLASSROOM_HTTP_SERVER_H_
