/*
 * Wraps one IPv4 socket of Winsock 2 and passes data calls straight to the system. A successful
 * init creates the handle the other operations work on, and both ways to connect first fill in the
 * peer address through SetPeer. INVALID_SOCKET marks an object that owns nothing; close, the moves
 * and the destructor rely on that mark. A flag shared by the whole process lets constructors skip
 * starting Winsock once a start has succeeded.
 */
#include "common/hooks/zn_socket.h"

#include <ws2tcpip.h>

#include <atomic>
#include <cstring>

namespace ZnLib {

namespace {

// Set once Winsock has started in this process; a concurrent first start is
// harmless because the system counts start-ups.
std::atomic<bool> g_environmentStarted{false};

}  // namespace

ZNSocket::ZNSocket() : m_peer(), m_socket(INVALID_SOCKET) {
  // A constructor can't report a failed start. The flag then stays false, so the next construction
  // tries again.
  if (!g_environmentStarted.load()) {
    InitEnvironment();
  }
}

ZNSocket::~ZNSocket() { close(); }

ZNSocket::ZNSocket(ZNSocket&& other) noexcept : m_peer(other.m_peer), m_socket(other.m_socket) {
  // Without this both destructors would close the same handle.
  other.m_socket = INVALID_SOCKET;
}

ZNSocket& ZNSocket::operator=(ZNSocket&& other) noexcept {
  // On a self-move, close would drop the very handle that is about to be taken over.
  if (this != &other) {
    close();
    m_peer = other.m_peer;
    m_socket = other.m_socket;
    other.m_socket = INVALID_SOCKET;
  }
  return *this;
}

bool ZNSocket::init(int type, int protocol) {
  close();
  if (type == kStream) {
    m_socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  } else if (type == kDatagram) {
    m_socket = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  } else {
    // Windows normally grants raw sockets only to administrators, so this can fail where the other
    // two types work. Only this branch uses `protocol`.
    m_socket = ::socket(AF_INET, SOCK_RAW, protocol);
  }
  return m_socket != INVALID_SOCKET;
}

bool ZNSocket::SetPeer(const char* dottedAddress, unsigned short port) {
  std::memset(&m_peer, 0, sizeof(m_peer));
  m_peer.sin_family = AF_INET;
  m_peer.sin_port = htons(port);
  m_peer.sin_addr.s_addr = dottedAddress != nullptr ? inet_addr(dottedAddress) : INADDR_NONE;
  if (m_peer.sin_addr.s_addr != INADDR_NONE) return true;
  WSASetLastError(WSAEADDRNOTAVAIL);
  return false;
}

int ZNSocket::connect(const char* dottedAddress, unsigned short port) {
  if (!SetPeer(dottedAddress, port)) return SOCKET_ERROR;
  return ::connect(m_socket, reinterpret_cast<const sockaddr*>(&m_peer), sizeof(m_peer));
}

int ZNSocket::ConnectWithin(const char* dottedAddress, unsigned short port, int milliseconds,
                            const std::atomic<bool>& giveUp) {
  if (!SetPeer(dottedAddress, port)) return SOCKET_ERROR;
  u_long nonBlocking = 1;
  // On a non-blocking socket connect returns at once with WSAEWOULDBLOCK while the attempt goes
  // on, which leaves the waiting to the loop below.
  if (::ioctlsocket(m_socket, FIONBIO, &nonBlocking) != 0) return SOCKET_ERROR;
  int result = ::connect(m_socket, reinterpret_cast<const sockaddr*>(&m_peer), sizeof(m_peer));
  int error = result == 0 ? 0 : WSAGetLastError();
  if (result != 0 && error == WSAEWOULDBLOCK) {
    // The result if the loop runs out, or never runs because `milliseconds` is zero or less.
    error = WSAETIMEDOUT;
    // Counts slices, not measured time, so the limit is rounded up to whole slices: 250 ms allows
    // waits at 0, 100 and 200, up to 300 ms in all.
    for (int waited = 0; waited < milliseconds; waited += 100) {
      if (giveUp.load()) {
        error = WSAEINTR;
        break;
      }
      // Winsock reports a finished attempt in the write set and a failed one in the exception set.
      // select overwrites both, so they are built anew for each slice.
      fd_set writable;
      fd_set failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(m_socket, &writable);
      FD_SET(m_socket, &failed);
      timeval slice = {0, 100 * 1000};
      const int ready = ::select(0, nullptr, &writable, &failed, &slice);
      if (ready == SOCKET_ERROR) {
        error = WSAGetLastError();
        break;
      }
      if (ready == 0) continue;
      int pending = 0;
      int length = sizeof(pending);
      if (::getsockopt(m_socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending),
                       &length) != 0) {
        error = WSAGetLastError();
      } else {
        // A socket in the failed set with no error recorded still counts as refused; a pending 0
        // would otherwise be returned as success.
        error = FD_ISSET(m_socket, &failed) && pending == 0 ? WSAECONNREFUSED : pending;
      }
      break;
    }
  }
  u_long blocking = 0;
  // Time-out, give-up and failure also pass through here, so the socket is made blocking again in
  // those cases too. An error from this call counts only if the connection itself succeeded.
  if (::ioctlsocket(m_socket, FIONBIO, &blocking) != 0 && error == 0) {
    error = WSAGetLastError();
  }
  if (error == 0) return 0;
  // The calls in between may have changed the thread's last error, so the one that decided the
  // result is set again.
  WSASetLastError(error);
  return SOCKET_ERROR;
}

const char* ZNSocket::gethostbyname(const char* host) {
  if (host == nullptr) {
    return nullptr;
  }
  const hostent* entry = ::gethostbyname(host);
  if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_addr_list == nullptr ||
      entry->h_addr_list[0] == nullptr) {
    return nullptr;
  }
  in_addr address;
  // The list holds plain char pointers with no promise of alignment, hence the copy instead of a
  // cast.
  std::memcpy(&address, entry->h_addr_list[0], sizeof(address));
  return inet_ntoa(address);
}

int ZNSocket::send(const char* data, int length, int flags) {
  return ::send(m_socket, data, length, flags);
}

int ZNSocket::recv(char* buffer, int size, int flags) {
  return ::recv(m_socket, buffer, size, flags);
}

int ZNSocket::setsockopt(int level, int option, const char* value, int length) {
  return ::setsockopt(m_socket, level, option, value, length);
}

void ZNSocket::settimeout(int milliseconds) {
  // For Winsock a value of 0 means no time-out at all, so 0 makes sends and receives wait without
  // limit.
  const DWORD value = static_cast<DWORD>(milliseconds);
  ::setsockopt(m_socket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&value),
               sizeof(value));
  ::setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&value),
               sizeof(value));
}

bool ZNSocket::IsConnected() {
  if (m_socket == INVALID_SOCKET) {
    return false;
  }
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(m_socket, &readable);
  timeval noWait = {0, 0};
  const int ready = ::select(0, &readable, nullptr, nullptr, &noWait);
  if (ready == SOCKET_ERROR) {
    return false;
  }
  // Nothing to read and no close pending: an idle connection counts as alive.
  if (ready == 0) {
    return true;
  }
  char byte;
  // Peeking leaves the byte in the queue for the next recv. A result of 0 is the peer's orderly
  // close.
  const int peeked = ::recv(m_socket, &byte, 1, MSG_PEEK);
  if (peeked > 0) {
    return true;
  }
  if (peeked == 0) {
    return false;
  }
  const int error = WSAGetLastError();
  // Only these three errors mean a lost connection. Others don't, such as WSAEMSGSIZE for a
  // waiting datagram longer than the one byte peeked at.
  return error != WSAECONNABORTED && error != WSAECONNRESET && error != WSAECONNREFUSED;
}

int ZNSocket::select(int milliseconds) {
  if (m_socket == INVALID_SOCKET) {
    WSASetLastError(WSAENOTSOCK);
    return SOCKET_ERROR;
  }
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(m_socket, &readable);
  // Splits into seconds and microseconds: 1500 ms becomes 1 s and 500000 µs.
  timeval wait = {milliseconds / 1000, (milliseconds % 1000) * 1000};
  return ::select(0, &readable, nullptr, nullptr, &wait);
}

int ZNSocket::shutdown(int how) { return ::shutdown(m_socket, how); }

void ZNSocket::close() {
  if (m_socket != INVALID_SOCKET) {
    ::closesocket(m_socket);
    m_socket = INVALID_SOCKET;
  }
}

bool ZNSocket::InitEnvironment() {
  WSADATA data;
  // Doesn't look at the flag, so each successful call adds one to the system's count, which one
  // UnInitEnvironment takes back.
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    return false;
  }
  g_environmentStarted.store(true);
  return true;
}

void ZNSocket::UnInitEnvironment() { WSACleanup(); }

}  // namespace ZnLib
