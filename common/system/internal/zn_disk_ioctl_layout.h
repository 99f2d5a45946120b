#ifndef COMMON_SYSTEM_INTERNAL_ZN_DISK_IOCTL_LAYOUT_H_
#define COMMON_SYSTEM_INTERNAL_ZN_DISK_IOCTL_LAYOUT_H_

#include <cstdint>

namespace ZnLib {
namespace internal {

// The records the disk drivers exchange for SMART and SCSI miniport identify
// requests, byte for byte as the drivers define them (packed, the same in
// 32-bit and 64-bit processes).
#pragma pack(push, 1)

struct IdeRegisters {
  uint8_t features;
  uint8_t sectorCount;
  uint8_t sectorNumber;
  uint8_t cylinderLow;
  uint8_t cylinderHigh;
  uint8_t driveHead;
  uint8_t command;
  uint8_t reserved;
};

// What SMART_GET_VERSION answers.
struct SmartVersion {
  uint8_t version;
  uint8_t revision;
  uint8_t reserved;
  uint8_t ideDeviceMap;
  uint32_t capabilities;
  uint32_t reserved2[4];
};

// The command of SMART_RCV_DRIVE_DATA; its last byte starts the data.
struct SmartCommandIn {
  uint32_t bufferSize;
  IdeRegisters registers;
  uint8_t driveNumber;
  uint8_t reserved[3];
  uint32_t reserved2[4];
  uint8_t buffer[1];
};

// The answer's header; the identify block follows it.
struct SmartAnswerHeader {
  uint32_t bufferSize;
  uint8_t driverError;
  uint8_t ideError;
  uint8_t reserved[2];
  uint32_t reserved2[2];
};

struct SrbIoControl {
  uint32_t headerLength;
  uint8_t signature[8];
  uint32_t timeout;
  uint32_t controlCode;
  uint32_t returnCode;
  uint32_t length;
};

#pragma pack(pop)

static_assert(sizeof(IdeRegisters) == 8, "IDE registers");
static_assert(sizeof(SmartVersion) == 24, "SMART version answer");
static_assert(sizeof(SmartCommandIn) == 33, "SMART command");
static_assert(sizeof(SmartAnswerHeader) == 16, "SMART answer header");
static_assert(sizeof(SrbIoControl) == 28, "SRB I/O control header");

const unsigned kIdentifyBlockSize = 512;

}  // namespace internal
}  // namespace ZnLib

#endif  // COMMON_SYSTEM_INTERNAL_ZN_DISK_IOCTL_LAYOUT_H_
