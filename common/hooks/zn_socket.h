#ifndef COMMON_HOOKS_ZN_SOCKET_H_
#define COMMON_HOOKS_ZN_SOCKET_H_

#include <winsock2.h>

#include <atomic>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Thin owner of one Winsock 2 IPv4 socket, for the library's own TCP clients
// (the multi-block downloader, the IPC client). The lower-case operations
// wrap the socket calls of the same name and return the system's results
// unchanged; nothing throws.
//
// One owner per socket: copying is deleted, moving hands the handle over.
// `close` forgets the handle, so a second close or the destructor never
// closes a socket that the system has handed out again since.
//
// Winsock 2.2 is started by the first construction that succeeds in starting
// it; the wrapper never cleans it up by itself (`UnInitEnvironment` is for
// callers that manage it themselves).
class ZN_API ZNSocket {
 public:
  enum ZNSocketType { kStream = 0, kDatagram = 1 };

  ZNSocket();
  ~ZNSocket();

  ZNSocket(const ZNSocket&) = delete;
  ZNSocket& operator=(const ZNSocket&) = delete;
  ZNSocket(ZNSocket&& other) noexcept;
  ZNSocket& operator=(ZNSocket&& other) noexcept;

  // Type 0 a TCP stream socket, 1 a UDP datagram socket, any other a raw
  // socket with `protocol`. A socket held before is closed first.
  bool init(int type, int protocol);
  // 0 on success, else SOCKET_ERROR with the error for WSAGetLastError. A
  // text that is not a dotted IPv4 address is refused without a connection
  // attempt (it would parse as the broadcast address).
  int connect(const char* dottedAddress, unsigned short port);
  // As connect, but without blocking for longer than a slice of 100 ms at a
  // time: gives up with WSAETIMEDOUT after `milliseconds` and with WSAEINTR
  // as soon as `giveUp` is set (from any thread). A connection attempt
  // blocks for 21 s on Windows, and longer under Wine, against an address
  // that never answers. The socket is blocking again afterwards.
  int ConnectWithin(const char* dottedAddress, unsigned short port, int milliseconds,
                    const std::atomic<bool>& giveUp);
  // The first IPv4 address of `host` as dotted text, or null. The text lives
  // in the system's per-thread buffer until the next such call on the thread.
  static const char* gethostbyname(const char* host);
  int send(const char* data, int length, int flags);
  int recv(char* buffer, int size, int flags);
  int setsockopt(int level, int option, const char* value, int length);
  // Both the send and the receive time-out.
  void settimeout(int milliseconds);
  // False without a socket, after an orderly close or a reset by the peer,
  // or when the readability poll fails; unread data counts as connected.
  bool IsConnected();
  // Waits up to `milliseconds` for data or a close to read: > 0 readable,
  // 0 on time-out, SOCKET_ERROR on failure. Lets a reader on one thread
  // notice in time that another thread asked it to give up.
  int select(int milliseconds);
  // Ends the connection in `how` (SD_RECEIVE, SD_SEND, SD_BOTH) without
  // giving up the handle: a receive blocked on another thread returns.
  int shutdown(int how);
  void close();

  static bool InitEnvironment();
  static void UnInitEnvironment();

 private:
  // The peer of a dotted IPv4 address, or false with WSAEADDRNOTAVAIL.
  bool SetPeer(const char* dottedAddress, unsigned short port);

  sockaddr_in m_peer;
  SOCKET m_socket;
};

}  // namespace ZnLib

#endif  // COMMON_HOOKS_ZN_SOCKET_H_
