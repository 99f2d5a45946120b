/*
 * Orders versions and reads them from dotted text, number by number from major to revision.
 */
#include "common/system/zn_soft_version.h"

#include <vector>

#include "common/foundation/zn_string_token.h"
#include "common/foundation/zn_string_utils.h"

namespace ZnLib {

bool ZNSoftVersion::operator<(const ZNSoftVersion& other) const {
  if (major != other.major) return major < other.major;
  if (minor != other.minor) return minor < other.minor;
  if (build != other.build) return build < other.build;
  return revision < other.revision;
}

bool ZNSoftVersion::operator==(const ZNSoftVersion& other) const {
  return major == other.major && minor == other.minor && build == other.build &&
         revision == other.revision;
}

bool ZNSoftVersion::Parse(const std::wstring& text, ZNSoftVersion& version) {
  std::vector<std::wstring> parts;
  ZNStringToken::StringToArray(text, L'.', parts);
  if (parts.empty()) return false;
  int32_t* fields[4] = {&version.major, &version.minor, &version.build, &version.revision};
  for (size_t i = 0; i < parts.size() && i < 4; ++i) {
    const long long value = ZNStringUtils::ConvertStringToInt64(parts[i].c_str());
    *fields[i] = static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(value)));
  }
  return true;
}

ZNSoftVersion ZNSoftVersion::FormatVersion(const std::wstring& text) {
  Parse(text, *this);
  return *this;
}

}  // namespace ZnLib
