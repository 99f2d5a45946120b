#include "src/classroom/http_server.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/thread.h>
#include <event2/util.h>

namespace ZnLib {

namespace {

std::mutex& FolderMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& Folder() {
  static std::string folder;
  return folder;
}

// With libevent's locking on, another thread may end the loop and the call
// wakes a loop that sleeps waiting for a connection.
void EnableEventThreads() {
  static std::once_flag once;
  std::call_once(once, [] { evthread_use_windows_threads(); });
}

// Whether the HTTP layer still holds the connection: freeing it clears the
// callbacks it set when it took the bufferevent.
bool HeldByHttpLayer(bufferevent* bev) {
  bufferevent_event_cb event_callback = nullptr;
  bufferevent_getcb(bev, nullptr, nullptr, &event_callback, nullptr);
  return event_callback != nullptr;
}

// The HTTP layer reads the connection (a request's head or body); it takes
// its read callback away while it writes a reply.
bool ReadByHttpLayer(bufferevent* bev) {
  bufferevent_data_cb read_callback = nullptr;
  bufferevent_getcb(bev, &read_callback, nullptr, nullptr, nullptr);
  return read_callback != nullptr;
}

std::string PeerAddress(evutil_socket_t fd) {
  sockaddr_storage address = {};
  int length = sizeof(address);
  if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::string();
  }
  const void* raw = nullptr;
  if (address.ss_family == AF_INET) {
    raw = &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr;
  } else if (address.ss_family == AF_INET6) {
    raw = &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr;
  } else {
    return std::string();
  }
  char text[INET6_ADDRSTRLEN + 1] = {};
  return evutil_inet_ntop(address.ss_family, raw, text, sizeof(text)) ? text : std::string();
}

// What the server needs of a request head to count its body: the target's
// path and how long the body says it is. Read as the HTTP layer reads it
// (the first of each header, leading blanks skipped, chunked when the
// transfer coding is that alone, a length of decimal digits); where a head
// is read otherwise, the body granted is still all the HTTP layer takes.
struct RequestHead {
  std::string path;
  bool has_body = false;  // the method is one the HTTP layer reads a body for
  bool chunked = false;
  uint64_t length = 0;  // 0 when none is given; the most there is when unreadable
};

std::string Trimmed(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r')) {
    --end;
  }
  return text.substr(begin, end - begin);
}

bool SameLetters(const std::string& a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// The HTTP layer reads no body for a HEAD or TRACE request, nor for a
// method it does not know (it matches the names exactly): whatever length
// such a head declares, what follows it is the next request, not a body.
bool MayHaveBody(const std::string& method) {
  static const char* const kWithBody[] = {"POST", "PUT", "PATCH", "GET", "DELETE", "OPTIONS", "CONNECT"};
  for (const char* name : kWithBody) {
    if (method == name) return true;
  }
  return false;
}

RequestHead ReadHead(const std::string& head) {
  RequestHead out;
  bool seen_length = false;
  bool seen_coding = false;
  std::string* last = nullptr;  // the value a folded line continues
  std::string length_text;
  std::string coding_text;
  size_t start = 0;
  for (size_t line = 0; start < head.size(); ++line) {
    size_t end = head.find('\n', start);
    if (end == std::string::npos) end = head.size();
    std::string text = head.substr(start, end - start);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    start = end + 1;
    if (line == 0) {
      const size_t first = text.find(' ');
      out.has_body = MayHaveBody(text.substr(0, first));
      if (first == std::string::npos) continue;
      const size_t second = text.find(' ', first + 1);
      std::string target = text.substr(first + 1, second == std::string::npos
                                                      ? std::string::npos
                                                      : second - first - 1);
      out.path = target.substr(0, target.find_first_of("?#"));
      continue;
    }
    if (text.empty()) break;
    if (text[0] == ' ' || text[0] == '\t') {
      if (last) *last += " " + Trimmed(text);
      continue;
    }
    last = nullptr;
    const size_t colon = text.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = text.substr(0, colon);
    if (SameLetters(name, "content-length") && !seen_length) {
      seen_length = true;
      length_text = text.substr(colon + 1);
      last = &length_text;
    } else if (SameLetters(name, "transfer-encoding") && !seen_coding) {
      seen_coding = true;
      coding_text = text.substr(colon + 1);
      last = &coding_text;
    }
  }
  if (!out.has_body) return out;
  out.chunked = seen_coding && SameLetters(Trimmed(coding_text), "chunked");
  if (seen_length && !out.chunked) {
    const std::string digits = Trimmed(length_text);
    uint64_t value = digits.empty() ? std::numeric_limits<uint64_t>::max() : 0;
    for (char c : digits) {
      if (c < '0' || c > '9' || value > (std::numeric_limits<uint64_t>::max() - 9) / 10) {
        value = std::numeric_limits<uint64_t>::max();
        break;
      }
      value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    out.length = value;
  }
  return out;
}

const char* ReasonOf(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    default: return "Service Unavailable";
  }
}

evhttp_connection* HttpConnectionOf(bufferevent* bev) {
  void* argument = nullptr;
  bufferevent_getcb(bev, nullptr, nullptr, nullptr, &argument);
  return static_cast<evhttp_connection*>(argument);
}

void GrantBody(bufferevent* bev, uint64_t bytes) {
  evhttp_connection* connection = HttpConnectionOf(bev);
  if (!connection) return;
  const uint64_t most = static_cast<uint64_t>(std::numeric_limits<ev_ssize_t>::max());
  evhttp_connection_set_max_body_size(connection, static_cast<ev_ssize_t>(std::min(bytes, most)));
}

}  // namespace

HttpServer::HttpServer() {
  WSADATA data;
  winsock_started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

HttpServer::~HttpServer() {
  if (winsock_started_) WSACleanup();
}

std::string HttpServer::HandlerFolder() {
  std::lock_guard<std::mutex> lock(FolderMutex());
  return Folder();
}

void HttpServer::RegisterCallbacks(evhttp*) {}

void HttpServer::ExitLoop() {
  std::lock_guard<std::mutex> lock(base_mutex_);
  // Before the loop runs this still counts: the loop leaves as soon as it starts.
  if (event_base* base = base_.load()) event_base_loopexit(base, nullptr);
}

bool HttpServer::WakeLoop() {
  std::lock_guard<std::mutex> lock(base_mutex_);
  event_base* base = base_.load();
  if (!base) return false;
  const timeval now = {0, 0};
  // A wake that the loop never runs (it ends first) is freed with the base.
  return event_base_once(base, -1, EV_TIMEOUT, &HttpServer::WakeCallback, this, &now) == 0;
}

void HttpServer::WakeCallback(intptr_t, short, void* server) {
  static_cast<HttpServer*>(server)->OnLoopWake();
}

bufferevent* HttpServer::NewConnection(event_base* base, void* arg) {
  HttpServer* server = static_cast<HttpServer*>(arg);
  // Our reference keeps the bufferevent after the HTTP layer frees it, so
  // the socket must close with the bufferevent, not when the HTTP layer lets
  // go (events would wait on a closed, perhaps reused, socket meanwhile).
  bufferevent* bev = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
  if (!bev) return nullptr;  // the HTTP layer fails the connection too
  server->connections_.emplace_back();
  bufferevent_incref(bev);
  server->connections_.back().bev = bev;
  server->connections_.back().since_ms = GetTickCount64();
  evbuffer_add_cb(bufferevent_get_input(bev), &HttpServer::InputChanged, server);
  server->BoundInput(server->connections_.back());
  // The HTTP layer gives the bufferevent its socket after this returns.
  event_active(server->admit_event_, EV_TIMEOUT, 0);
  return bev;
}

// Data that reaches a connection the HTTP layer has freed (a peer still
// sending after a refused body) stops being read at once: nobody would
// drain it until the next sweep. Data for a connection it holds is seen
// here before the HTTP layer reads it.
void HttpServer::InputChanged(evbuffer* input, const evbuffer_cb_info* info, void* argument) {
  if (!info->n_added) return;
  HttpServer* server = static_cast<HttpServer*>(argument);
  for (Connection& c : server->connections_) {
    if (bufferevent_get_input(c.bev) != input) continue;
    if (!HeldByHttpLayer(c.bev)) {
      bufferevent_disable(c.bev, EV_READ | EV_WRITE);
    } else {
      server->Arrived(c, info->n_added);
    }
    return;
  }
}

// A size line is hex digits alone (anything the HTTP layer may read
// otherwise, a sign, blanks, a prefix, an extension, is left unknown); an
// empty one, the end of a chunk's data, is skipped; a size of 0 starts the
// trailer, whose empty line ends the body.
void HttpServer::ChunkReader::LineEnded() {
  const bool empty = line == 0;
  line = 0;
  const bool was_hex = hex;
  hex = true;
  if (part == kTrailer) {
    if (empty) part = kEnded;
    return;
  }
  if (empty) return;
  if (!was_hex) {
    part = kUnknown;
  } else if (value == 0) {
    part = kTrailer;
  } else {
    part = kData;
  }
}

size_t HttpServer::ChunkReader::Take(const char* data, size_t n) {
  size_t i = 0;
  while (i < n && part != kEnded && part != kUnknown && part != kTooLong) {
    if (line > longest) {
      part = kTooLong;
      break;
    }
    if (part == kData) {
      const size_t skip = static_cast<size_t>(std::min<uint64_t>(value, n - i));
      i += skip;
      value -= skip;
      if (value == 0) part = kSize;
      continue;
    }
    const char c = data[i++];
    if (carriage) {
      carriage = false;
      if (c == '\n') {
        LineEnded();
        continue;
      }
      ++line;  // a '\r' inside the line: no digit
      hex = false;
    }
    if (c == '\r') {
      carriage = true;
    } else if (c == '\n') {
      LineEnded();
    } else {
      ++line;
      if (part != kSize || !hex) continue;
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (line == 1) value = 0;
      if (digit < 0 || value > (std::numeric_limits<uint64_t>::max() >> 8)) {
        hex = false;
      } else {
        value = value * 16 + static_cast<uint64_t>(digit);
      }
    }
  }
  if (part != kData && part != kEnded && part != kUnknown && line > longest) part = kTooLong;
  return part == kUnknown || part == kTooLong ? n : i;
}

HttpServer::Connection* HttpServer::ConnectionOf(const bufferevent* bev) {
  for (Connection& c : connections_) {
    if (c.bev == bev) return &c;
  }
  return nullptr;
}

void HttpServer::Arrived(Connection& c, size_t added) {
  if (c.refusal) return;
  if (c.address.empty()) c.address = PeerAddress(bufferevent_getfd(c.bev));
  if (c.in_body) {
    if (!c.replying) BodyCame(c, added);
    if (!c.replying && !ReadByHttpLayer(c.bev)) {
      // The HTTP layer failed this request and writes its own answer (an
      // expectation it does not meet, a chunk it cannot read or past the
      // grant): nobody reads the body now, and the connection closes once
      // that answer is written. What comes meanwhile waits in the sockets.
      bufferevent_setwatermark(c.bev, EV_READ, 0, InputKeptWhileUnread());
      return;
    }
    if (!c.chunked) {  // the HTTP layer takes no more than its length
      ReadAhead(c);
      return;
    }
    // Only the body's own bytes count: a request that follows it in the
    // same read is weighed once the body has reached its route.
    evbuffer* input = bufferevent_get_input(c.bev);
    const size_t length = evbuffer_get_length(input);
    evbuffer_ptr at;
    if (evbuffer_ptr_set(input, &at, length - std::min(added, length), EVBUFFER_PTR_SET) != 0) return;
    size_t left = std::min(added, length);
    char piece[4096];
    while (left > 0 && c.chunks.part != ChunkReader::kEnded) {
      const ev_ssize_t got = evbuffer_copyout_from(input, &at, piece, std::min(left, sizeof(piece)));
      if (got <= 0) break;
      c.arrived += c.chunks.Take(piece, static_cast<size_t>(got));
      left -= static_cast<size_t>(got);
      evbuffer_ptr_set(input, &at, static_cast<size_t>(got), EVBUFFER_PTR_ADD);
    }
    if (c.chunks.part == ChunkReader::kTooLong) {
      Refuse(c, 400, c.arrived, true);
      return;
    }
    if (c.chunks.part == ChunkReader::kEnded) BoundInput(c);
    if (c.arrived <= c.reserved) return;
    uint64_t same = 0;
    uint64_t all = 0;
    CountedBesides(c, &same, &all);
    if (same + c.arrived > per_address_body_limit_) {
      Refuse(c, 429, c.arrived, true);
    } else if (all + c.arrived > total_body_limit_) {
      Refuse(c, 503, c.arrived, true);
    } else {
      c.reserved = c.arrived;
    }
    return;
  }
  // The head is kept up to the HTTP layer's own bound and one read past it
  // (the layer refuses a longer head); what comes beyond is not looked at,
  // and a head whose end is not seen gets no body.
  evbuffer* input = bufferevent_get_input(c.bev);
  const size_t length = evbuffer_get_length(input);
  const size_t most = HeadBytesKept();
  const size_t room = most > c.head.size() ? most - c.head.size() : 0;
  const size_t take = std::min(std::min(added, length), room);
  if (take == 0) return;
  evbuffer_ptr at;
  if (evbuffer_ptr_set(input, &at, length - std::min(added, length), EVBUFFER_PTR_SET) != 0) return;
  const size_t old = c.head.size();
  if (old == 0 && c.head_since_ms == 0) c.head_since_ms = GetTickCount64();
  c.head.resize(old + take);
  const ev_ssize_t got = evbuffer_copyout_from(input, &at, &c.head[old], take);
  c.head.resize(old + (got > 0 ? static_cast<size_t>(got) : 0));
  head_bytes_ += got > 0 ? static_cast<uint64_t>(got) : 0;
  ScanHead(c, old, true);
}

void HttpServer::ReadAhead(Connection& c) {
  if (c.reading_ahead || c.replying || c.refusal) return;
  const evutil_socket_t fd = bufferevent_getfd(c.bev);
  if (fd < 0) return;
  evbuffer* input = bufferevent_get_input(c.bev);
  c.reading_ahead = true;
  size_t taken = 0;
  while (taken < kReadAheadPerTurn) {
    const uint64_t have = evbuffer_get_length(input);
    if (have >= c.reserved) break;
    // Blocks of 64 KiB at most, as the input's own: a larger one would be
    // twice its size (blocks grow by powers of two).
    const size_t want = static_cast<size_t>(
        std::min<uint64_t>(c.reserved - have, std::min<size_t>(kReadAheadPerTurn - taken, 60u << 10)));
    evbuffer_iovec space[2];
    const int n = evbuffer_reserve_space(input, static_cast<ev_ssize_t>(want), space, 2);
    if (n <= 0) break;
    WSABUF buffers[2];
    size_t offered = 0;
    for (int i = 0; i < n; ++i) {
      const size_t len = std::min(space[i].iov_len, want - offered);
      buffers[i].buf = static_cast<char*>(space[i].iov_base);
      buffers[i].len = static_cast<ULONG>(len);
      offered += len;
    }
    DWORD got = 0;
    DWORD flags = 0;
    // A socket with nothing more (WSAEWOULDBLOCK), ended or failed is left
    // to the HTTP layer's next read, which sees it as it is.
    if (WSARecv(fd, buffers, static_cast<DWORD>(n), &got, &flags, nullptr, nullptr) != 0 ||
        got == 0) {
      break;
    }
    size_t left = got;
    for (int i = 0; i < n; ++i) {
      space[i].iov_len = std::min<size_t>(left, buffers[i].len);
      left -= space[i].iov_len;
    }
    evbuffer_commit_space(input, space, n);
    taken += got;
    if (got < offered) break;
  }
  c.reading_ahead = false;
}

// Each byte is looked at once, however the head is cut into reads. Each
// line costs its bytes with its end and what the HTTP layer keeps of it
// (kHeadLineCost); the line still to end costs its bytes so far. A head
// whose cost passes the bound is refused before the HTTP layer reads the
// read that passed it: what the layer keeps of the lines before is within
// the bound.
void HttpServer::ScanHead(Connection& c, size_t from, bool stop) {
  for (size_t i = from; i < c.head.size(); ++i) {
    if (c.head[i] != '\n') continue;
    const size_t line = i - c.line_start;
    const bool empty = line == 0 || (line == 1 && c.head[c.line_start] == '\r');
    c.head_cost += line + 1 + kHeadLineCost;
    c.line_start = i + 1;
    if (c.head_cost > max_head_size_) {
      RefuseHead(c, 400, stop);
      return;
    }
    if (empty && c.lines > 0) {
      HeadEnded(c, i + 1, stop);
      return;
    }
    ++c.lines;
  }
  if (c.head_cost + (c.head.size() - c.line_start) > max_head_size_) RefuseHead(c, 400, stop);
}

void HttpServer::RefuseHead(Connection& c, int status, bool stop) {
  c.head_refused = true;
  const uint64_t cost = c.head_cost + (c.head.size() > c.line_start ? c.head.size() - c.line_start : 0);
  // What the head holds goes with it; the connection keeps nothing but its
  // refusal.
  std::string().swap(c.head);
  c.line_start = 0;
  Refuse(c, status, cost, stop);
}

void HttpServer::RefuseSlowHeads() {
  if (head_timeout_s_ <= 0) return;
  const uint64_t now = GetTickCount64();
  const uint64_t most = static_cast<uint64_t>(head_timeout_s_) * 1000u;
  for (Connection& c : connections_) {
    // A head that waits behind a reply still being written is not read
    // yet: its time starts once that reply has gone (ReplyWritten).
    if (c.refusal || c.in_body || c.replying || c.head_since_ms == 0 ||
        now - c.head_since_ms <= most || !HeldByHttpLayer(c.bev)) {
      continue;
    }
    RefuseHead(c, 408, true);
  }
}

void HttpServer::StartBodyTime(Connection& c, uint64_t bytes, uint64_t seen) {
  c.body_until_ms = 0;
  c.body_since_ms = GetTickCount64();
  c.body_seen = 0;
  c.body_most = bytes;
  BodyCame(c, seen);
}

void HttpServer::BodyCame(Connection& c, uint64_t added) {
  if (body_timeout_s_ <= 0 || body_bytes_per_second_ == 0 || c.body_since_ms == 0) return;
  // In 64 bits: a grant may be as large as a route says. What has come
  // earns time, up to what the body may hold: a trickle earns next to none.
  c.body_seen += added;
  const uint64_t earned = std::min(c.body_seen, c.body_most);
  // Milliseconds earned, in two steps so that neither a large grant nor a
  // rate of a few bytes a second wraps the product.
  const uint64_t rate = body_bytes_per_second_;
  const uint64_t ms = earned / rate * 1000u + earned % rate * 1000u / rate;
  c.body_until_ms = c.body_since_ms + static_cast<uint64_t>(body_timeout_s_) * 1000u + ms;
}

void HttpServer::RefuseSlowBodies() {
  const uint64_t now = GetTickCount64();
  for (Connection& c : connections_) {
    // A body read whole has reached its route (in_body then ends); one the
    // route is answering is the route's.
    if (c.refusal || !c.in_body || c.replying || c.body_until_ms == 0 || now <= c.body_until_ms ||
        !HeldByHttpLayer(c.bev)) {
      continue;
    }
    Refuse(c, 408, c.chunked ? c.arrived : c.reserved, true);
  }
}

void HttpServer::HeadEnded(Connection& c, size_t end, bool stop) {
  const RequestHead head = ReadHead(c.head.substr(0, end));
  // Body bytes that came with the head: of a chunked body, only its own, unless
  // the head's copy was cut short of what had come (its end then unknown).
  c.chunks = ChunkReader();
  c.chunks.longest = max_head_size_;
  if (c.head.size() >= HeadBytesKept()) c.chunks.part = ChunkReader::kUnknown;
  const uint64_t tail = c.head.size() - end;  // body bytes, framing and all, that came with the head
  const uint64_t beyond = head.chunked ? c.chunks.Take(c.head.data() + end, c.head.size() - end) : tail;
  std::string().swap(c.head);  // a connection waiting for its body keeps no head
  c.line_start = 0;
  c.lines = 0;
  c.head_cost = 0;
  c.head_since_ms = 0;
  c.in_body = true;
  c.chunked = head.chunked;
  c.path = head.path;
  c.reserved = 0;
  c.arrived = 0;
  const BodyBound bound = BodyBoundFor(c.address, c.path);
  uint64_t same = 0;
  uint64_t all = 0;
  CountedBesides(c, &same, &all);
  const uint64_t address_left = per_address_body_limit_ > same ? per_address_body_limit_ - same : 0;
  const uint64_t total_left = total_body_limit_ > all ? total_body_limit_ - all : 0;
  if (c.chunked) {
    // Counted as it arrives; no chunk may announce more than could fit.
    const uint64_t grant = std::min(std::min(bound.largest, bound.room), std::min(address_left, total_left));
    GrantBody(c.bev, grant);
    StartBodyTime(c, grant, tail);
    c.arrived = beyond;
    if (c.chunks.part == ChunkReader::kTooLong) {
      Refuse(c, 400, beyond, stop);
    } else if (beyond > address_left) {
      Refuse(c, 429, beyond, stop);
    } else if (beyond > total_left) {
      Refuse(c, 503, beyond, stop);
    } else {
      c.reserved = beyond;
      BoundInput(c);
    }
    return;
  }
  const uint64_t want = head.length;
  int status = 0;
  if (want > bound.largest) {
    status = 413;
  } else if (want > bound.room || want > address_left) {
    status = 429;
  } else if (want > total_left) {
    status = 503;
  }
  if (status) {
    Refuse(c, status, want, stop);
    return;
  }
  c.reserved = want;
  GrantBody(c.bev, want);
  StartBodyTime(c, want, tail);
  BoundInput(c);
}

// The HTTP layer leaves reading on while it writes a reply, its own error
// pages too (a bad first line or header, its own length and Expect checks,
// a method it does not serve, written without reaching a route), but takes
// nothing from the input meanwhile: a peer that leaves the reply unread and
// keeps sending would have all it sends kept here. So the input is bounded
// for the connection's whole life; past the bound the socket holds what
// comes and pushes the peer back. The bound is sized so the layer never
// waits for more than it allows: a head and some room beyond (the layer
// refuses a longer head itself), and a declared body's whole length on top,
// which the layer takes only once all of it has come. A chunked body, whose
// chunks may be as large as its grant, is not bounded this way until it
// ends, but each of its bytes is counted against its machine's share as it
// comes (Arrived). While a reply is written the layer reads nothing, so the
// bound stays small whatever the next request's body; a peer held back
// then is seen going by the write (a reset) or its timeout.
void HttpServer::BoundInput(Connection& c) {
  uint64_t bound = InputKeptWhileUnread();
  if (!c.replying && !c.refusal && c.in_body) {
    if (c.chunked && c.chunks.part != ChunkReader::kEnded) {
      bufferevent_setwatermark(c.bev, EV_READ, 0, 0);
      return;
    }
    if (!c.chunked) bound += c.reserved;
  }
  const uint64_t most = std::numeric_limits<size_t>::max() / 2;
  bufferevent_setwatermark(c.bev, EV_READ, 0, static_cast<size_t>(std::min(bound, most)));
}

void HttpServer::CountedBesides(const Connection& c, uint64_t* same_address, uint64_t* all) const {
  *same_address = 0;
  *all = 0;
  for (const Connection& other : connections_) {
    // A connection the HTTP layer has freed holds no body, though the sweep
    // has not let go of it yet.
    if (&other == &c || !other.in_body || !HeldByHttpLayer(other.bev)) continue;
    *all += other.reserved;
    if (other.address == c.address) *same_address += other.reserved;
  }
}

void HttpServer::Refuse(Connection& c, int status, uint64_t bytes, bool stop) {
  c.refusal = status;
  c.refused_bytes = bytes;
  c.reserved = 0;
  if (c.head_refused) {
    ++refused_heads_;
  } else {
    ++refused_bodies_;
  }
  GrantBody(c.bev, 0);
  BoundInput(c);
  if (!stop || c.replying) {
    // The HTTP layer would read this request on its next turn and answer
    // 413 whatever the reason, and closing now would cut the reply before
    // it. What it has of it is taken from its input instead, so it never
    // reads it; the refusal follows once that reply has been written
    // (ReplyWritten).
    evbuffer* input = bufferevent_get_input(c.bev);
    evbuffer_drain(input, evbuffer_get_length(input));
    c.after_reply = true;
    return;
  }
  // The HTTP layer reads what this read brought right after this callback:
  // without its read callback it reads nothing more of this connection.
  bufferevent_data_cb read_callback = nullptr;
  bufferevent_data_cb write_callback = nullptr;
  bufferevent_event_cb event_callback = nullptr;
  void* argument = nullptr;
  bufferevent_getcb(c.bev, &read_callback, &write_callback, &event_callback, &argument);
  bufferevent_setcb(c.bev, nullptr, write_callback, event_callback, argument);
  bufferevent_disable(c.bev, EV_READ);
  event_active(refuse_event_, EV_TIMEOUT, 0);
}

void HttpServer::RefuseCallback(intptr_t, short, void* argument) {
  HttpServer* server = static_cast<HttpServer*>(argument);
  for (size_t i = 0; i < server->connections_.size(); ++i) {
    if (!server->connections_[i].refusal || server->connections_[i].answered ||
        server->connections_[i].after_reply) {
      continue;
    }
    server->connections_[i].answered = true;
    if (!HeldByHttpLayer(server->connections_[i].bev)) continue;
    RefusedBody body;
    body.address = server->connections_[i].address;
    body.path = server->connections_[i].path;
    body.bytes = server->connections_[i].refused_bytes;
    body.status = server->connections_[i].refusal;
    body.head = server->connections_[i].head_refused;
    // Told before the peer is: whoever reads the reply finds it logged.
    server->OnBodyRefused(body);
    Connection& c = server->connections_[i];
    // Written straight to the socket: the HTTP layer shuts its sending side
    // as it lets go of the connection. A few bytes on a socket nothing else
    // is writing to.
    char reply[160];
    const int n = std::snprintf(reply, sizeof(reply),
                                "HTTP/1.1 %d %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                                c.refusal, ReasonOf(c.refusal));
    const evutil_socket_t fd = bufferevent_getfd(c.bev);
    if (fd >= 0 && n > 0 && evbuffer_get_length(bufferevent_get_output(c.bev)) == 0) {
      send(fd, reply, n, 0);
    }
    if (evhttp_connection* connection = HttpConnectionOf(c.bev)) evhttp_connection_free(connection);
    // Closing at once with the peer's body unread resets the connection,
    // and the peer may then lose the reply before it reads it: what it
    // still sends is read and dropped for a little while first.
    // The read timeout starts again with each read, so a peer sending a byte
    // now and then would keep the socket for days: the time is bounded whole.
    c.linger_left = kLingerBytes;
    c.linger_until_ms = GetTickCount64() + kLingerSeconds * 1000u;
    // The linger drains what comes itself; held back by the bound it would
    // never be called and the peer's going would go unseen.
    bufferevent_setwatermark(c.bev, EV_READ, 0, 0);
    bufferevent_setcb(c.bev, &HttpServer::LingerRead, nullptr, &HttpServer::LingerEnded, server);
    const timeval wait = {kLingerSeconds, 0};
    bufferevent_set_timeouts(c.bev, &wait, nullptr);
    bufferevent_enable(c.bev, EV_READ);
  }
  server->ReleaseClosed(false);
}

void HttpServer::LingerRead(bufferevent* bev, void* argument) {
  HttpServer* server = static_cast<HttpServer*>(argument);
  Connection* c = server->ConnectionOf(bev);
  evbuffer* input = bufferevent_get_input(bev);
  const size_t n = evbuffer_get_length(input);
  evbuffer_drain(input, n);
  if (!c || n >= c->linger_left || GetTickCount64() >= c->linger_until_ms) {
    LingerEnded(bev, 0, argument);
    return;
  }
  c->linger_left -= n;
}

// Without callbacks the connection counts as closed; the next pass lets go
// of it.
void HttpServer::LingerEnded(bufferevent* bev, short, void* argument) {
  HttpServer* server = static_cast<HttpServer*>(argument);
  bufferevent_disable(bev, EV_READ | EV_WRITE);
  bufferevent_setcb(bev, nullptr, nullptr, nullptr, nullptr);
  event_active(server->refuse_event_, EV_TIMEOUT, 0);
}

void HttpServer::AddRoute(evhttp* http, const char* path, void (*route)(evhttp_request*, void*),
                          void* argument) {
  routes_.push_back(std::unique_ptr<Route>(new Route{this, route, argument}));
  evhttp_set_cb(http, path, &HttpServer::RouteCallback, routes_.back().get());
}

void HttpServer::RouteCallback(evhttp_request* request, void* argument) {
  const Route* route = static_cast<const Route*>(argument);
  route->server->RequestDone(request);
  // The HTTP layer writes whatever body a route gives after a HEAD reply's
  // head, with no length to tell where it ends, and a peer reads it as the
  // start of its next reply. Routes answer every method alike: the body of
  // a HEAD reply is kept from being added at all.
  if (evhttp_request_get_command(request) == EVHTTP_REQ_HEAD) {
    evbuffer_freeze(evhttp_request_get_output_buffer(request), 0);
  }
  route->route(request, route->argument);
}

void HttpServer::NoRouteCallback(evhttp_request* request, void* server) {
  static_cast<HttpServer*>(server)->RequestDone(request);
  evhttp_send_error(request, HTTP_NOTFOUND, nullptr);
}

HttpServer::BodyBound HttpServer::BodyBoundFor(const std::string&, const std::string&) {
  BodyBound bound;
  bound.largest = bound.room = kSmallBody;
  return bound;
}

void HttpServer::RequestDone(evhttp_request* request) {
  evhttp_connection* connection = evhttp_request_get_connection(request);
  bufferevent* bev = connection ? evhttp_connection_get_bufferevent(connection) : nullptr;
  Connection* c = bev ? ConnectionOf(bev) : nullptr;
  if (!c) return;
  // A head that ends while this reply is being written is not read by the
  // HTTP layer either until it has been written, whatever the network cut.
  c->replying = true;
  evhttp_request_set_on_complete_cb(request, &HttpServer::ReplyWritten, this);
  // The body has been read whole: it is the route's now, and the server
  // counts the next request's. What is left unread is that request's start.
  evhttp_connection_set_max_body_size(connection, 0);
  c->in_body = false;
  c->body_until_ms = 0;
  c->body_since_ms = 0;
  c->chunked = false;
  c->reserved = 0;
  c->arrived = 0;
  std::string().swap(c->head);
  c->line_start = 0;
  c->lines = 0;
  c->head_cost = 0;
  c->head_since_ms = 0;
  c->since_ms = GetTickCount64();
  BoundInput(*c);
  evbuffer* input = bufferevent_get_input(bev);
  const size_t left = evbuffer_get_length(input);
  if (left == 0 || c->refusal) return;
  c->head_since_ms = c->since_ms;
  const size_t take = std::min(left, HeadBytesKept());
  c->head.resize(take);
  evbuffer_copyout(input, &c->head[0], take);
  // The HTTP layer reads this request on its next turn, not through the
  // read callback, and this one's reply is still to be written.
  ScanHead(*c, 0, false);
}

// Called by the HTTP layer as it lets go of a request whose reply has been
// written, before it turns to the connection's next request. A refusal
// waiting for that reply goes out on this turn of the loop, ahead of the
// layer's reading what the peer sent meanwhile (that read is queued after
// it). A connection the layer closes after this reply gets no refusal
// (RefuseCallback finds it let go).
void HttpServer::ReplyWritten(evhttp_request* request, void* argument) {
  HttpServer* server = static_cast<HttpServer*>(argument);
  evhttp_connection* connection = evhttp_request_get_connection(request);
  bufferevent* bev = connection ? evhttp_connection_get_bufferevent(connection) : nullptr;
  Connection* c = bev ? server->ConnectionOf(bev) : nullptr;
  if (!c) return;
  c->replying = false;
  // A head that came meanwhile is read from now on: its time starts now.
  if (c->head_since_ms != 0) c->head_since_ms = GetTickCount64();
  // So does the time of a body whose head ended meanwhile: until now its
  // peer was held back by what it had not read of this reply.
  if (c->in_body && c->body_since_ms != 0) {
    c->body_since_ms = GetTickCount64();
    server->BodyCame(*c, 0);
  }
  // The HTTP layer reads the next request now: a body it waits for whole
  // gets its room.
  server->BoundInput(*c);
  if (!c->after_reply) return;
  c->after_reply = false;
  event_active(server->refuse_event_, EV_TIMEOUT, 0);
}

void HttpServer::AdmitCallback(intptr_t, short, void* server) {
  static_cast<HttpServer*>(server)->AdmitNew();
}

void HttpServer::SweepCallback(intptr_t, short, void* argument) {
  HttpServer* server = static_cast<HttpServer*>(argument);
  server->RefuseSlowHeads();
  server->RefuseSlowBodies();
  server->ReleaseClosed(false);
}

void HttpServer::AdmitNew() {
  ReleaseClosed(false);
  std::map<std::string, size_t> open;  // admitted connections still held, by address
  size_t total = 0;
  for (const Connection& c : connections_) {
    if (!c.admitted || !HeldByHttpLayer(c.bev)) continue;
    ++open[c.address];
    ++total;
  }
  for (size_t i = 0; i < connections_.size(); ++i) {
    Connection& c = connections_[i];
    if (c.admitted) continue;
    c.address = PeerAddress(bufferevent_getfd(c.bev));
    c.admitted = true;
    const size_t mine = open[c.address];
    bool room = mine < per_address_limit_;
    if (room && total >= total_limit_) {
      // The address holding most gives up a place, if it holds at least
      // two more than this one: a classmate's address gets in while any
      // address holds more than it, and addresses holding alike do not
      // take each other's places by turns.
      auto most = open.end();
      for (auto it = open.begin(); it != open.end(); ++it) {
        if (it->second > 0 && (most == open.end() || it->second > most->second)) most = it;
      }
      room = most != open.end() && most->second >= mine + 2 && EvictOneOf(most->first);
      if (room) {
        --most->second;
        --total;
      }
    }
    if (!room) {
      // Closed as if the peer had gone: the HTTP layer frees the connection
      // and its request, and the next pass lets go of the bufferevent.
      ++refused_;
      bufferevent_trigger_event(c.bev, BEV_EVENT_ERROR, 0);
      continue;
    }
    ++open[c.address];
    ++total;
  }
}

bool HttpServer::EvictOneOf(const std::string& address) {
  // Lingering after a refusal, then nothing of a request sent, a head
  // begun, a body coming, a reply being written; the oldest first.
  const auto rank = [](const Connection& c) {
    if (c.answered) return 0;
    if (c.replying || c.refusal) return 4;
    if (c.in_body) return 3;
    if (c.head_since_ms != 0) return 2;
    return 1;
  };
  Connection* victim = nullptr;
  for (Connection& c : connections_) {
    if (!c.admitted || c.address != address || !HeldByHttpLayer(c.bev)) continue;
    if (!victim || rank(c) < rank(*victim) ||
        (rank(c) == rank(*victim) && c.since_ms < victim->since_ms)) {
      victim = &c;
    }
  }
  if (!victim) return false;
  ++evicted_;
  if (victim->answered) {
    LingerEnded(victim->bev, 0, this);
  } else {
    bufferevent_trigger_event(victim->bev, BEV_EVENT_ERROR, 0);
  }
  return true;
}

void HttpServer::ReleaseClosed(bool all) {
  size_t kept = 0;
  for (size_t i = 0; i < connections_.size(); ++i) {
    Connection& c = connections_[i];
    if (!all && HeldByHttpLayer(c.bev)) {
      connections_[kept++] = c;
      continue;
    }
    // Not held before it was counted: the HTTP layer failed it as it was
    // accepted and closed the socket itself.
    if (!all && !c.admitted) bufferevent_setfd(c.bev, -1);
    bufferevent_disable(c.bev, EV_READ | EV_WRITE);
    evbuffer_remove_cb(bufferevent_get_input(c.bev), &HttpServer::InputChanged, this);
    bufferevent_decref(c.bev);
  }
  connections_.resize(kept);
}

bool HttpServer::Start(uint16_t port, int /*reserved*/, const char* folder) {
  {
    std::lock_guard<std::mutex> lock(FolderMutex());
    Folder() = folder ? folder : "";
  }
  EnableEventThreads();
  event_base* base = event_base_new();
  if (!base) {
    std::fprintf(stderr, "Couldn't create an event_base: exiting\n");
    return false;
  }
  base_.store(base);
  refused_.store(0);
  evicted_.store(0);
  refused_heads_.store(0);
  head_bytes_.store(0);
  admit_event_ = event_new(base, -1, 0, &HttpServer::AdmitCallback, this);
  sweep_event_ = event_new(base, -1, EV_PERSIST, &HttpServer::SweepCallback, this);
  refuse_event_ = event_new(base, -1, 0, &HttpServer::RefuseCallback, this);
  refused_bodies_.store(0);
  evhttp* http = evhttp_new(base);
  auto release = [&] {
    ReleaseClosed(false);
    if (http) evhttp_free(http);
    ReleaseClosed(true);
    if (admit_event_) event_free(admit_event_);
    if (sweep_event_) event_free(sweep_event_);
    if (refuse_event_) event_free(refuse_event_);
    admit_event_ = sweep_event_ = refuse_event_ = nullptr;
    routes_.clear();
    std::lock_guard<std::mutex> lock(base_mutex_);
    base_.store(nullptr);
    event_base_free(base);
  };
  auto fail = [&] {
    release();
    return false;
  };
  if (!http || !admit_event_ || !sweep_event_ || !refuse_event_) {
    std::fprintf(stderr, "couldn't create evhttp. Exiting.\n");
    return fail();
  }
  evhttp_set_timeout(http, idle_timeout_s_);
  evhttp_set_max_headers_size(http, static_cast<ev_ssize_t>(max_head_size_));
  evhttp_set_bevcb(http, &HttpServer::NewConnection, this);
  // Connections the HTTP layer closed while no new one came are let go
  // within a second.
  const timeval sweep_period = {1, 0};
  event_add(sweep_event_, &sweep_period);
  RegisterCallbacks(http);
  evhttp_set_gencb(http, &HttpServer::NoRouteCallback, this);
  // No body is read unless its head was counted and granted (HeadEnded).
  evhttp_set_max_body_size(http, 0);

  evhttp_bound_socket* bound = evhttp_bind_socket_with_handle(http, BindAddress(), port);
  if (!bound) {
    std::fprintf(stderr, "couldn't bind to port %d. Exiting.\n", static_cast<int>(port));
    return fail();
  }
  evutil_socket_t fd = evhttp_bound_socket_get_fd(bound);
  sockaddr_storage address = {};
  int length = sizeof(address);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("getsockname() failed");
    return fail();
  }
  const void* raw;
  int bound_port;
  if (address.ss_family == AF_INET) {
    const sockaddr_in* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    raw = &v4->sin_addr;
    bound_port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const sockaddr_in6* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    raw = &v6->sin6_addr;
    bound_port = ntohs(v6->sin6_port);
  } else {
    std::fprintf(stderr, "Weird address family %d\n", address.ss_family);
    return fail();
  }
  char text[128];
  if (!evutil_inet_ntop(address.ss_family, raw, text, sizeof(text))) {
    std::fprintf(stderr, "evutil_inet_ntop failed\n");
    return fail();
  }
  std::printf("Listening on %s:%d\n", text, bound_port);
  std::fflush(stdout);

  event_base_dispatch(base);
  OnLoopEnded();
  release();
  return true;
}

}  // namespace ZnLib
