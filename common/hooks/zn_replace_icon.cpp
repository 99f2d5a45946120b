/*
 * Hands both kinds of icon replacement to a worker object built on the heap for that one call, so
 * no resource table or language carries over between calls.
 */
#include "common/hooks/zn_replace_icon.h"

#include <memory>

#include "common/hooks/zn_replace_icon_impl.h"

namespace ZnLib {

bool ZNReplaceIcon::ReplaceIcon(const std::wstring& icoPath, const std::wstring& pePath,
                                unsigned groupId) {
  // Checked before the cast to WORD below: 65535 passes, 65536 would become 0.
  if (groupId > 0xFFFF) return false;
  // The worker's table is 4 KiB: not for the stack of a caller's thread.
  std::unique_ptr<ZNReplaceIconImpl> impl(new ZNReplaceIconImpl());
  return impl->ReplaceIcon(icoPath, pePath, static_cast<WORD>(groupId));
}

bool ZNReplaceIcon::ReplaceIconByPE(const std::wstring& sourcePe, const std::wstring& targetPe,
                                    unsigned groupId) {
  if (groupId > 0xFFFF) return false;
  std::unique_ptr<ZNReplaceIconImpl> impl(new ZNReplaceIconImpl());
  return impl->ReplaceIconByPE(sourcePe, targetPe, static_cast<WORD>(groupId));
}

}  // namespace ZnLib
