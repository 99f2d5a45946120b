/*
 * Checks how temporary folders are named, replaced, kept and removed, using real folders on disk.
 * Each test works inside its own scoped parent folder, so the names tried there start out free.
 * The numbers are read back from the created path and compared relative to each other, because the
 * counters start at random values.
 */
#include "common/foundation/zn_temp_directory.h"

#include <windows.h>

#include <cwchar>
#include <string>

#include <gtest/gtest.h>

#include "common/foundation/zn_file_system_utils.h"
#include "testing/scoped_temp_dir.h"

namespace {

using ZnLib::ZNTempDirectory;

bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// "...\QV$D.<first>.<second>\" -> the two numbers.
bool ParseName(const std::wstring& path, int& first, int& second) {
  // Drops the closing backslash first; otherwise the search for the last backslash would leave an
  // empty name.
  std::wstring name = path.substr(0, path.size() - 1);
  name = name.substr(name.rfind(L'\\') + 1);
  wchar_t tail = 0;
  // `tail` catches anything after the second number: "QV$D.007.341" converts two fields, while
  // "QV$D.007.341x" converts three and is refused.
  return swscanf(name.c_str(), L"QV$D.%d.%d%lc", &first, &second, &tail) == 2;
}

TEST(ZNTempDirectoryTest, NamesCountUpAndFoldersGoWithTheObject) {
  qvtest::ScopedTempDir parent;
  std::wstring firstPath, secondPath;
  {
    ZNTempDirectory one;
    ZNTempDirectory two;
    ASSERT_TRUE(one.CreateTempDirectory(parent.Path()));
    // The same parent with a closing backslash must work as well as without one.
    ASSERT_TRUE(two.CreateTempDirectory(parent.Path() + L"\\"));
    firstPath = one.GetPath();
    secondPath = two.GetPath();
    EXPECT_EQ(parent.Path() + L"\\", firstPath.substr(0, parent.Path().size() + 1));
    EXPECT_EQ(L'\\', firstPath.back());
    // Exactly one backslash may end the path.
    EXPECT_NE(L'\\', firstPath[firstPath.size() - 2]);
    int a1, a2, b1, b2;
    ASSERT_TRUE(ParseName(firstPath, a1, a2)) << firstPath;
    ASSERT_TRUE(ParseName(secondPath, b1, b2)) << secondPath;
    // Holds only while nothing else in the process draws from the counters between the two
    // creations.
    EXPECT_EQ(a2 + 1, b2);
    EXPECT_EQ(a1, b1);
    // A file and a subfolder make the folder non-empty, so removal has to take the whole tree.
    ASSERT_TRUE(qvtest::WriteFileBytes(firstPath + L"inside.txt", "x"));
    ASSERT_TRUE(CreateDirectoryW((firstPath + L"sub").c_str(), nullptr));
  }
  EXPECT_FALSE(Exists(firstPath));
  EXPECT_FALSE(Exists(secondPath));
}

TEST(ZNTempDirectoryTest, TakenNamesAreSkipped) {
  qvtest::ScopedTempDir parent;
  ZNTempDirectory probe;
  ASSERT_TRUE(probe.CreateTempDirectory(parent.Path()));
  int first, second;
  ASSERT_TRUE(ParseName(probe.GetPath(), first, second));
  // Occupy the next name: the counters then both move on.
  wchar_t next[64];
  swprintf(next, 64, L"QV$D.%.03d.%.03d", first, second + 1);
  ASSERT_TRUE(CreateDirectoryW((parent.Path() + L"\\" + next).c_str(), nullptr));

  ZNTempDirectory temp;
  ASSERT_TRUE(temp.CreateTempDirectory(parent.Path()));
  int f, s;
  ASSERT_TRUE(ParseName(temp.GetPath(), f, s));
  // With a probe at 12 and 340, the occupied name is 012.341. The first try takes 341 and fails,
  // then both counters move on to 013.342: `first` plus one, `second` plus two.
  EXPECT_EQ(first + 1, f);
  EXPECT_EQ(second + 2, s);
}

TEST(ZNTempDirectoryTest, RemoveDisableAndReplace) {
  qvtest::ScopedTempDir parent;
  ZNTempDirectory temp;
  ASSERT_TRUE(temp.CreateTempDirectory(parent.Path()));
  // A copy is needed, since GetPath returns a reference to the member that the next creation
  // overwrites.
  const std::wstring first = temp.GetPath();
  ASSERT_TRUE(temp.CreateTempDirectory(parent.Path()));
  EXPECT_FALSE(Exists(first));
  const std::wstring second = temp.GetPath();

  EXPECT_TRUE(temp.Remove());
  EXPECT_FALSE(Exists(second));
  EXPECT_TRUE(temp.GetPath().empty());
  EXPECT_TRUE(temp.Remove());

  std::wstring kept;
  {
    ZNTempDirectory keeper;
    ASSERT_TRUE(keeper.CreateTempDirectory(parent.Path()));
    kept = keeper.GetPath();
    keeper.DisableDeleting();
  }
  EXPECT_TRUE(Exists(kept));

  // CreateDirectoryW makes only the last level of a path, so the absent "missing" folder is an
  // error that must end the search for a name.
  EXPECT_FALSE(temp.CreateTempDirectory(parent.Join(L"missing\\deeper")));

  // Without a parent the folder goes into the temporary folder.
  std::wstring tempFolder;
  ASSERT_TRUE(ZnLib::ZNFileSystemUtils::MyGetTempPath(tempFolder));
  ASSERT_TRUE(temp.CreateTempDirectory());
  EXPECT_EQ(tempFolder, temp.GetPath().substr(0, tempFolder.size()));
}

}  // namespace
