/*
 * Keeps the state of one connection's pending operation, with the overlapped structure and the
 * buffer descriptor on the heap and the descriptor pointing at a buffer inside the object; the
 * byte counts and the operation code are plain values for the caller to maintain.
 */
#include "common/hooks/zn_client_context.h"

#include <cstring>

namespace ZnLib {

ZNClientContext::ZNClientContext()
    : m_overlapped(new OVERLAPPED()),
      m_wsabuf(new WSABUF()),
      m_totalBytes(0),
      m_sentBytes(0),
      m_socket(INVALID_SOCKET),
      m_opCode(kSend) {
  std::memset(m_buffer, 0, sizeof(m_buffer));
  m_wsabuf->buf = m_buffer;
  m_wsabuf->len = kBufferSize;
}

ZNClientContext::~ZNClientContext() {
  CloseSocket();
  delete m_wsabuf;
  delete m_overlapped;
}

OVERLAPPED* ZNClientContext::GetOVERLAPPEDPtr() { return m_overlapped; }
WSABUF* ZNClientContext::GetWSABUFPtr() { return m_wsabuf; }
int ZNClientContext::GetWSABUFLength() const { return static_cast<int>(m_wsabuf->len); }
void ZNClientContext::SetWSABUFLength(int length) { m_wsabuf->len = static_cast<ULONG>(length); }
char* ZNClientContext::GetRawBuffer() { return m_buffer; }
SOCKET ZNClientContext::GetSocket() const { return m_socket; }
void ZNClientContext::SetSocket(SOCKET socket) { m_socket = socket; }
int ZNClientContext::GetOpCode() const { return m_opCode; }
void ZNClientContext::SetOpCode(int opCode) { m_opCode = opCode; }
int ZNClientContext::GetTotalBytes() const { return m_totalBytes; }
void ZNClientContext::SetTotalBytes(int bytes) { m_totalBytes = bytes; }
int ZNClientContext::GetSentBytes() const { return m_sentBytes; }
void ZNClientContext::SetSentBytes(int bytes) { m_sentBytes = bytes; }
void ZNClientContext::IncrSentBytes(int bytes) { m_sentBytes += bytes; }

void ZNClientContext::ResetWSABUF() {
  ZeroBuffer();
  // The descriptor can be changed through GetWSABUFPtr, so both its start and its length are put
  // back here.
  m_wsabuf->buf = m_buffer;
  m_wsabuf->len = kBufferSize;
}

void ZNClientContext::ZeroBuffer() { std::memset(m_buffer, 0, sizeof(m_buffer)); }

void ZNClientContext::CloseSocket() {
  if (m_socket != INVALID_SOCKET) {
    closesocket(m_socket);
    // Marking the handle invalid makes a second call do nothing, for instance the destructor's
    // after an earlier close; the system may have reused the number by then.
    m_socket = INVALID_SOCKET;
  }
}

}  // namespace ZnLib
