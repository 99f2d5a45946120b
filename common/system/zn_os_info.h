#ifndef COMMON_SYSTEM_ZN_OS_INFO_H_
#define COMMON_SYSTEM_ZN_OS_INFO_H_

#include <stdint.h>

#include <string>

namespace ZnLib {

// The operating system as ZNHardwareDetect::DetectOS describes it. A plain
// value.
struct ZNOSInfo {
  std::wstring name;
  // 1 Windows 9x, 2 2000, 4 XP, 8 Server 2003 family, 16 Vista / Server 2008,
  // 32 Windows 7, 64 Windows 8; other versions leave it as it was.
  uint8_t versionBit = 0;
  uint8_t is64Bit = 0;
};

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_OS_INFO_H_
