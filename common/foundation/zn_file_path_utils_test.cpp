#include "common/foundation/zn_file_path_utils.h"

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/folder_link.h"
#include "testing/scoped_temp_dir.h"

namespace {

using ZnLib::ZNFilePathUtils;

bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

class ZNFilePathUtilsTest : public ::testing::Test {
 protected:
  // root\file.txt (5 bytes), root\empty.txt, root\sub\ (empty)
  void SetUp() override {
    ASSERT_TRUE(qvtest::WriteFileBytes(dir_.Join(L"file.txt"), "12345"));
    ASSERT_TRUE(qvtest::WriteFileBytes(dir_.Join(L"empty.txt"), ""));
    ASSERT_TRUE(CreateDirectoryW(dir_.Join(L"sub").c_str(), nullptr));
  }

  qvtest::ScopedTempDir dir_;
};

TEST_F(ZNFilePathUtilsTest, ExistenceIgnoresQuotesAndTrailingDelimiters) {
  struct Case {
    std::wstring path;
    bool exists, file, folder;
  };
  const std::wstring root = dir_.Path();
  const Case cases[] = {
      {root + L"\\file.txt", true, true, false},
      {L"\"" + root + L"\\file.txt\"", true, true, false},
      {root + L"\\sub", true, false, true},
      {root + L"\\sub\\/", true, false, true},
      {L"\"" + root + L"\\sub\\\"", true, false, true},
      {root + L"\\missing", false, false, false},
      {L"", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.exists, ZNFilePathUtils::IsExists(c.path)) << c.path;
    EXPECT_EQ(c.file, ZNFilePathUtils::IsExistsFile(c.path)) << c.path;
    EXPECT_EQ(c.folder, ZNFilePathUtils::IsDirectory(c.path)) << c.path;
  }
  EXPECT_TRUE(ZNFilePathUtils::IsDriver(L"C:\\"));
  EXPECT_TRUE(ZNFilePathUtils::IsDriver(L"C:"));
  EXPECT_FALSE(ZNFilePathUtils::IsDriver(root));
  EXPECT_FALSE(ZNFilePathUtils::IsInCdRom(root));
  EXPECT_FALSE(ZNFilePathUtils::IsInCdRom(L"x"));
}

TEST_F(ZNFilePathUtilsTest, EmptinessAndSize) {
  EXPECT_TRUE(ZNFilePathUtils::IsEmpty(dir_.Join(L"missing")));
  EXPECT_TRUE(ZNFilePathUtils::IsEmpty(dir_.Join(L"empty.txt")));
  EXPECT_FALSE(ZNFilePathUtils::IsEmpty(dir_.Join(L"file.txt")));
  EXPECT_TRUE(ZNFilePathUtils::IsEmpty(dir_.Join(L"sub")));
  EXPECT_TRUE(ZNFilePathUtils::IsEmpty(dir_.Join(L"sub\\")));
  EXPECT_FALSE(ZNFilePathUtils::IsEmpty(dir_.Path()));

  EXPECT_EQ(5u, ZNFilePathUtils::FileSize(dir_.Join(L"file.txt")));
  EXPECT_EQ(0u, ZNFilePathUtils::FileSize(dir_.Join(L"sub")));
  EXPECT_EQ(0u, ZNFilePathUtils::FileSize(dir_.Join(L"missing")));
}

TEST_F(ZNFilePathUtilsTest, CreateDirectoriesBuildsTheWholeChain) {
  const std::wstring deep = dir_.Join(L"a\\b/c\\d");
  EXPECT_TRUE(ZNFilePathUtils::CreateDirectories(deep));
  EXPECT_TRUE(ZNFilePathUtils::IsDirectory(dir_.Join(L"a\\b\\c\\d")));
  EXPECT_TRUE(ZNFilePathUtils::CreateDirectories(deep + L"\\"));  // already there
  // A file in the way cannot become a folder.
  EXPECT_FALSE(ZNFilePathUtils::CreateDirectories(dir_.Join(L"file.txt\\x")));
  EXPECT_FALSE(ZNFilePathUtils::CreateDirectories(dir_.Join(L"file.txt")));
}

TEST_F(ZNFilePathUtilsTest, CopyRenameAndRemoveFile) {
  const std::wstring source = dir_.Join(L"file.txt");
  const std::wstring copy = dir_.Join(L"copy.txt");
  EXPECT_TRUE(ZNFilePathUtils::CopyPathFile(source, copy));
  EXPECT_EQ("12345", qvtest::ReadFileBytes(copy));
  EXPECT_FALSE(ZNFilePathUtils::CopyPathFile(dir_.Join(L"empty.txt"), copy));  // target exists
  EXPECT_EQ("12345", qvtest::ReadFileBytes(copy));

  const std::wstring renamed = dir_.Join(L"renamed.txt");
  EXPECT_TRUE(ZNFilePathUtils::Rename(copy, renamed));
  EXPECT_FALSE(Exists(copy));
  EXPECT_FALSE(ZNFilePathUtils::Rename(copy, renamed));

  ASSERT_TRUE(SetFileAttributesW(renamed.c_str(),
                                 FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  EXPECT_TRUE(ZNFilePathUtils::RemoveFile(renamed));
  EXPECT_FALSE(Exists(renamed));
  EXPECT_FALSE(ZNFilePathUtils::RemoveFile(renamed));
}


// A file someone holds open without leave to remove it stays, and so do its
// marks: the mark lifted to remove it comes back when the removal fails, for
// one file and for a file in a tree.
TEST_F(ZNFilePathUtilsTest, AFileThatCannotBeRemovedKeepsItsMarks) {
  const DWORD marks = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN;
  const std::wstring tree = dir_.Join(L"tree");
  ASSERT_TRUE(ZNFilePathUtils::CreateDirectories(tree));
  struct Case {
    const char* what;
    std::wstring path;
    bool inTree;
  };
  const Case cases[] = {{"one file", dir_.Join(L"held.txt"), false}, {"in a tree", tree + L"\\held.txt", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(qvtest::WriteFileBytes(c.path, "held"));
    ASSERT_TRUE(SetFileAttributesW(c.path.c_str(), marks));
    const HANDLE holder = CreateFileW(c.path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, holder);
    if (c.inTree) {
      ZNFilePathUtils::RemoveAll(tree);
    } else {
      EXPECT_FALSE(ZNFilePathUtils::RemoveFile(c.path));
    }
    CloseHandle(holder);
    ASSERT_TRUE(Exists(c.path));
    EXPECT_EQ(marks, GetFileAttributesW(c.path.c_str()) & (marks | FILE_ATTRIBUTE_NORMAL));
    SetFileAttributesW(c.path.c_str(), FILE_ATTRIBUTE_NORMAL);
  }
}
// The read-only mark is the file's, not a name's: removing one name of a
// file that has another (a program's own hard link to it, a copy kept as a
// second name) leaves the mark on the name that stays, for one file and
// for a file in a tree.
TEST_F(ZNFilePathUtilsTest, RemovingOneNameOfAFileKeepsTheMarksOfItsOtherName) {
  const DWORD marks = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN;
  const std::wstring tree = dir_.Join(L"tree");
  ASSERT_TRUE(ZNFilePathUtils::CreateDirectories(tree));
  struct Case {
    const char* what;
    std::wstring path;
    bool inTree;
  };
  const Case cases[] = {{"one file", dir_.Join(L"named.txt"), false}, {"in a tree", tree + L"\\named.txt", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::wstring other = dir_.Join(L"other.txt");
    ASSERT_TRUE(qvtest::WriteFileBytes(c.path, "theirs"));
    ASSERT_TRUE(CreateHardLinkW(other.c_str(), c.path.c_str(), nullptr));
    ASSERT_TRUE(SetFileAttributesW(c.path.c_str(), marks));
    if (c.inTree) {
      ZNFilePathUtils::RemoveAll(tree);
    } else {
      EXPECT_TRUE(ZNFilePathUtils::RemoveFile(c.path));
    }
    EXPECT_FALSE(Exists(c.path));
    ASSERT_TRUE(Exists(other));
    EXPECT_EQ(marks, GetFileAttributesW(other.c_str()) & (marks | FILE_ATTRIBUTE_NORMAL));
    SetFileAttributesW(other.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(other.c_str());
  }
}

TEST_F(ZNFilePathUtilsTest, RemoveAllCountsEverythingRemoved) {
  // tree\a.txt (read-only), tree\x\b.txt, tree\x\y\ (read-only, hidden), tree\x\y\c.txt
  const std::wstring tree = dir_.Join(L"tree");
  ASSERT_TRUE(ZNFilePathUtils::CreateDirectories(tree + L"\\x\\y"));
  ASSERT_TRUE(qvtest::WriteFileBytes(tree + L"\\a.txt", "a"));
  ASSERT_TRUE(qvtest::WriteFileBytes(tree + L"\\x\\b.txt", "b"));
  ASSERT_TRUE(qvtest::WriteFileBytes(tree + L"\\x\\y\\c.txt", "c"));
  ASSERT_TRUE(SetFileAttributesW((tree + L"\\a.txt").c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(SetFileAttributesW((tree + L"\\x\\y").c_str(),
                                 FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));

  EXPECT_EQ(6u, ZNFilePathUtils::RemoveAll(tree + L"\\"));
  EXPECT_FALSE(Exists(tree));

  // A file is not a tree: nothing happens.
  EXPECT_EQ(0u, ZNFilePathUtils::RemoveAll(dir_.Join(L"file.txt")));
  EXPECT_TRUE(Exists(dir_.Join(L"file.txt")));
  EXPECT_EQ(0u, ZNFilePathUtils::RemoveAll(dir_.Join(L"missing")));
  EXPECT_EQ(0u, ZNFilePathUtils::RemoveAll(L""));
}

TEST_F(ZNFilePathUtilsTest, RemoveAllStepsOutOfTheCurrentFolder) {
  const std::wstring tree = dir_.Join(L"cwd");
  ASSERT_TRUE(ZNFilePathUtils::CreateDirectories(tree + L"\\inner"));
  wchar_t saved[MAX_PATH * 2];
  ASSERT_NE(0u, GetCurrentDirectoryW(MAX_PATH * 2, saved));
  ASSERT_TRUE(SetCurrentDirectoryW(tree.c_str()));

  EXPECT_EQ(2u, ZNFilePathUtils::RemoveAll(tree));
  wchar_t now[MAX_PATH * 2];
  ASSERT_NE(0u, GetCurrentDirectoryW(MAX_PATH * 2, now));
  SetCurrentDirectoryW(saved);
  std::wstring current = now;
  if (!current.empty() && current.back() == L'\\') current.pop_back();
  EXPECT_EQ(dir_.Path(), current);
  EXPECT_FALSE(Exists(tree));
}

// A link inside a tree being removed goes as a link; what it points at stays.
TEST_F(ZNFilePathUtilsTest, RemoveAllNeverFollowsFolderLinks) {
  const std::wstring outside = dir_.Join(L"outside");
  ASSERT_TRUE(ZNFilePathUtils::CreateDirectories(outside + L"\\deep"));
  ASSERT_TRUE(qvtest::WriteFileBytes(outside + L"\\keep.txt", "keep"));
  ASSERT_TRUE(qvtest::WriteFileBytes(outside + L"\\deep\\keep2.txt", "keep"));
  const std::wstring tree = dir_.Join(L"tree");
  ASSERT_TRUE(ZNFilePathUtils::CreateDirectories(tree));
  ASSERT_TRUE(qvtest::WriteFileBytes(tree + L"\\own.txt", "own"));
  const std::wstring link = tree + L"\\link";
  const std::wstring loop = tree + L"\\loop";
  QV_CREATE_FOLDER_LINK_OR_SKIP(link, outside);
  // A link to its own parent would make a walker that follows links loop.
  QV_CREATE_FOLDER_LINK_OR_SKIP(loop, tree);
  const std::wstring direct = dir_.Join(L"direct");
  QV_CREATE_FOLDER_LINK_OR_SKIP(direct, outside);

  const unsigned long long removed = ZNFilePathUtils::RemoveAll(tree);
  // A link given as the path itself is removed as a link too.
  const unsigned long long removedDirect = ZNFilePathUtils::RemoveAll(direct);
  EXPECT_EQ("keep", qvtest::ReadFileBytes(outside + L"\\keep.txt"));
  EXPECT_EQ("keep", qvtest::ReadFileBytes(outside + L"\\deep\\keep2.txt"));
  EXPECT_FALSE(Exists(tree + L"\\own.txt"));

  if (qvtest::RunningUnderWine() && Exists(link)) {
    // Wine's RemoveDirectoryW can't remove the Unix symbolic links it has for
    // folder links (it acts on the target, which holds files here). So the
    // links and the tree holding them stay, and the counts say so; with the
    // links gone from the Unix side, the tree goes too.
    EXPECT_EQ(1u, removed);  // own.txt
    EXPECT_EQ(0u, removedDirect);
    ASSERT_TRUE(qvtest::RemoveFolderLink(link));
    ASSERT_TRUE(qvtest::RemoveFolderLink(loop));
    ASSERT_TRUE(qvtest::RemoveFolderLink(direct));
    EXPECT_EQ(1u, ZNFilePathUtils::RemoveAll(tree));
    EXPECT_FALSE(Exists(tree));
    EXPECT_EQ("keep", qvtest::ReadFileBytes(outside + L"\\keep.txt"));
    return;
  }
  EXPECT_EQ(4u, removed);  // own.txt, link, loop, tree
  EXPECT_FALSE(Exists(tree));
  EXPECT_EQ(1u, removedDirect);
  EXPECT_FALSE(Exists(direct));
}

TEST_F(ZNFilePathUtilsTest, GetAllSonsListsDirectEntries) {
  ASSERT_TRUE(qvtest::WriteFileBytes(dir_.Join(L"sub\\inner.txt"), "i"));
  std::vector<std::wstring> sons = {L"stale"};
  ZNFilePathUtils::GetAllSons(dir_.Path() + L"\\\\", sons);
  std::sort(sons.begin(), sons.end());
  const std::vector<std::wstring> expected = {dir_.Join(L"empty.txt"), dir_.Join(L"file.txt"),
                                              dir_.Join(L"sub")};
  EXPECT_EQ(expected, sons);

  ZNFilePathUtils::GetAllSons(dir_.Join(L"missing"), sons);
  EXPECT_TRUE(sons.empty());
}

TEST(ZNFilePathUtilsNameTest, NameParts) {
  struct Case {
    const wchar_t* path;
    const wchar_t* fileName;
    const wchar_t* baseName;
    const wchar_t* extension;
  };
  const Case cases[] = {
      {L"C:\\a\\b.tar.gz", L"b.tar.gz", L"b.tar", L".gz"},
      {L"C:/a/b.txt", L"b.txt", L"b", L".txt"},
      {L"C:\\a\\", L"", L"", L""},
      {L"C:\\a.d\\file", L"file", L"file", L""},
      {L"plain", L"plain", L"plain", L""},
      {L".hidden", L".hidden", L"", L".hidden"},
      {L"C:\\a\\b.", L"b.", L"b", L"."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.fileName, ZNFilePathUtils::FileName(c.path)) << c.path;
    EXPECT_EQ(c.baseName, ZNFilePathUtils::BaseName(c.path)) << c.path;
    EXPECT_EQ(c.extension, ZNFilePathUtils::Extension(c.path)) << c.path;
  }
}

TEST(ZNFilePathUtilsNameTest, ChangeExtension) {
  struct Case {
    const wchar_t* path;
    const wchar_t* extension;
    const wchar_t* changed;
  };
  const Case cases[] = {
      {L"C:/a/b.txt", L".dl", L"C:/a\\b.dl"},  // the last delimiter comes back as a backslash
      {L"C:\\a\\b.tar.gz", L".zip", L"C:\\a\\b.tar.zip"},
      {L"C:\\a.d\\file", L".txt", L"C:\\a.d\\file.txt"},
      {L"name.txt", L"", L"name"},
      {L"C:\\a\\", L".x", L"C:\\a\\.x"},
      {L"\\b.txt", L".y", L"b.y"},  // an empty folder part drops the delimiter
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.changed, ZNFilePathUtils::ChangeExtension(c.path, c.extension)) << c.path;
  }
}

}  // namespace
