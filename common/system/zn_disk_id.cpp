/*
 * Loads the identify blocks through ZNDiskIDImpl and returns the first serial that a fixed drive
 * offers, passing over fixed drives whose serial is empty.
 */
#include "common/system/zn_disk_id.h"

#include "common/foundation/zn_string_convert.h"
#include "common/system/zn_disk_id_impl.h"

namespace ZnLib {

std::wstring ZNDiskID::GetDiskID() {
  ZNDiskIDImpl disks;
  disks.LoadDiskInfo();
  for (int i = 0; i < disks.GetCount(); ++i) {
    if (!disks.IsFixedDriveType(i)) continue;
    const std::string serial = disks.SerialNumber(i);
    if (!serial.empty()) return ZNStringConvert::CharToZNString(serial.c_str());
  }
  return std::wstring();
}

}  // namespace ZnLib
