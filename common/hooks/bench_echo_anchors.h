#ifndef COMMON_HOOKS_BENCH_ECHO_ANCHORS_H_
#define COMMON_HOOKS_BENCH_ECHO_ANCHORS_H_

// Two echo servers written plainly for the completion-port server's
// benchmark, so that ours is measured against the best the same Wine does
// with the same layout: one 4096-byte buffer per connection, a receive and
// then the sends of what came, in turn.
//   BareIocpEcho      a completion port and a worker pool, nothing else
//   BlockingEcho      a thread per connection on blocking sockets
#include <winsock2.h>
#include <windows.h>

#include <process.h>

#include <atomic>
#include <vector>

namespace qvbench {

// A loopback listening socket on a free port; INVALID_SOCKET on failure.
inline SOCKET ListenOnLoopback(unsigned short& port) {
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  if (s == INVALID_SOCKET) return s;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof(address);
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(s, SOMAXCONN) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  port = ntohs(address.sin_port);
  return s;
}

// Accepts until `stop` is set, handing each connection to `serve`; looks at
// `stop` every 50 ms.
template <typename Serve>
void AcceptLoop(SOCKET listener, const std::atomic<bool>& stop, Serve serve) {
  while (!stop) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(listener, &readable);
    timeval wait = {0, 50000};
    if (select(0, &readable, nullptr, nullptr, &wait) != 1) continue;
    SOCKET s = accept(listener, nullptr, nullptr);
    if (s != INVALID_SOCKET) serve(s);
  }
}

// Waits up to `ms` for `live` to reach 0 (the clients closing their side).
inline bool WaitForNoConnections(const std::atomic<int>& live, DWORD ms) {
  const ULONGLONG until = GetTickCount64() + ms;
  while (live != 0 && GetTickCount64() < until) Sleep(1);
  return live == 0;
}

class BareIocpEcho {
 public:
  // skipCompletionOnSuccess: an operation that completes at once is gone on
  // with by the thread that posted it, without a trip through the port.
  explicit BareIocpEcho(bool skipCompletionOnSuccess = false) : skip_(skipCompletionOnSuccess) {}
  ~BareIocpEcho() { Stop(); }

  bool Start(unsigned workers) {
    port_ = 0;
    stop_ = false;
    listener_ = ListenOnLoopback(port_);
    port_handle_ = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    if (listener_ == INVALID_SOCKET || port_handle_ == nullptr) return false;
    for (unsigned i = 0; i < workers; ++i) {
      threads_.push_back(reinterpret_cast<HANDLE>(
          _beginthreadex(nullptr, 0, &BareIocpEcho::Work, this, 0, nullptr)));
    }
    accept_ = reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, 0, &BareIocpEcho::Accept, this, 0, nullptr));
    return accept_ != nullptr;
  }
  unsigned short port() const { return port_; }
  // Receives and sends completed so far, failed ones included.
  long long operations() const { return operations_; }

  void Stop() {
    if (accept_ == nullptr) return;
    stop_ = true;
    WaitForSingleObject(accept_, INFINITE);
    CloseHandle(accept_);
    accept_ = nullptr;
    closesocket(listener_);
    WaitForNoConnections(live_, 10000);
    for (size_t i = 0; i < threads_.size(); ++i) {
      PostQueuedCompletionStatus(port_handle_, 0, 0, nullptr);
    }
    WaitForMultipleObjects(static_cast<DWORD>(threads_.size()), threads_.data(), TRUE, INFINITE);
    for (HANDLE thread : threads_) CloseHandle(thread);
    threads_.clear();
    CloseHandle(port_handle_);
  }

 private:
  struct Connection {
    OVERLAPPED overlapped;
    WSABUF wsabuf;
    int total;
    int sent;
    bool sending;
    SOCKET socket;
    char buffer[4096];
  };

  // Posts the connection's next operation: the first receive, the rest of a
  // send, or a receive once all is sent. In skip mode an operation that
  // completed at once queues nothing: its byte count comes back through
  // `done` for the caller to go on with. -1: failed, 0: pending.
  // Without skip mode the count is not asked for: a completion queued at
  // once may be taken by another worker, and the connection freed, before
  // the call returns and reads it out of the overlapped record.
  int Post(Connection* c, DWORD& done) {
    ZeroMemory(&c->overlapped, sizeof(c->overlapped));
    done = 0;
    DWORD* count = skip_ ? &done : nullptr;
    int result;
    if (c->sending) {
      c->wsabuf.buf = c->buffer + c->sent;
      c->wsabuf.len = static_cast<ULONG>(c->total - c->sent);
      result = WSASend(c->socket, &c->wsabuf, 1, count, 0, &c->overlapped, nullptr);
    } else {
      c->wsabuf.buf = c->buffer;
      c->wsabuf.len = sizeof(c->buffer);
      DWORD flags = 0;
      result = WSARecv(c->socket, &c->wsabuf, 1, count, &flags, &c->overlapped, nullptr);
    }
    if (result == 0) return skip_ ? 1 : 0;
    return WSAGetLastError() == WSA_IO_PENDING ? 0 : -1;
  }
  // Goes on from a completed operation of `bytes` until one is pending.
  void Completed(Connection* c, DWORD bytes) {
    for (;;) {
      ++operations_;
      if (bytes == 0) {
        Close(c);
        return;
      }
      if (!c->sending) {
        c->total = static_cast<int>(bytes);
        c->sent = 0;
        c->sending = true;
      } else {
        c->sent += static_cast<int>(bytes);
        c->sending = c->sent < c->total;
      }
      const int posted = Post(c, bytes);
      if (posted < 0) Close(c);
      if (posted <= 0) return;
    }
  }
  void Close(Connection* c) {
    closesocket(c->socket);
    delete c;
    --live_;
  }

  static unsigned __stdcall Accept(void* self) {
    BareIocpEcho& server = *static_cast<BareIocpEcho*>(self);
    AcceptLoop(server.listener_, server.stop_, [&server](SOCKET s) {
      Connection* c = new Connection();
      c->socket = s;
      ++server.live_;
      DWORD bytes = 0;
      if (CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), server.port_handle_,
                                 reinterpret_cast<ULONG_PTR>(c), 0) == nullptr ||
          (server.skip_ && !SetFileCompletionNotificationModes(
                               reinterpret_cast<HANDLE>(s),
                               FILE_SKIP_COMPLETION_PORT_ON_SUCCESS))) {
        server.Close(c);
        return;
      }
      const int posted = server.Post(c, bytes);
      if (posted < 0) server.Close(c);
      // Done at once: a worker goes on with it as with any completion.
      if (posted > 0) {
        PostQueuedCompletionStatus(server.port_handle_, bytes, reinterpret_cast<ULONG_PTR>(c),
                                   &c->overlapped);
      }
    });
    return 0;
  }

  static unsigned __stdcall Work(void* self) {
    BareIocpEcho& server = *static_cast<BareIocpEcho*>(self);
    for (;;) {
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* overlapped = nullptr;
      const BOOL ok =
          GetQueuedCompletionStatus(server.port_handle_, &bytes, &key, &overlapped, INFINITE);
      if (key == 0) return 0;
      Connection* c = reinterpret_cast<Connection*>(key);
      server.Completed(c, ok ? bytes : 0);
    }
  }

  SOCKET listener_ = INVALID_SOCKET;
  unsigned short port_ = 0;
  HANDLE port_handle_ = nullptr;
  HANDLE accept_ = nullptr;
  std::vector<HANDLE> threads_;
  const bool skip_;
  std::atomic<long long> operations_{0};
  std::atomic<bool> stop_{false};
  std::atomic<int> live_{0};
};

class BlockingEcho {
 public:
  ~BlockingEcho() { Stop(); }

  bool Start() {
    stop_ = false;
    listener_ = ListenOnLoopback(port_);
    if (listener_ == INVALID_SOCKET) return false;
    accept_ = reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, 0, &BlockingEcho::Accept, this, 0, nullptr));
    return accept_ != nullptr;
  }
  unsigned short port() const { return port_; }

  void Stop() {
    if (accept_ == nullptr) return;
    stop_ = true;
    WaitForSingleObject(accept_, INFINITE);
    CloseHandle(accept_);
    accept_ = nullptr;
    closesocket(listener_);
    WaitForNoConnections(live_, 10000);
  }

 private:
  struct Connection {
    BlockingEcho* server;
    SOCKET socket;
  };

  static unsigned __stdcall Serve(void* argument) {
    Connection* c = static_cast<Connection*>(argument);
    char buffer[4096];
    for (;;) {
      const int got = recv(c->socket, buffer, sizeof(buffer), 0);
      if (got <= 0) break;
      int sent = 0;
      while (sent < got) {
        const int n = send(c->socket, buffer + sent, got - sent, 0);
        if (n <= 0) break;
        sent += n;
      }
      if (sent < got) break;
    }
    closesocket(c->socket);
    --c->server->live_;
    delete c;
    return 0;
  }

  static unsigned __stdcall Accept(void* self) {
    BlockingEcho& server = *static_cast<BlockingEcho*>(self);
    AcceptLoop(server.listener_, server.stop_, [&server](SOCKET s) {
      ++server.live_;
      Connection* c = new Connection{&server, s};
      HANDLE thread = reinterpret_cast<HANDLE>(
          _beginthreadex(nullptr, 0, &BlockingEcho::Serve, c, 0, nullptr));
      if (thread != nullptr) {
        CloseHandle(thread);
      } else {
        closesocket(s);
        delete c;
        --server.live_;
      }
    });
    return 0;
  }

  SOCKET listener_ = INVALID_SOCKET;
  unsigned short port_ = 0;
  HANDLE accept_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<int> live_{0};
};

}  // namespace qvbench

#endif  // COMMON_HOOKS_BENCH_ECHO_ANCHORS_H_
