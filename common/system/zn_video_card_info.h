#ifndef COMMON_SYSTEM_ZN_VIDEO_CARD_INFO_H_
#define COMMON_SYSTEM_ZN_VIDEO_CARD_INFO_H_

#include <stdint.h>

#include <string>

namespace ZnLib {

// One video controller as ZNHardwareDetect found it, or the summary record
// whose clocks and RAM figure feed the graphics score. A plain value.
struct ZNVideoCardInfo {
  std::wstring name;            // WMI "Name"
  std::wstring deviceId;        // WMI "PNPDeviceID"
  uint32_t adapterRam = 0;      // bytes; in the summary the clamped score figure
  uint32_t minRefreshRate = 0;  // WMI "MinRefreshRate"
  uint32_t maxRefreshRate = 0;  // WMI "MaxRefreshRate"
  uint64_t memoryClock = 0;     // kHz as the driver reports it; normalised by the score
  uint64_t engineClock = 0;     // the same for the graphics engine
};

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_VIDEO_CARD_INFO_H_
