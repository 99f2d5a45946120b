/*
 * Checks the two mapping wrappers against real Windows files and named memory. The ZNFileMappingEx
 * tests use a fixture that writes an eight-byte file, map it for reading, writing or
 * copy-on-write, then compare the file's bytes and attributes, since a mapping for writing lifts
 * the read-only and system marks and has to put them back. The ZNFileMapping tests call Create or
 * Open first and Mapping after it, once on memory shared by name and once on a file handle. Checks
 * placed after an inner block rely on the mapping's destructor having run.
 */
#include "common/foundation/zn_file_mapping.h"

#include <windows.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common/foundation/zn_file_mapping_ex.h"
#include "testing/folder_link.h"
#include "testing/scoped_temp_dir.h"

namespace {

using ZnLib::ZNFileMapping;
using ZnLib::ZNFileMappingEx;

// On failure GetFileAttributesW gives INVALID_FILE_ATTRIBUTES, which has every bit set, so a
// vanished file also fails a check that masks bits and expects 0.
DWORD Attributes(const std::wstring& path) { return GetFileAttributesW(path.c_str()); }

// The process id and tick count keep separate runs from meeting the same kernel object: stem
// qv_mapping_, process 12 and tick 345 give Local\qv_mapping_12_345.
std::wstring UniqueName(const wchar_t* stem) {
  return std::wstring(L"Local\\") + stem + std::to_wstring(GetCurrentProcessId()) + L"_" +
         std::to_wstring(GetTickCount());
}

class ZNFileMappingExTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Join(L"mapped.bin");
    ASSERT_TRUE(qvtest::WriteFileBytes(path_, "abcdefgh"));
  }
  // Runs before dir_ is destroyed, so a read-only mark left by a test that stopped early is gone
  // by then. If the test deleted the file, the call fails and is ignored.
  void TearDown() override { SetFileAttributesW(path_.c_str(), FILE_ATTRIBUTE_NORMAL); }

  qvtest::ScopedTempDir dir_;
  std::wstring path_;
};

TEST_F(ZNFileMappingExTest, ReadOnlyFileIsUnlockedOnlyWhileMappedForWriting) {
  ASSERT_TRUE(SetFileAttributesW(path_.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM));
  const DWORD locked = Attributes(path_);
  {
    ZNFileMappingEx mapping;
    ASSERT_TRUE(mapping.MappingRawFile(path_, ZNFileMappingEx::kAccessWrite));
    EXPECT_EQ(0u, Attributes(path_) & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM));
    std::memcpy(mapping.GetMapAddress(), "XY", 2);
  }
  EXPECT_EQ(locked, Attributes(path_));
  EXPECT_EQ("XYcdefgh", qvtest::ReadFileBytes(path_));

  // Reading alone never touches the attributes.
  {
    ZNFileMappingEx reader;
    ASSERT_TRUE(reader.MappingRawFile(path_, ZNFileMappingEx::kAccessRead));
    EXPECT_EQ(locked, Attributes(path_));
    EXPECT_EQ(0, std::memcmp(reader.GetMapAddress(), "XYcdefgh", 8));
  }
  {
    ZNFileMappingEx writer;
    ASSERT_TRUE(writer.MappingRawFile(path_, ZNFileMappingEx::kAccessRead |
                                                 ZNFileMappingEx::kAccessWrite));
    EXPECT_NE(locked, Attributes(path_));
  }
  EXPECT_EQ(locked, Attributes(path_));
}

TEST_F(ZNFileMappingExTest, CloseRestoresAttributesAndKeepsTheView) {
  ASSERT_TRUE(SetFileAttributesW(path_.c_str(), FILE_ATTRIBUTE_READONLY));
  const DWORD locked = Attributes(path_);
  ZNFileMappingEx mapping;
  ASSERT_TRUE(mapping.MappingRawFile(path_, ZNFileMappingEx::kAccessWrite));
  EXPECT_NE(locked, Attributes(path_));
  // Close gives the attributes back at once while the view stays readable, unlike
  // ZNFileMapping::Close, after which the address is null.
  mapping.Close();
  EXPECT_EQ(0, std::memcmp(mapping.GetMapAddress(), "abcdefgh", 8));
  EXPECT_EQ(locked, Attributes(path_));
}

TEST_F(ZNFileMappingExTest, ReadWriteAndCopyOnWrite) {
  {
    ZNFileMappingEx mapping;
    ASSERT_TRUE(mapping.MappingRawFile(path_, ZNFileMappingEx::kAccessRead |
                                                  ZNFileMappingEx::kAccessWrite));
    static_cast<char*>(mapping.GetMapAddress())[7] = 'Z';
  }
  EXPECT_EQ("abcdefgZ", qvtest::ReadFileBytes(path_));
  {
    ZNFileMappingEx mapping;
    ASSERT_TRUE(mapping.MappingRawFile(path_, ZNFileMappingEx::kAccessCopyOnWrite));
    char* view = static_cast<char*>(mapping.GetMapAddress());
    // Copy-on-write puts this change in a private copy of the page: the view shows Q, the file
    // keeps its a.
    view[0] = 'Q';
    EXPECT_EQ('Q', view[0]);
  }
  EXPECT_EQ("abcdefgZ", qvtest::ReadFileBytes(path_));

  // A second MappingRawFile on the same object lets go of the first file.
  ZNFileMappingEx mapping;
  const std::wstring other = dir_.Join(L"other.bin");
  ASSERT_TRUE(qvtest::WriteFileBytes(other, "12345678"));
  ASSERT_TRUE(mapping.MappingRawFile(path_, ZNFileMappingEx::kAccessRead));
  ASSERT_TRUE(mapping.MappingRawFile(other, ZNFileMappingEx::kAccessRead));
  EXPECT_EQ(0, std::memcmp(mapping.GetMapAddress(), "12345678", 8));
  // Windows refuses the delete while a handle that does not share delete access is open, so
  // success is a sign that the first file was released.
  EXPECT_TRUE(DeleteFileW(path_.c_str()));
}

TEST_F(ZNFileMappingExTest, FoldersAndMissingFilesAreRefused) {
  ZNFileMappingEx mapping;
  EXPECT_FALSE(mapping.MappingRawFile(dir_.Path(), ZNFileMappingEx::kAccessWrite));
  EXPECT_FALSE(mapping.MappingRawFile(dir_.Join(L"missing.bin"), ZNFileMappingEx::kAccessRead));
  EXPECT_FALSE(mapping.IsOpened());
  EXPECT_EQ(nullptr, mapping.GetMapAddress());
}

TEST(ZNFileMappingTest, NamedMappingIsSharedAndReportsExisting) {
  const std::wstring name = UniqueName(L"qv_mapping_");
  ZNFileMapping first;
  ASSERT_TRUE(first.Create(name, PAGE_READWRITE, 0, 4096));
  EXPECT_FALSE(first.IsExist());
  ASSERT_TRUE(first.Mapping(FILE_MAP_WRITE, 0, 0, 0));
  std::strcpy(static_cast<char*>(first.GetMapAddress()), "shared");

  // The named object lives as long as a handle to it does; first is still open, so second joins
  // that object instead of making a new one.
  ZNFileMapping second;
  ASSERT_TRUE(second.Create(name, PAGE_READWRITE, 0, 4096));
  EXPECT_TRUE(second.IsExist());

  ZNFileMapping opened;
  ASSERT_TRUE(opened.Open(name, FILE_MAP_READ));
  ASSERT_TRUE(opened.Mapping(FILE_MAP_READ, 0, 0, 16));
  EXPECT_STREQ("shared", static_cast<const char*>(opened.GetMapAddress()));

  opened.Close();
  EXPECT_FALSE(opened.IsOpened());
  EXPECT_EQ(nullptr, opened.GetMapAddress());
  EXPECT_FALSE(opened.Mapping(FILE_MAP_READ, 0, 0, 0));
  EXPECT_FALSE(opened.Open(UniqueName(L"qv_absent_"), FILE_MAP_READ));
}

TEST(ZNFileMappingTest, MapsAViewOfAnOpenFileAtAnOffset) {
  qvtest::ScopedTempDir dir;
  const std::wstring path = dir.Join(L"big.bin");
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  // A view's offset must be a multiple of the allocation granularity. With the common value 65536
  // the file is 65552 bytes long and the marker fills bytes 65536 to 65541.
  const DWORD granularity = system.dwAllocationGranularity;
  std::string bytes(granularity + 16, 'a');
  std::memcpy(&bytes[granularity], "offset", 6);
  ASSERT_TRUE(qvtest::WriteFileBytes(path, bytes));

  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, file);
  {
    ZNFileMapping mapping;
    ASSERT_TRUE(mapping.Create(file, PAGE_READONLY, 0, 0));
    ASSERT_TRUE(mapping.Mapping(FILE_MAP_READ, 0, granularity, 6));
    EXPECT_EQ(0, std::memcmp(mapping.GetMapAddress(), "offset", 6));
    // A second view replaces the first.
    ASSERT_TRUE(mapping.Mapping(FILE_MAP_READ, 0, 0, 1));
    EXPECT_EQ('a', *static_cast<const char*>(mapping.GetMapAddress()));
  }
  CloseHandle(file);
}

}  // namespace
