#ifndef COMMON_SYSTEM_ZN_DISK_ID_H_
#define COMMON_SYSTEM_ZN_DISK_ID_H_

#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// The serial number of the machine's first fixed disk, from its identify
// data, as a text that can identify the machine: the first block in found
// order that marks a fixed drive and has a serial, read in the ANSI code
// page. Empty when no disk could be read. Stateless.
class ZN_API ZNDiskID {
 public:
  ZNDiskID() {}
  ZNDiskID& operator=(const ZNDiskID&) { return *this; }

  std::wstring GetDiskID();
};

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_DISK_ID_H_
