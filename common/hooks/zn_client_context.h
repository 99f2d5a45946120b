#ifndef COMMON_HOOKS_ZN_CLIENT_CONTEXT_H_
#define COMMON_HOOKS_ZN_CLIENT_CONTEXT_H_

#include <winsock2.h>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// One connection of ZNIocpServer: its socket, the one overlapped operation
// in flight and a fixed 4096-byte data buffer. The server destroys a context
// only once its socket is closed and no operation of it is pending; the
// destructor closes the socket should it still be open.
class ZN_API ZNClientContext {
 public:
  enum { kBufferSize = 4096 };
  enum OpCode { kSend = 0, kRecv = 1 };

  ZNClientContext();
  virtual ~ZNClientContext();

  ZNClientContext(const ZNClientContext&) = delete;
  ZNClientContext& operator=(const ZNClientContext&) = delete;

  OVERLAPPED* GetOVERLAPPEDPtr();
  WSABUF* GetWSABUFPtr();
  int GetWSABUFLength() const;
  void SetWSABUFLength(int length);
  char* GetRawBuffer();
  SOCKET GetSocket() const;
  void SetSocket(SOCKET socket);
  int GetOpCode() const;
  void SetOpCode(int opCode);
  int GetTotalBytes() const;
  void SetTotalBytes(int bytes);
  int GetSentBytes() const;
  void SetSentBytes(int bytes);
  void IncrSentBytes(int bytes);
  // Zeroes the buffer and points the descriptor at all of it.
  void ResetWSABUF();
  void ZeroBuffer();
  // Closes the socket (a pending operation then completes as failed).
  void CloseSocket();

 private:
  OVERLAPPED* m_overlapped;
  WSABUF* m_wsabuf;
  int m_totalBytes;
  int m_sentBytes;
  SOCKET m_socket;
  int m_opCode;
  char m_buffer[kBufferSize];
};

}  // namespace ZnLib

#endif  // COMMON_HOOKS_ZN_CLIENT_CONTEXT_H_
