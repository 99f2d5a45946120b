#include "common/system/zn_disk_id.h"

#include <string.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/system/zn_disk_id_impl.h"

namespace {

using ZnLib::ZNDiskID;
using ZnLib::ZNDiskIDImpl;

// An identify block: the fixed-drive bit, 20 serial characters two to a word
// with the first in the high byte, and a model.
std::string Block(bool fixed, const std::string& serial, const std::string& model = "QV DISK") {
  std::string block(512, '\0');
  block[0] = fixed ? 0x40 : 0x80;
  auto put = [&block](int firstWord, int words, std::string text) {
    text.resize(words * 2, ' ');
    for (int i = 0; i < words; ++i) {
      block[(firstWord + i) * 2 + 1] = text[i * 2];
      block[(firstWord + i) * 2] = text[i * 2 + 1];
    }
  };
  put(10, 10, serial);
  put(27, 20, model);
  return block;
}

std::string NulSerialBlock() {
  std::string block = Block(true, "");
  for (int i = 20; i < 40; ++i) block[i] = '\0';
  return block;
}

struct Case {
  const char* what;
  std::vector<std::string> readers[3];
  int count;
  std::wstring id;
};

const Case* g_case = nullptr;
std::vector<std::string> CaseReader(int reader) { return g_case->readers[reader]; }

TEST(ZNDiskIDTest, FirstFixedBlockWithASerialGivesTheId) {
  const Case cases[] = {
      {"one disk seen by two readers", {{Block(true, "WD-WCC1")}, {}, {Block(true, "WD-WCC1")}}, 1, L"WD-WCC1"},
      {"padded serial keeps its leading blanks", {{Block(true, "   S1X   ")}, {}, {}}, 1, L"   S1X"},
      {"removable first block is skipped",
       {{Block(false, "USB-STICK")}, {Block(true, "FIXED-2")}, {}}, 2, L"FIXED-2"},
      {"a fixed block without serial is skipped", {{NulSerialBlock(), Block(true, "SECOND")}, {}, {}}, 2,
       L"SECOND"},
      {"found order across readers", {{}, {Block(true, "FROM-SCSI")}, {Block(true, "FROM-SMART")}}, 2,
       L"FROM-SCSI"},
      {"a short answer is no block", {{Block(true, "SHORT").substr(0, 511)}, {}, {}}, 0, L""},
      {"no block", {{}, {}, {}}, 0, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_case = &c;
    ZNDiskIDImpl::SetReaderForTesting(&CaseReader);
    ZNDiskIDImpl impl;
    EXPECT_EQ(c.count > 0, impl.LoadDiskInfo());
    EXPECT_EQ(c.count, impl.GetCount());
    EXPECT_EQ(c.id, ZNDiskID().GetDiskID());
    ZNDiskIDImpl::SetReaderForTesting(nullptr);
  }
}

TEST(ZNDiskIDTest, CopiesKeepTheirOwnBlocks) {
  const Case two = {"", {{Block(true, "A1"), Block(false, "B2")}, {}, {}}, 2, L""};
  const Case none = {"", {{}, {}, {}}, 0, L""};
  ZNDiskIDImpl::SetReaderForTesting(&CaseReader);
  g_case = &two;
  ZNDiskIDImpl original;
  ASSERT_TRUE(original.LoadDiskInfo());
  ZNDiskIDImpl copy(original);
  ZNDiskIDImpl assigned;
  assigned = original;
  g_case = &none;
  EXPECT_FALSE(original.LoadDiskInfo());
  ZNDiskIDImpl::SetReaderForTesting(nullptr);
  for (const ZNDiskIDImpl* kept : {&copy, &assigned}) {
    ASSERT_EQ(2, kept->GetCount());
    EXPECT_EQ("A1", kept->SerialNumber(0));
    EXPECT_TRUE(kept->IsFixedDriveType(0));
    EXPECT_FALSE(kept->IsFixedDriveType(1));
  }
  EXPECT_EQ("", copy.SerialNumber(2));
  EXPECT_FALSE(copy.IsFixedDriveType(-1));
}

// Whatever the devices of this machine answer, the id is the first fixed
// block's serial or empty. Under Wine the drives open but answer no SMART
// request, so nothing is found.
TEST(ZNDiskIDTest, RealDevicesAgreeWithTheId) {
  ZNDiskIDImpl impl;
  const bool found = impl.LoadDiskInfo();
  EXPECT_EQ(found, impl.GetCount() > 0);
  std::string expected;
  for (int i = 0; i < impl.GetCount() && expected.empty(); ++i) {
    if (impl.IsFixedDriveType(i)) expected = impl.SerialNumber(i);
  }
  EXPECT_EQ(std::wstring(expected.begin(), expected.end()), ZNDiskID().GetDiskID());
}

// Devices as the drivers answer them, for the three readers: physical
// drives that take SMART requests and SCSI controllers that take miniport
// identify requests.
struct FakeDrive {
  bool versionFails = false;
  uint8_t deviceMap = 1;     // SMART_GET_VERSION's IDE device map
  std::string block;         // the identify block; empty: none
  unsigned short_ = 0;       // bytes missing from the answer
};
struct FakeMachine {
  std::map<std::wstring, FakeDrive> drives;           // "\\.\PhysicalDriveN"
  std::map<std::wstring, FakeDrive> controllerDrives;  // "\\.\ScsiN:" and drive 0/1 as "#0", "#1"
  std::vector<uint8_t> commands;                       // identify commands sent, in order
};
FakeMachine* g_machine = nullptr;

const size_t kSmartHeader = 16;
const size_t kSrbHeader = 28;

long FakeDevice(const std::wstring& path, unsigned long code, const void* in, unsigned long inSize, void* out,
                unsigned long outSize) {
  FakeMachine& m = *g_machine;
  const bool isDrive = m.drives.count(path) != 0;
  const bool isController = m.controllerDrives.count(path + L"#0") || m.controllerDrives.count(path + L"#1");
  if (code == 0) return isDrive || isController ? 0 : -1;
  const uint8_t* input = static_cast<const uint8_t*>(in);
  uint8_t* output = static_cast<uint8_t*>(out);
  if (isDrive) {
    const FakeDrive& d = m.drives[path];
    if (code == 0x74080) {  // SMART_GET_VERSION
      if (d.versionFails || outSize < 24) return -1;
      memset(output, 0, outSize);
      output[3] = d.deviceMap;
      return 24;
    }
    if (code == 0x7C088 && inSize >= 32) {  // SMART_RCV_DRIVE_DATA
      m.commands.push_back(input[4 + 6]);
      if (d.block.empty() || outSize < kSmartHeader + 512) return -1;
      memset(output, 0, outSize);
      memcpy(output + kSmartHeader, d.block.data(), 512);
      return static_cast<long>(kSmartHeader + 512 - d.short_);
    }
    return -1;
  }
  if (isController && code == 0x4D008 && inSize >= kSrbHeader + 32) {  // IOCTL_SCSI_MINIPORT
    const uint8_t drive = input[kSrbHeader + 4 + 8];
    m.commands.push_back(input[kSrbHeader + 4 + 6]);
    auto it = m.controllerDrives.find(path + L"#" + std::to_wstring(drive));
    if (it == m.controllerDrives.end() || it->second.block.empty()) return -1;
    if (outSize < kSrbHeader + kSmartHeader + 512) return -1;
    memcpy(output + kSrbHeader + kSmartHeader, it->second.block.data(), 512);
    return static_cast<long>(kSrbHeader + kSmartHeader + 512 - it->second.short_);
  }
  return -1;
}

// A block whose model words are all NUL: what a controller answers for an
// empty slot.
std::string NoModelBlock() {
  std::string block = Block(true, "NO-MODEL");
  for (int i = 27 * 2; i < 47 * 2; ++i) block[i] = '\0';
  return block;
}

FakeDrive Drive(const std::string& block, uint8_t deviceMap = 1, unsigned short missing = 0, bool versionFails = false) {
  FakeDrive d;
  d.block = block;
  d.deviceMap = deviceMap;
  d.short_ = missing;
  d.versionFails = versionFails;
  return d;
}

// The readers driven through the device requests themselves: short answers,
// a controller slot without a model and the ATAPI bit of the device map.
TEST(ZNDiskIDTest, ReadersTakeWholeAnswersOnly) {
  const std::wstring drive0 = L"\\\\.\\PhysicalDrive0";
  const std::wstring drive1 = L"\\\\.\\PhysicalDrive1";
  const std::wstring scsi0 = L"\\\\.\\Scsi0:";
  const struct {
    const char* what;
    std::map<std::wstring, FakeDrive> drives;
    std::map<std::wstring, FakeDrive> controllerDrives;
    int count;
    std::wstring id;
    std::vector<uint8_t> commands;
  } cases[] = {
      // The admin reader (ATA identify), then the second SMART set-up: one block.
      {"an ATA drive", {{drive0, Drive(Block(true, "ATA-1"))}}, {}, 1, L"ATA-1", {0xEC, 0xEC}},
      // Drive 1's bit in the upper nibble of the map marks a packet device.
      {"an ATAPI drive", {{drive1, Drive(Block(false, "CDROM"), 0x20)}}, {}, 1, L"", {0xA1, 0xEC}},
      {"a SMART answer a byte short", {{drive0, Drive(Block(true, "SHORT"), 1, 1)}}, {}, 0, L"", {0xEC, 0xEC}},
      {"no device map: the second set-up still reads it",
       {{drive0, Drive(Block(true, "NO-MAP"), 0)}}, {}, 1, L"NO-MAP", {0xEC}},
      {"SMART version refused", {{drive0, Drive(Block(true, "NONE"), 1, 0, true)}}, {}, 0, L"", {}},
      {"a controller drive", {}, {{scsi0 + L"#1", Drive(Block(true, "SCSI-1"))}}, 1, L"SCSI-1", {0xEC, 0xEC}},
      {"a controller slot without a model",
       {}, {{scsi0 + L"#0", Drive(NoModelBlock())}}, 0, L"", {0xEC, 0xEC}},
      {"a controller answer a byte short", {}, {{scsi0 + L"#0", Drive(Block(true, "SHORT"), 1, 1)}}, 0, L"",
       {0xEC, 0xEC}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeMachine machine;
    machine.drives = c.drives;
    machine.controllerDrives = c.controllerDrives;
    g_machine = &machine;
    ZNDiskIDImpl::SetDeviceForTesting(&FakeDevice);
    ZNDiskIDImpl impl;
    const bool found = impl.LoadDiskInfo();
    const std::vector<uint8_t> commands = machine.commands;
    machine.commands.clear();
    const std::wstring id = ZNDiskID().GetDiskID();
    ZNDiskIDImpl::SetDeviceForTesting(nullptr);
    g_machine = nullptr;
    EXPECT_EQ(c.count > 0, found);
    EXPECT_EQ(c.count, impl.GetCount());
    EXPECT_EQ(c.id, id);
    EXPECT_EQ(c.commands, commands);
  }
}

}  // namespace
