/*
 * Collects the identify blocks of the machine's drives and decodes them by index. LoadDiskInfo
 * empties the list and, on an NT platform, runs three routes; each opens devices through Device,
 * sends an identify command and hands the block behind the answer header to AddIfNew, which drops
 * exact repeats. IsFixedDriveType and SerialNumber read the stored blocks, so they find nothing
 * before a load. Two global hooks let tests replace the routes as a whole or just the device calls
 * beneath them.
 */
#include "common/system/zn_disk_id_impl.h"

#include <windows.h>

#include <algorithm>
#include <cstring>

#include "common/system/internal/zn_disk_ioctl_layout.h"
#include "common/system/zn_reported_os_version.h"

namespace ZnLib {

namespace {

using internal::kIdentifyBlockSize;
using internal::SmartAnswerHeader;
using internal::SmartCommandIn;
using internal::SmartVersion;
using internal::SrbIoControl;

const DWORD kSmartGetVersion = 0x74080;
const DWORD kSmartReceiveDriveData = 0x7C088;
const DWORD kScsiMiniport = 0x4D008;
// Not passed to DeviceIoControl itself: it travels in the SrbIoControl header of a kScsiMiniport
// call.
const DWORD kScsiMiniportIdentify = 0x1B0501;
const uint8_t kIdentifyDevice = 0xEC;
const uint8_t kIdentifyPacketDevice = 0xA1;
// Bounds the physical drive numbers and also the SCSI controller numbers, each from 0 to 15.
const int kMaxDrives = 16;

// Null means the real thing. The reader hook wins when both are set, because LoadDiskInfo then
// returns before a Device is made.
ZNDiskIDImpl::ReaderForTesting g_readerForTesting = nullptr;
ZNDiskIDImpl::DeviceForTesting g_deviceForTesting = nullptr;

// Owner of one opened device.
class Device {
 public:
  Device(const std::wstring& path, DWORD share) : path_(path), seam_(g_deviceForTesting) {
    if (seam_ != nullptr) {
      // Code 0 without buffers asks the hook whether the device exists; a negative answer means it
      // can't be opened. handle_ stays invalid, so the destructor closes nothing.
      open_ = seam_(path_, 0, nullptr, 0, nullptr, 0) >= 0;
      return;
    }
    // Opening a physical drive for writing needs administrator rights. Without them the open fails
    // and the routes pass over the drive.
    handle_ = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING, 0, nullptr);
    open_ = handle_ != INVALID_HANDLE_VALUE;
  }
  ~Device() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  bool IsOpen() const { return open_; }
  // The bytes returned, or -1 when the call failed.
  long Control(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize) const {
    if (seam_ != nullptr) return seam_(path_, code, in, inSize, out, outSize);
    DWORD returned = 0;
    if (!DeviceIoControl(handle_, code, in, inSize, out, outSize, &returned, nullptr)) return -1;
    return static_cast<long>(returned);
  }

 private:
  std::wstring path_;
  ZNDiskIDImpl::DeviceForTesting seam_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  bool open_ = false;
};

std::wstring PhysicalDrive(int drive) { return L"\\\\.\\PhysicalDrive" + std::to_wstring(drive); }

}  // namespace

void ZNDiskIDImpl::SetReaderForTesting(ReaderForTesting reader) { g_readerForTesting = reader; }

void ZNDiskIDImpl::SetDeviceForTesting(DeviceForTesting device) { g_deviceForTesting = device; }

bool ZNDiskIDImpl::LoadDiskInfo() {
  blocks_.clear();
  if (g_readerForTesting != nullptr) {
    for (int reader = 0; reader < 3; ++reader) ReadForTesting(reader);
    return !blocks_.empty();
  }
  OSVERSIONINFOW version;
  ReadReportedOsVersion(&version);
  if (version.dwPlatformId == VER_PLATFORM_WIN32_NT) {
    // All three run whatever the others found. Their order fixes the order of the blocks, and so
    // which serial a caller that takes the first one gets.
    ReadPhysicalDriveInNTWithAdminRights();
    ReadIdeDriveAsScsiDriveInNT();
    ReadPhysicalDriveInNTUsingSmart();
  } else {
    for (int attempt = 0; attempt < 10 && !ReadDrivePortsInWin9X(); ++attempt) {
    }
  }
  return !blocks_.empty();
}

bool ZNDiskIDImpl::ReadForTesting(int reader) {
  bool found = false;
  for (const std::string& answer : g_readerForTesting(reader)) {
    // AddIfNew copies a whole block without knowing the length, so a shorter answer would be read
    // past its end.
    if (answer.size() != kIdentifyBlockSize) continue;
    AddIfNew(reinterpret_cast<const unsigned char*>(answer.data()));
    found = true;
  }
  return found;
}

bool ZNDiskIDImpl::IsFixedDriveType(int index) const {
  if (index < 0 || index >= GetCount()) return false;
  // Bit 6 of the block's first byte, the low byte of identify word 0, marks a fixed drive.
  return (blocks_[index][0] & 0x40) != 0;
}

std::string ZNDiskIDImpl::SerialNumber(int index) const {
  if (index < 0 || index >= GetCount()) return std::string();
  // Words 10 to 19 hold the serial: 20 characters in bytes 20 to 39.
  return ConvertToString(blocks_[index], 10, 19);
}

// Identify texts store two characters per word with the first in the high byte, so each pair is
// swapped: the bytes "BA" become "AB". The text ends at the first NUL, and trailing blanks go
// after that.
std::string ZNDiskIDImpl::ConvertToString(const Block& block, int first, int last) {
  std::string text;
  for (int word = first; word <= last; ++word) {
    text.push_back(static_cast<char>(block[word * 2 + 1]));
    text.push_back(static_cast<char>(block[word * 2]));
  }
  text.resize(std::strlen(text.c_str()));
  while (text.size() > 1 && text.back() == ' ') text.pop_back();
  return text;
}

int ZNDiskIDImpl::AddIfNew(const unsigned char* block) {
  Block copy;
  std::memcpy(copy.data(), block, copy.size());
  // Compares whole blocks, since several routes can read the same drive. Blocks that differ in a
  // single byte count as two drives.
  if (std::find(blocks_.begin(), blocks_.end(), copy) != blocks_.end()) return 0;
  blocks_.push_back(copy);
  return 1;
}

bool ZNDiskIDImpl::ReadPhysicalDriveInNTWithAdminRights() {
  bool found = false;
  for (int drive = 0; drive < kMaxDrives; ++drive) {
    Device device(PhysicalDrive(drive), FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (!device.IsOpen()) continue;
    SmartVersion version = {};
    if (device.Control(kSmartGetVersion, nullptr, 0, &version, sizeof(version)) < 0 ||
        version.ideDeviceMap == 0) {
      continue;
    }
    SmartCommandIn command = {};
    command.bufferSize = kIdentifyBlockSize;
    command.registers.sectorCount = 1;
    command.registers.sectorNumber = 1;
    // Bit 4 selects the second drive of a pair: even numbers give 0xA0, odd ones 0xB0.
    command.registers.driveHead = static_cast<uint8_t>(0xA0 | ((drive & 1) << 4));
    // The map's bits from 4 up mark packet devices: bit 4 for drive 0, bit 5 for drive 1. Those
    // get the packet form of the identify command.
    command.registers.command = ((version.ideDeviceMap >> drive) & 0x10) != 0 ? kIdentifyPacketDevice
                                                                               : kIdentifyDevice;
    command.driveNumber = static_cast<uint8_t>(drive);
    unsigned char answer[sizeof(SmartAnswerHeader) + kIdentifyBlockSize] = {};
    const long returned =
        device.Control(kSmartReceiveDriveData, &command, sizeof(command) - 1, answer, sizeof(answer));
    // A shorter answer would leave part of the block at the zeros it started with, and that would
    // be stored as a drive.
    if (returned < static_cast<long>(sizeof(answer))) continue;
    AddIfNew(answer + sizeof(SmartAnswerHeader));
    found = true;
  }
  return found;
}

bool ZNDiskIDImpl::ReadPhysicalDriveInNTUsingSmart() {
  bool found = false;
  for (int drive = 0; drive < kMaxDrives; ++drive) {
    Device device(PhysicalDrive(drive), FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (!device.IsOpen()) continue;
    SmartVersion version = {};
    if (device.Control(kSmartGetVersion, nullptr, 0, &version, sizeof(version)) < 0) continue;
    SmartCommandIn command = {};
    command.registers.command = kIdentifyDevice;
    unsigned char answer[sizeof(SmartCommandIn) + kIdentifyBlockSize] = {};
    const long returned =
        device.Control(kSmartReceiveDriveData, &command, sizeof(command), answer, sizeof(answer));
    // The limit counts the answer header, not the command record that sizes the buffer, because
    // the block starts right behind that header.
    if (returned < static_cast<long>(sizeof(SmartAnswerHeader) + kIdentifyBlockSize)) continue;
    AddIfNew(answer + sizeof(SmartAnswerHeader));
    found = true;
  }
  return found;
}

bool ZNDiskIDImpl::ReadIdeDriveAsScsiDriveInNT() {
  const size_t kDataOffset = sizeof(SrbIoControl) + sizeof(SmartAnswerHeader);
  bool found = false;
  for (int controller = 0; controller < kMaxDrives; ++controller) {
    Device device(L"\\\\.\\Scsi" + std::to_wstring(controller) + L":", FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (!device.IsOpen()) continue;
    for (int drive = 0; drive < 2; ++drive) {
      unsigned char buffer[sizeof(SrbIoControl) + sizeof(SmartAnswerHeader) + kIdentifyBlockSize + 1] = {};
      static_assert(sizeof(buffer) == 557, "the miniport's identify buffer");
      SrbIoControl header = {};
      header.headerLength = sizeof(SrbIoControl);
      std::memcpy(header.signature, "SCSIDISK", 8);
      header.timeout = 10000;
      header.controlCode = kScsiMiniportIdentify;
      // Counts the bytes that follow the SrbIoControl header, not the header itself.
      header.length = sizeof(SmartAnswerHeader) + kIdentifyBlockSize + 1;
      SmartCommandIn command = {};
      command.registers.command = kIdentifyDevice;
      command.driveNumber = static_cast<uint8_t>(drive);
      std::memcpy(buffer, &header, sizeof(header));
      std::memcpy(buffer + sizeof(header), &command, sizeof(command));
      // One buffer carries the request in and the answer out. On return the answer header stands
      // where the command was, so the block begins at kDataOffset.
      const long returned = device.Control(kScsiMiniport, buffer, sizeof(SrbIoControl) + sizeof(command) - 1,
                                           buffer, sizeof(buffer));
      if (returned < static_cast<long>(kDataOffset + kIdentifyBlockSize)) continue;
      Block identify;
      std::memcpy(identify.data(), buffer + kDataOffset, identify.size());
      // Words 27 to 46 hold the model. The text is empty exactly when its first character, byte 55
      // of the block, is zero.
      if (ConvertToString(identify, 27, 46).empty()) continue;  // no model: nothing there
      AddIfNew(identify.data());
      found = true;
    }
  }
  return found;
}

bool ZNDiskIDImpl::ReadDrivePortsInWin9X() {
  // The port driver of Windows 9x ("\\.\IDE21201.VXD") exists on no NT
  // system, which is all this library runs on: nothing to find.
  return false;
}

}  // namespace ZnLib
