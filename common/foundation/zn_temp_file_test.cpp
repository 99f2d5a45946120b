/*
 * Checks the life of a temporary file on disk: its name and empty content, its replacement by a
 * newer one, giving up ownership, and a delete that fails at first. Most tests use a scoped folder
 * of their own; one uses the real temporary folder.
 */
#include "common/foundation/zn_temp_file.h"

#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "common/foundation/zn_file_system_utils.h"
#include "testing/scoped_temp_dir.h"

namespace {

using ZnLib::ZNTempFile;

bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Without a backslash rfind gives npos, and npos + 1 wraps to 0, so the whole string comes back.
std::wstring NameOf(const std::wstring& path) { return path.substr(path.rfind(L'\\') + 1); }

TEST(ZNTempFileTest, NamedFileExistsEmptyAndGoesWithTheObject) {
  qvtest::ScopedTempDir dir;
  std::wstring path;
  {
    ZNTempFile temp;
    ASSERT_TRUE(temp.CreateTempFile(dir.Path(), path));
    EXPECT_EQ(path, temp.GetFileName());
    EXPECT_EQ(dir.Path() + L"\\", path.substr(0, dir.Path().size() + 1));
    const std::wstring name = NameOf(path);
    EXPECT_EQ(L"QV~", name.substr(0, 3)) << name;
    // The extension is compared without regard to case, as "TMP" and "tmp" are both fine.
    EXPECT_EQ(0, _wcsicmp(L".tmp", name.substr(name.size() - 4).c_str())) << name;
    EXPECT_TRUE(Exists(path));
    EXPECT_EQ("", qvtest::ReadFileBytes(path));
  }
  EXPECT_FALSE(Exists(path));
}

TEST(ZNTempFileTest, DefaultFolderIsTheTemporaryFolder) {
  std::wstring folder;
  ASSERT_TRUE(ZnLib::ZNFileSystemUtils::MyGetTempPath(folder));
  ZNTempFile temp;
  std::wstring path;
  ASSERT_TRUE(temp.CreateTempFile(path));
  EXPECT_EQ(folder, path.substr(0, folder.size()));
  EXPECT_TRUE(Exists(path));
}

TEST(ZNTempFileTest, NewFileReplacesOwnedOneAndOwnershipCanBeGivenUp) {
  qvtest::ScopedTempDir dir;
  ZNTempFile temp;
  std::wstring first, second;
  ASSERT_TRUE(temp.CreateTempFile(dir.Path(), first));
  // Windows refuses to delete a read-only file by a plain DeleteFileW, so the replacement below
  // also checks that the attribute doesn't stop the removal.
  ASSERT_TRUE(SetFileAttributesW(first.c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(temp.CreateTempFile(dir.Path(), second));
  EXPECT_NE(first, second);
  EXPECT_FALSE(Exists(first));  // read-only or not

  EXPECT_TRUE(temp.Remove());
  EXPECT_FALSE(Exists(second));
  EXPECT_TRUE(temp.Remove());

  std::wstring kept;
  {
    ZNTempFile keeper;
    ASSERT_TRUE(keeper.CreateTempFile(dir.Path(), kept));
    keeper.DisableDeleting();
    // Nothing is owned any more, so this reports true and must leave the file alone.
    EXPECT_TRUE(keeper.Remove());
  }
  EXPECT_TRUE(Exists(kept));

  // A folder named by the caller has no fallback to the Windows folder, so a missing one simply
  // fails.
  EXPECT_FALSE(temp.CreateTempFile(dir.Join(L"missing"), kept));
}

TEST(ZNTempFileTest, FailedDeleteKeepsOwnership) {
  qvtest::ScopedTempDir dir;
  ZNTempFile temp;
  std::wstring path;
  ASSERT_TRUE(temp.CreateTempFile(dir.Path(), path));
  // An open handle without delete sharing keeps the file from going.
  HANDLE open = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, open);
  EXPECT_FALSE(temp.Remove());
  EXPECT_EQ(path, temp.GetFileName());
  CloseHandle(open);
  // Ownership survived the failed attempt, so the same call works once the handle is closed.
  EXPECT_TRUE(temp.Remove());
  EXPECT_FALSE(Exists(path));
}

}  // namespace
