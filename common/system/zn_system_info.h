#ifndef COMMON_SYSTEM_ZN_SYSTEM_INFO_H_
#define COMMON_SYSTEM_ZN_SYSTEM_INFO_H_

#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Which Windows runs, when it was installed and what the local time is.
//
// The version comes from RtlGetVersion, the true version that no
// compatibility shim or missing manifest lowers; it is looked up once per
// process, thread-safely. All static; any thread may call.
class ZN_API ZNSystemInfo {
 public:
  ZNSystemInfo() {}
  ~ZNSystemInfo() {}

  // A fixed display name ("Microsoft Windows 10", "Microsoft Windows 7 SP1"
  // ...) and the numbers of its row: every system from Windows 10 on reads
  // 10.0, servers read as the client of the same numbers. False, outputs
  // untouched, before Windows XP.
  static bool GetWindowsVersion(std::wstring& name, unsigned& major, unsigned& minor);
  // The local time of the installation as 14 digits (yyyymmddhhmmss); the
  // time of 0 seconds when the install date can't be read.
  static std::wstring GetSystemInstallTime();
  // The local time now as yyyymmddhhmmss.
  static std::wstring GetSystemCurrentTime();

 private:
  static bool IsVersionAtLeast(unsigned major, unsigned minor, unsigned servicePack);
};

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_SYSTEM_INFO_H_
