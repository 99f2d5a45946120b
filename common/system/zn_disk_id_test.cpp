#include "common/system/zn_disk_id.h"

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

}  // namespace
