#include "src/classroom/http_server.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <mutex>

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
  evhttp* http = evhttp_new(base);
  auto release = [&] {
    if (http) evhttp_free(http);
    std::lock_guard<std::mutex> lock(base_mutex_);
    base_.store(nullptr);
    event_base_free(base);
  };
  auto fail = [&] {
    release();
    return false;
  };
  if (!http) {
    std::fprintf(stderr, "couldn't create evhttp. Exiting.\n");
    return fail();
  }
  evhttp_set_timeout(http, idle_timeout_s_);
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
