#ifndef COMMON_SYSTEM_ZN_WOW_FS_REDIRECTION_HELPER_H_
#define COMMON_SYSTEM_ZN_WOW_FS_REDIRECTION_HELPER_H_

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Turns WOW64 file-system redirection off for the calling thread while the
// object lives, so a 32-bit process on 64-bit Windows sees the real
// System32. Outside WOW64 it does nothing. Redirection is per thread: the
// object must be destroyed on the thread that made it.
class ZN_API ZNWowFsRedirectionHelper {
 public:
  ZNWowFsRedirectionHelper();
  ~ZNWowFsRedirectionHelper();
  ZNWowFsRedirectionHelper(const ZNWowFsRedirectionHelper&) = delete;
  ZNWowFsRedirectionHelper& operator=(const ZNWowFsRedirectionHelper&) = default;

 private:
  void* disable_;
  void* state_;
  void* revert_;
  bool wow64_;
};

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_WOW_FS_REDIRECTION_HELPER_H_
