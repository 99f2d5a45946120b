#ifndef COMMON_SYSTEM_ZN_CPU_INFO_H_
#define COMMON_SYSTEM_ZN_CPU_INFO_H_

#include <stdint.h>

#include <string>
#include <vector>

namespace ZnLib {

// The processor as ZNHardwareDetect found it. A plain value.
struct ZNCPUInfo {
  std::wstring name;      // CPUID brand string, trimmed
  uint32_t clockSum = 0;  // MHz, summed over the WMI processor objects
  // While detecting the number of WMI processor objects; afterwards the
  // number of logical processors.
  uint32_t count = 0;
  uint8_t level = 0;        // family code from the name; 0 when unknown
  uint32_t spareCount = 0;  // never detected; the score raises it to 1
  uint64_t l1LineSize = 0;  // bytes
  int64_t l2Size = 0;       // KB
  int64_t l3Size = 0;       // KB
  // The level when not 0, else the system's processor type (386, 586, 8664 ...).
  uint32_t type = 0;
  std::vector<uint32_t> clocks;  // MHz per WMI processor object
};

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_CPU_INFO_H_
