#ifndef COMMON_SYSTEM_ZN_DISK_ID_IMPL_H_
#define COMMON_SYSTEM_ZN_DISK_ID_IMPL_H_

#include <array>
#include <string>
#include <vector>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Reads the 512-byte ATA identify blocks of the machine's disks in three
// ways (SMART on the physical drives with two command set-ups, and the SCSI
// miniport of the disk controllers) and keeps each distinct block once, in
// the order found. A block is taken only when the driver returned all of it.
// Copies hold their own blocks. Without the right to open the devices
// nothing is found.
class ZN_API ZNDiskIDImpl {
 public:
  // The blocks each reader would find (reader 0, 1, 2 in the order they
  // run), for tests that cannot reach a disk; null restores the devices.
  // Answers that are not 512 bytes long are dropped, as a short driver
  // answer is.
  typedef std::vector<std::string> (*ReaderForTesting)(int reader);
  static void SetReaderForTesting(ReaderForTesting reader);

  // What a test answers in place of the devices themselves: code 0 asks
  // whether the device at `path` opens (0 yes, below 0 no); any other code
  // is a DeviceIoControl request, answered with the bytes returned or -1
  // for a failed call. Null restores the devices.
  typedef long (*DeviceForTesting)(const std::wstring& path, unsigned long code, const void* in,
                                   unsigned long inSize, void* out, unsigned long outSize);
  static void SetDeviceForTesting(DeviceForTesting device);

  ZNDiskIDImpl() {}

  // Drops the blocks held and reads them anew; true when one was found.
  bool LoadDiskInfo();
  int GetCount() const { return static_cast<int>(blocks_.size()); }
  // Bit 6 of the general configuration word: a fixed drive. False for an
  // index out of range.
  bool IsFixedDriveType(int index) const;
  // The serial number of words 10 to 19; empty for an index out of range.
  std::string SerialNumber(int index) const;

 private:
  typedef std::array<unsigned char, 512> Block;

  // Words `first` to `last`, high byte first, cut at the first NUL and
  // without trailing blanks (the first character always stays).
  static std::string ConvertToString(const Block& block, int first, int last);
  // 0 when an equal block is held, else 1 and the block is kept.
  int AddIfNew(const unsigned char* block);
  bool ReadPhysicalDriveInNTWithAdminRights();
  bool ReadIdeDriveAsScsiDriveInNT();
  bool ReadPhysicalDriveInNTUsingSmart();
  // Windows 9x only: its port driver is not there on NT.
  bool ReadDrivePortsInWin9X();
  bool ReadForTesting(int reader);

  std::vector<Block> blocks_;
};

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_DISK_ID_IMPL_H_
