/*
 * Checks the drive helpers first on a made-up machine and then on the real one. The fixture swaps
 * in three fake query functions that answer from global tables, so a ranking test adds its drives
 * and then calls ZNDiskUtils as usual. The tables are emptied before each fixture test, and the
 * system calls are put back after it, which the last test depends on.
 */
#include "common/foundation/zn_disk_utils.h"

#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using ZnLib::ZNDiskUtils;

// A made-up machine for the ranking: the real one under test has whatever
// drives its host gives it.
struct FakeDrive {
  // A DRIVE_ value as GetDriveTypeW would return it.
  unsigned type;
  // False plays a drive without media: its names are given but no sizes.
  bool readable;
  unsigned long long freeSize;
};
// Kept apart from g_drives because a map sorts its keys, while tie-breaking depends on the order
// in which the list is reported.
std::vector<std::wstring> g_order;
std::map<std::wstring, FakeDrive> g_drives;
// Each root FakeType was asked about, in call order, so a test can check the exact text passed
// down and that no query was made.
std::vector<std::wstring> g_typeQueries;

bool FakeList(std::vector<std::wstring>& roots) {
  // Appends without clearing, as the real list call is documented to do.
  roots.insert(roots.end(), g_order.begin(), g_order.end());
  return !g_order.empty();
}

unsigned FakeType(const std::wstring& root) {
  g_typeQueries.push_back(root);
  auto found = g_drives.find(root);
  return found == g_drives.end() ? DRIVE_NO_ROOT_DIR : found->second.type;
}

bool FakeInfo(const std::wstring& root, ZNDiskUtils::ZNDiskInfo& info) {
  // A root that was never added fails before info is written, as for a drive the shell does not
  // know.
  auto found = g_drives.find(root);
  if (found == g_drives.end()) return false;
  info.displayName = root;
  info.hasVolumeInfo = found->second.readable;
  info.freeSize = found->second.readable ? found->second.freeSize : 0;
  return true;
}

// Static storage keeps the pointer given to SetDriveQueriesForTesting valid for the whole run.
const ZNDiskUtils::DriveQueries kFake = {FakeList, FakeType, FakeInfo};

class ZNDiskUtilsRankingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_order.clear();
    g_drives.clear();
    g_typeQueries.clear();
    ZNDiskUtils::SetDriveQueriesForTesting(&kFake);
  }
  void TearDown() override { ZNDiskUtils::SetDriveQueriesForTesting(nullptr); }

  void AddDrive(const std::wstring& root, unsigned type, unsigned long long freeSize,
                bool readable = true) {
    g_order.push_back(root);
    g_drives[root] = FakeDrive{type, readable, freeSize};
  }
};

TEST_F(ZNDiskUtilsRankingTest, MostFreeFixedDriveWinsAndTiesGoToTheFirst) {
  AddDrive(L"A:\\", DRIVE_REMOVABLE, 900);
  AddDrive(L"C:\\", DRIVE_FIXED, 500);
  AddDrive(L"D:\\", DRIVE_FIXED, 700);
  AddDrive(L"E:\\", DRIVE_FIXED, 700);
  AddDrive(L"F:\\", DRIVE_CDROM, 5000);
  AddDrive(L"G:\\", DRIVE_REMOTE, 5000);
  // Has the largest figure of all, so it would win if unreadable drives were ranked.
  AddDrive(L"H:\\", DRIVE_FIXED, 9000, false);  // no volume: not measured
  std::wstring letter = L"?";
  ASSERT_TRUE(ZNDiskUtils::GetMaxFreeBytesDrive(letter));
  EXPECT_EQ(L"D", letter);

  // With D left out, E holds the same 700 bytes and beats C with 500.
  ASSERT_TRUE(ZNDiskUtils::GetMaxFreeBytesDrive(letter, {L"D:\\"}));
  EXPECT_EQ(L"E", letter);
  ASSERT_TRUE(ZNDiskUtils::GetMaxFreeBytesDrive(letter, {L"D:\\", L"E:\\"}));
  EXPECT_EQ(L"C", letter);
  // Exclusion compares the root text exactly.
  ASSERT_TRUE(ZNDiskUtils::GetMaxFreeBytesDrive(letter, {L"D:", L"d:\\"}));
  EXPECT_EQ(L"D", letter);

  letter = L"unchanged";
  // What remains is A, F and G, which are not fixed, and H, which cannot be read; the output must
  // then keep its old text.
  EXPECT_FALSE(ZNDiskUtils::GetMaxFreeBytesDrive(letter, {L"C:\\", L"D:\\", L"E:\\"}));
  EXPECT_EQ(L"unchanged", letter);
}

TEST_F(ZNDiskUtilsRankingTest, NoDrivesNoAnswer) {
  std::wstring letter;
  // Here the list call itself fails; below it succeeds but holds no fixed drive.
  EXPECT_FALSE(ZNDiskUtils::GetMaxFreeBytesDrive(letter));
  AddDrive(L"F:\\", DRIVE_CDROM, 5000);
  EXPECT_FALSE(ZNDiskUtils::GetMaxFreeBytesDrive(letter));
  EXPECT_TRUE(letter.empty());
}

TEST_F(ZNDiskUtilsRankingTest, FolderDriveIsTheTextBeforeTheFirstBackslash) {
  // Registered without the backslash, since that is the text the folder check looks up.
  AddDrive(L"C:", DRIVE_FIXED, 1);
  AddDrive(L"X:", DRIVE_REMOTE, 1);
  EXPECT_TRUE(ZNDiskUtils::DirectoryDriveIsPhysical(L"C:\\Windows\\System32"));
  EXPECT_FALSE(ZNDiskUtils::DirectoryDriveIsPhysical(L"X:\\share"));
  EXPECT_TRUE(ZNDiskUtils::DirectoryDriveIsPhysical(L"C:"));
  EXPECT_EQ((std::vector<std::wstring>{L"C:", L"X:", L"C:"}), g_typeQueries);
  g_typeQueries.clear();
  // An empty path is answered without asking for any drive type.
  EXPECT_FALSE(ZNDiskUtils::DirectoryDriveIsPhysical(L""));
  EXPECT_TRUE(g_typeQueries.empty());
  EXPECT_TRUE(ZNDiskUtils::DriveIsPhysical(L"C:"));
  EXPECT_FALSE(ZNDiskUtils::DriveIsPhysical(L"X:"));
}

// The real system calls, on whatever drives this machine has.
TEST(ZNDiskUtilsTest, SystemDrives) {
  // The extra first entry shows that the list is appended to.
  std::vector<std::wstring> roots = {L"kept"};
  ASSERT_TRUE(ZNDiskUtils::GetLogicalDriveList(roots));
  ASSERT_GE(roots.size(), 2u);
  EXPECT_EQ(L"kept", roots[0]);
  bool sawC = false;
  for (size_t i = 1; i < roots.size(); ++i) {
    ASSERT_EQ(3u, roots[i].size()) << roots[i];
    EXPECT_EQ(L":\\", roots[i].substr(1));
    sawC = sawC || roots[i] == L"C:\\";
  }
  EXPECT_TRUE(sawC);

  ZNDiskUtils::ZNDiskInfo info;
  ASSERT_TRUE(ZNDiskUtils::GetLogicalDriveInfo(L"C:\\", info));
  EXPECT_FALSE(info.displayName.empty());
  EXPECT_TRUE(info.hasVolumeInfo);
  EXPECT_FALSE(info.fileSystemName.empty());
  EXPECT_GT(info.clusterSize, 0u);
  EXPECT_GT(info.totalSize, 0u);
  EXPECT_LE(info.freeSize, info.totalSize);

  // Compared with Windows' own answer, because C: need not be a fixed disk on the test machine.
  EXPECT_EQ(GetDriveTypeW(L"C:\\") == DRIVE_FIXED, ZNDiskUtils::DriveIsPhysical(L"C:\\"));
  std::wstring letter;
  if (ZNDiskUtils::GetMaxFreeBytesDrive(letter)) {
    EXPECT_EQ(1u, letter.size());
  }
}

}  // namespace
