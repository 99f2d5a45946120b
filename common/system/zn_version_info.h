#ifndef COMMON_SYSTEM_ZN_VERSION_INFO_H_
#define COMMON_SYSTEM_ZN_VERSION_INFO_H_

#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// A four-part version number (major.minor.build.revision) with an order and
// a text form, and the library's own version. Parts are signed: a negative
// part sorts before 0.
class ZN_API ZNVersionInfo {
 public:
  ZNVersionInfo() : major_(0), minor_(0), build_(0), revision_(0) {}
  ZNVersionInfo(int major, int minor, int build, int revision)
      : major_(major), minor_(minor), build_(build), revision_(revision) {}

  // Part by part, from major to revision.
  bool operator<(const ZNVersionInfo& other) const;
  // "major.minor.build.revision", each part in decimal.
  std::wstring Format() const;
  // The version of this library.
  void InitLocalVersion();

 private:
  int major_;
  int minor_;
  int build_;
  int revision_;
};

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_VERSION_INFO_H_
