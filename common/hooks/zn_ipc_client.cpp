/*
 * Performs remote calls over one stream socket: it sends a fixed header and optional argument
 * bytes, then reads a header and body back if a reply is wanted. CallFunc holds the mutex for the
 * whole exchange, and SendTotal and RecvTotal turn partial transfers into complete ones. Failures
 * after sending has begun go through Fail, which closes the socket before throwing.
 */
#include "common/hooks/zn_ipc_client.h"

#include <cstring>

namespace ZnLib {

namespace {
constexpr int kTimeoutMs = 120000;
// The name and its terminator take at most 255 of the 256 places in the header.
constexpr size_t kMaxNameLength = 254;
}  // namespace

ZNIpcClient::ZNIpcClient() : m_maxReply(kDefaultMaxReply) {}

ZNIpcClient::~ZNIpcClient() = default;

void ZNIpcClient::SetMaxReplySize(unsigned bytes) { m_maxReply = bytes; }

bool ZNIpcClient::Connect(unsigned short port) {
  ZNMutexLock lock(&m_mutex);
  if (!m_socket.init(ZNSocket::kStream, 0)) {
    return false;
  }
  m_socket.settimeout(kTimeoutMs);
  if (m_socket.connect("127.0.0.1", port) != 0) {
    m_socket.close();
    return false;
  }
  return true;
}

bool ZNIpcClient::IsConnected() { return m_socket.IsConnected(); }

// A stream socket may accept only part of the bytes, so the rest is offered again. Takes no lock
// itself.
bool ZNIpcClient::SendTotal(const void* bytes, unsigned count) {
  const char* at = static_cast<const char*>(bytes);
  while (count > 0) {
    const int sent = m_socket.send(at, static_cast<int>(count), 0);
    if (sent <= 0) return false;
    at += sent;
    count -= static_cast<unsigned>(sent);
  }
  return true;
}

bool ZNIpcClient::RecvTotal(void* buffer, unsigned count) {
  char* at = static_cast<char*>(buffer);
  while (count > 0) {
    const int received = m_socket.recv(at, static_cast<int>(count), 0);
    // Zero means the peer closed, which is a failure while bytes are still due.
    if (received <= 0) return false;
    at += received;
    count -= static_cast<unsigned>(received);
  }
  return true;
}

void ZNIpcClient::Fail(const char* text) {
  // Read first, because closing the socket may change the last error.
  const int error = WSAGetLastError();
  // The stream's position is unknown now: a later call must not read the
  // rest of this reply as its header.
  m_socket.close();
  throw ipc_error(text, error);
}

void ZNIpcClient::CallFunc(bool wantReply, ZNBuffer<unsigned char>& reply,
                           const std::wstring& functionName, unsigned dataValue,
                           const ZNBuffer<unsigned char>& data) {
  ZNMutexLock lock(&m_mutex);
  if (functionName.size() > kMaxNameLength) {
    // Thrown without Fail: nothing was sent, so the connection remains usable.
    throw ipc_error("send message header failed", WSAEINVAL);
  }
  ZNIpcMessageHead head;
  // Unused name places go out as zeros, not as leftover stack contents.
  std::memset(&head, 0, sizeof(head));
  head.headSize = sizeof(head);
  head.wantReply = wantReply ? 1 : 0;
  const unsigned dataLength = dataValue != 0 ? data.GetDataLength() : 0;
  if (dataValue != 0) {
    head.dataSize = dataLength;
    head.dataValue = dataValue;
  }
  std::memcpy(head.functionName, functionName.c_str(),
              (functionName.size() + 1) * sizeof(wchar_t));

  if (!SendTotal(&head, sizeof(head))) Fail("send message header failed");
  if (dataLength != 0 && !SendTotal(data.data(), dataLength)) Fail("send message data failed");
  if (!wantReply) return;

  ZNIpcMessageHead answer;
  if (!RecvTotal(&answer, sizeof(answer))) Fail("recv message header failed");
  if (answer.dataSize == 0) return;
  if (answer.dataSize > m_maxReply) {
    // Gives Fail an error code to report, as no socket call failed here.
    WSASetLastError(WSAEMSGSIZE);
    Fail("recv data header failed");
  }
  reply.SetCapacity(answer.dataSize);
  if (!RecvTotal(reply.data(), answer.dataSize)) Fail("recv data header failed");
  // Set only after the whole body has arrived.
  reply.SetDataLength(answer.dataSize);
}

}  // namespace ZnLib
