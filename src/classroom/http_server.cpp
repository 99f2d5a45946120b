#include "src/classroom/http_server.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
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
  evbuffer_add_cb(bufferevent_get_input(bev), &HttpServer::InputChanged, bev);
  // The HTTP layer gives the bufferevent its socket after this returns.
  event_active(server->admit_event_, EV_TIMEOUT, 0);
  return bev;
}

// Data that reaches a connection the HTTP layer has freed (a peer still
// sending after a refused body) stops being read at once: nobody would
// drain it until the next sweep.
void HttpServer::InputChanged(evbuffer*, const evbuffer_cb_info* info, void* arg) {
  bufferevent* bev = static_cast<bufferevent*>(arg);
  if (info->n_added && !HeldByHttpLayer(bev)) bufferevent_disable(bev, EV_READ | EV_WRITE);
}

void HttpServer::AdmitCallback(intptr_t, short, void* server) {
  static_cast<HttpServer*>(server)->AdmitNew();
}

void HttpServer::SweepCallback(intptr_t, short, void* server) {
  static_cast<HttpServer*>(server)->ReleaseClosed(false);
}

void HttpServer::AdmitNew() {
  ReleaseClosed(false);
  const auto open_from = [this](const std::string* address) {
    size_t count = 0;
    for (const Connection& c : connections_) {
      if (c.admitted && (!address || c.address == *address) && HeldByHttpLayer(c.bev)) ++count;
    }
    return count;
  };
  for (Connection& c : connections_) {
    if (c.admitted) continue;
    c.address = PeerAddress(bufferevent_getfd(c.bev));
    const bool room = open_from(&c.address) < per_address_limit_ && open_from(nullptr) < total_limit_;
    c.admitted = true;
    if (room) continue;
    // Closed as if the peer had gone: the HTTP layer frees the connection
    // and its request, and the next pass lets go of the bufferevent.
    ++refused_;
    bufferevent_trigger_event(c.bev, BEV_EVENT_ERROR, 0);
  }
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
    evbuffer_remove_cb(bufferevent_get_input(c.bev), &HttpServer::InputChanged, c.bev);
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
  admit_event_ = event_new(base, -1, 0, &HttpServer::AdmitCallback, this);
  sweep_event_ = event_new(base, -1, EV_PERSIST, &HttpServer::SweepCallback, this);
  evhttp* http = evhttp_new(base);
  auto release = [&] {
    ReleaseClosed(false);
    if (http) evhttp_free(http);
    ReleaseClosed(true);
    if (admit_event_) event_free(admit_event_);
    if (sweep_event_) event_free(sweep_event_);
    admit_event_ = sweep_event_ = nullptr;
    std::lock_guard<std::mutex> lock(base_mutex_);
    base_.store(nullptr);
    event_base_free(base);
  };
  auto fail = [&] {
    release();
    return false;
  };
  if (!http || !admit_event_ || !sweep_event_) {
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
