#ifndef COMMON_SYSTEM_ZN_SOFT_VERSION_H_
#define COMMON_SYSTEM_ZN_SOFT_VERSION_H_

#include <stdint.h>

#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// The version of a detected component: four signed numbers ordered
// lexicographically. A plain value.
class ZN_API ZNSoftVersion {
 public:
  ZNSoftVersion() = default;
  ZNSoftVersion(int32_t majorPart, int32_t minorPart, int32_t buildPart, int32_t revisionPart)
      : major(majorPart), minor(minorPart), build(buildPart), revision(revisionPart) {}

  bool operator<(const ZNSoftVersion& other) const;
  bool operator==(const ZNSoftVersion& other) const;

  // Reads up to four "."-separated numbers of `text` into this version (the
  // low 32 bits of each); parts the text lacks keep their values. Returns a
  // copy of the result.
  ZNSoftVersion FormatVersion(const std::wstring& text);

  // Same rule, for the detectors: false, version untouched, when the text
  // yields no part.
  static bool Parse(const std::wstring& text, ZNSoftVersion& version);

  int32_t major = 0;
  int32_t minor = 0;
  int32_t build = 0;
  int32_t revision = 0;
};

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_SOFT_VERSION_H_
