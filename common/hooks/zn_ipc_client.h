#ifndef COMMON_HOOKS_ZN_IPC_CLIENT_H_
#define COMMON_HOOKS_ZN_IPC_CLIENT_H_

#include <cstdint>
#include <string>

#include "common/foundation/zn_buffer.h"
#include "common/foundation/zn_export.h"
#include "common/foundation/zn_mutex.h"
#include "common/hooks/zn_ipc_error.h"
#include "common/hooks/zn_socket.h"

namespace ZnLib {

#pragma pack(push, 1)
// The fixed header before every request and reply, little-endian.
struct ZNIpcMessageHead {
  std::uint32_t headSize;  // always 528
  std::uint32_t wantReply;
  std::uint32_t dataSize;
  std::uint32_t dataValue;
  wchar_t functionName[256];
};
#pragma pack(pop)
static_assert(sizeof(ZNIpcMessageHead) == 528, "IPC header layout");

// Calls a named function in another process of this machine over a loopback
// TCP connection: a 528-byte header naming the function, the argument bytes,
// and optionally a reply of the same form. Calls from several threads are
// serialised, so one call's bytes never mix with another's.
//
// A failed exchange throws ipc_error and closes the connection: a half-read
// reply is never taken for the next header. IsConnected is then false and
// the caller connects again.
class ZN_API ZNIpcClient {
 public:
  enum : unsigned { kDefaultMaxReply = 64u * 1024 * 1024 };

  ZNIpcClient();

  ZNIpcClient(const ZNIpcClient&) = delete;
  ZNIpcClient& operator=(const ZNIpcClient&) = delete;

  // 127.0.0.1:port with send and receive time-outs of 120 s.
  bool Connect(unsigned short port);
  virtual bool IsConnected();
  // With `dataValue` 0 no data bytes are sent and the header announces none.
  // A reply announcing no data leaves `reply` untouched; one announcing more
  // than the reply cap throws "recv data header failed" without allocating.
  // Names of 255 characters or more throw before anything is sent.
  virtual void CallFunc(bool wantReply, ZNBuffer<unsigned char>& reply,
                        const std::wstring& functionName, unsigned dataValue,
                        const ZNBuffer<unsigned char>& data);
  virtual ~ZNIpcClient();

  void SetMaxReplySize(unsigned bytes);

  bool SendTotal(const void* bytes, unsigned count);
  bool RecvTotal(void* buffer, unsigned count);

 private:
  [[noreturn]] void Fail(const char* text);

  ZNSocket m_socket;
  ZNMutex m_mutex;
  unsigned m_maxReply;
};

}  // namespace ZnLib

#endif  // COMMON_HOOKS_ZN_IPC_CLIENT_H_
