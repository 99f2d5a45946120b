#ifndef COMMON_FOUNDATION_ZN_HTTP_POST_H_
#define COMMON_FOUNDATION_ZN_HTTP_POST_H_

#include <string>

#include "common/foundation/zn_base_event.h"
#include "common/foundation/zn_export.h"

namespace ZnLib {

class ZNHttpPostMessage;

// Sends a ZNHttpPostMessage with POST over WinINet, streaming its files in
// 1 MiB reads, and can be cancelled from another thread.
//
// Cancelling is checked before each step and before every single write, so
// a cancelled post ends with false at the next write at the latest; the
// server may have received part of the body by then. Every failure is plain
// false with the WinINet error left in GetLastError on the posting thread.
// One post at a time per object; posts may follow one another.
class ZN_API ZNHttpPost {
 public:
  ZNHttpPost();
  ~ZNHttpPost();

  ZNHttpPost(const ZNHttpPost&) = delete;
  ZNHttpPost& operator=(const ZNHttpPost&) = delete;

  // POST `object` (path and query) to server:port. Clears any earlier
  // cancel first. Without the message's need-response flag the result is
  // whether the request completed, whatever the status. With it, the
  // status and the body are stored in the message (any status counts) and
  // the result is true once the body was read: the announced Content-Length,
  // or up to 1 MiB when the reply has none.
  bool HttpPostMessage(ZNHttpPostMessage& message, const std::wstring& agent,
                       const std::wstring& server, const std::wstring& object,
                       unsigned short port);

  // Safe from any thread while a post runs.
  void CancelPost();
  bool CheckCancel() const;

 private:
  bool ReadReply(void* request, ZNHttpPostMessage& message);

  ZNBaseEvent cancel_;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_HTTP_POST_H_
