#ifndef COMMON_FOUNDATION_ZN_VERSION_UTILS_H_
#define COMMON_FOUNDATION_ZN_VERSION_UTILS_H_

#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Reads an executable's file version and orders dotted version texts. This is
// the only version arithmetic in the system; callers use the sign of
// VersionCompare alone. Stateless, safe from any thread.
class ZN_API ZNVersionUtils {
 public:
  ZNVersionUtils& operator=(const ZNVersionUtils&) { return *this; }

  // The fixed file version of the file's version resource as "a.b.c.d".
  // False, with `version` untouched, when there is no readable resource.
  static bool GetFileVersion(const std::wstring& path, std::wstring& version);

  // 0 when equal, negative when `first` is lower, positive when higher.
  // ",", "." and "-" are equivalent separators; runs of them count as one and
  // leading ones are skipped, but a trailing one adds an empty part, so
  // "1.2." > "1.2" and "1.2" < "1.2.0". Each part counts by its leading
  // decimal digits only ("1.2b" == "1.2").
  static int VersionCompare(const std::wstring& first, const std::wstring& second);
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_VERSION_UTILS_H_
