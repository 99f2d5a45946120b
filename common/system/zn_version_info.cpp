/*
 * Orders and prints four-part version numbers and holds the library's own.
 */
#include "common/system/zn_version_info.h"

#include <tuple>

namespace ZnLib {

bool ZNVersionInfo::operator<(const ZNVersionInfo& other) const {
  return std::tie(major_, minor_, build_, revision_) <
         std::tie(other.major_, other.minor_, other.build_, other.revision_);
}

std::wstring ZNVersionInfo::Format() const {
  return std::to_wstring(major_) + L"." + std::to_wstring(minor_) + L"." + std::to_wstring(build_) + L"." +
         std::to_wstring(revision_);
}

void ZNVersionInfo::InitLocalVersion() {
  major_ = 1;
  minor_ = 6;
  build_ = 2;
  revision_ = 1005;
}

}  // namespace ZnLib
