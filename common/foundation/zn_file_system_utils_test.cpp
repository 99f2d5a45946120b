/*
 * Runs ZNFileSystemUtils against the real file system, inside a temporary folder held by the
 * fixture. The tests set up files and folders, call the utility, and often check the outcome
 * through Win32 or the qvtest helpers, so that a mistake in the utility can't hide itself. Two
 * things belong to the whole process and must be put back: the temporary-folder override, which
 * TearDown clears, and the current folder, which the test that changes it restores. The sparse
 * tests skip under Wine when its answers show that the feature doesn't work there.
 */
#include "common/foundation/zn_file_system_utils.h"

#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "common/foundation/zn_file.h"
#include "common/foundation/zn_shared_library.h"
#include "testing/folder_link.h"
#include "testing/scoped_temp_dir.h"

namespace {

using ZnLib::ZNFile;
using ZnLib::ZNFileSystemUtils;

// Kept apart from DoesFileExist so that the checks don't rest on the code being tested. True for
// folders as well.
bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Works out the expected answer with the same two steps as MyGetTempPath, including the fall back
// to the short form when the long one can't be had.
std::wstring SystemLongTempPath() {
  wchar_t shortPath[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, shortPath);
  wchar_t longPath[1024];
  const DWORD length = GetLongPathNameW(shortPath, longPath, 1024);
  return length ? std::wstring(longPath, length) : std::wstring(shortPath);
}

class ZNFileSystemUtilsTest : public ::testing::Test {
 protected:
  // The override is static and outlives a test. TearDown also runs after a failed ASSERT, so a
  // test that stops halfway doesn't pass its override on to the next.
  void TearDown() override { ZNFileSystemUtils::s_tempFolder.clear(); }

  qvtest::ScopedTempDir dir_;
};

TEST_F(ZNFileSystemUtilsTest, TempPathOverride) {
  std::wstring path;
  ASSERT_TRUE(ZNFileSystemUtils::MyGetTempPath(path));
  const std::wstring system = SystemLongTempPath();
  EXPECT_EQ(system, path);
  EXPECT_EQ(L'\\', path.back());

  // Given without a trailing backslash, stored with one; the probe file is gone.
  ASSERT_TRUE(ZNFileSystemUtils::MySetTempPath(dir_.Path()));
  ASSERT_TRUE(ZNFileSystemUtils::MyGetTempPath(path));
  EXPECT_EQ(dir_.Path() + L"\\", path);
  WIN32_FIND_DATAW data;
  // MySetTempPath names its probe with the prefix ~UI, so a match here would be a leftover.
  // FindFirstFileW returns INVALID_HANDLE_VALUE when nothing matches.
  HANDLE probe = FindFirstFileW(dir_.Join(L"~UI*").c_str(), &data);
  EXPECT_EQ(INVALID_HANDLE_VALUE, probe);
  // An EXPECT that fails lets the test go on, so a handle that was found after all still has to be
  // closed.
  if (probe != INVALID_HANDLE_VALUE) FindClose(probe);

  // A folder that can't take a file changes nothing.
  EXPECT_FALSE(ZNFileSystemUtils::MySetTempPath(dir_.Join(L"missing")));
  ASSERT_TRUE(ZNFileSystemUtils::MyGetTempPath(path));
  EXPECT_EQ(dir_.Path() + L"\\", path);

  ASSERT_TRUE(ZNFileSystemUtils::MySetTempPath(L""));
  ASSERT_TRUE(ZNFileSystemUtils::MyGetTempPath(path));
  EXPECT_EQ(system, path);
}

TEST_F(ZNFileSystemUtilsTest, FolderGettersAndFullPaths) {
  std::wstring path;
  ASSERT_TRUE(ZNFileSystemUtils::MyGetSystemDirectory(path));
  // Looking for a file known to be in the system folder shows that the path is the right one and
  // not just any folder.
  EXPECT_TRUE(Exists(path + L"\\kernel32.dll")) << path;
  ASSERT_TRUE(ZNFileSystemUtils::MyGetWindowsDirectory(path));
  EXPECT_TRUE(Exists(path)) << path;

  std::wstring saved;
  // The relative paths below resolve against the current folder, so it is moved to dir_ and the
  // old one kept for the end.
  ASSERT_TRUE(ZNFileSystemUtils::MyGetCurrentDirectory(saved));
  ASSERT_TRUE(ZNFileSystemUtils::MySetCurrentDirectory(dir_.Path()));
  ASSERT_TRUE(ZNFileSystemUtils::MyGetCurrentDirectory(path));
  EXPECT_EQ(dir_.Path(), path);
  EXPECT_FALSE(ZNFileSystemUtils::MySetCurrentDirectory(dir_.Join(L"missing")));

  std::wstring full;
  int filePart = -1;
  // Neither sub nor name.txt exists: GetFullPathNameW works on the text and doesn't look for the
  // file.
  ASSERT_TRUE(ZNFileSystemUtils::MyGetFullPathName(L"sub\\name.txt", full, filePart));
  EXPECT_EQ(dir_.Join(L"sub\\name.txt"), full);
  EXPECT_EQ(L"name.txt", full.substr(filePart));
  ASSERT_TRUE(ZNFileSystemUtils::MyGetFullPathName(L"sub\\", full, filePart));
  EXPECT_EQ(static_cast<int>(full.size()), filePart);
  // Windows won't remove a folder that is a process's current one, so the test has to leave dir_
  // before the fixture goes.
  ASSERT_TRUE(ZNFileSystemUtils::MySetCurrentDirectory(saved));

  const std::wstring program = ZnLib::ZNSharedLibrary::GetModuleFullName(nullptr);
  const size_t slash = program.rfind(L'\\');
  std::wstring folder, name;
  ASSERT_TRUE(ZNFileSystemUtils::GetOnlyDirPrefix(program, folder));
  ASSERT_TRUE(ZNFileSystemUtils::GetOnlyName(program, name));
  // The backslash stays with the folder. For C:\t\x.exe the last one is at 4, so the first five
  // characters, C:\t\, are the folder and x.exe is the name.
  EXPECT_EQ(program.substr(0, slash + 1), folder);
  EXPECT_EQ(program.substr(slash + 1), name);
}

TEST_F(ZNFileSystemUtilsTest, SearchPathAndTempFileName) {
  ASSERT_TRUE(qvtest::WriteFileBytes(dir_.Join(L"probe.txt"), "x"));
  std::wstring found = L"stale";
  int filePart = -1;
  // The name has no extension of its own, so SearchPathW adds .txt to it.
  ASSERT_TRUE(ZNFileSystemUtils::MySearchPath(dir_.Path(), L"probe", L".txt", found, filePart));
  EXPECT_EQ(dir_.Join(L"probe.txt"), found);
  EXPECT_EQ(L"probe.txt", found.substr(filePart));
  // Both outputs still hold the hit from the search above, so the next checks show that a failed
  // search resets them.
  EXPECT_FALSE(ZNFileSystemUtils::MySearchPath(dir_.Path(), L"absent", L".txt", found, filePart));
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(0, filePart);

  std::wstring temp;
  ASSERT_TRUE(ZNFileSystemUtils::MyGetTempFileName(dir_.Path(), L"abc", temp));
  EXPECT_TRUE(Exists(temp));
  // A result of 0 means the path starts with the folder and prefix; the rest of the name is the
  // system's choice.
  EXPECT_EQ(0u, temp.find(dir_.Join(L"abc")));
  EXPECT_FALSE(ZNFileSystemUtils::MyGetTempFileName(dir_.Join(L"missing"), L"abc", temp));
}

TEST_F(ZNFileSystemUtilsTest, DirectoriesAndAttributes) {
  const std::wstring one = dir_.Join(L"one");
  EXPECT_TRUE(ZNFileSystemUtils::MyCreateDirectory(one));
  // The parent x is missing, and CreateDirectoryW makes only the last element of a path.
  EXPECT_FALSE(ZNFileSystemUtils::MyCreateDirectory(dir_.Join(L"x\\y")));
  EXPECT_TRUE(ZNFileSystemUtils::CreateComplexDirectory(dir_.Join(L"x\\y\\z")));
  ASSERT_TRUE(qvtest::WriteFileBytes(dir_.Join(L"x\\y\\z\\f.txt"), "f"));
  EXPECT_FALSE(ZNFileSystemUtils::MyRemoveDirectory(dir_.Join(L"x")));  // not empty
  EXPECT_TRUE(ZNFileSystemUtils::RemoveDirectoryWithSubItems(dir_.Join(L"x")));
  EXPECT_FALSE(Exists(dir_.Join(L"x")));
  EXPECT_TRUE(ZNFileSystemUtils::MyRemoveDirectory(one));

  // DoesFileExist takes the path as it is: quotes are part of the name.
  const std::wstring file = dir_.Join(L"f.txt");
  ASSERT_TRUE(qvtest::WriteFileBytes(file, "f"));
  EXPECT_TRUE(ZNFileSystemUtils::DoesFileExist(file));
  EXPECT_FALSE(ZNFileSystemUtils::DoesFileExist(L"\"" + file + L"\""));

  // Read-only alone would make DeleteFileW fail, so the deletion below works only if the
  // attributes are reset first.
  ASSERT_TRUE(ZNFileSystemUtils::MySetFileAttributes(
      file, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  EXPECT_TRUE(ZNFileSystemUtils::DeleteFileAlways(file));
  EXPECT_FALSE(Exists(file));
  EXPECT_FALSE(ZNFileSystemUtils::DeleteFileAlways(file));
}

TEST_F(ZNFileSystemUtilsTest, AutoNames) {
  std::wstring name;
  ASSERT_TRUE(qvtest::WriteFileBytes(dir_.Join(L"x(1).txt"), ""));
  EXPECT_TRUE(ZNFileSystemUtils::MakeAutoName(dir_.Join(L"x"), L".txt", 1, name));
  EXPECT_EQ(dir_.Join(L"x(1).txt"), name);
  EXPECT_FALSE(ZNFileSystemUtils::MakeAutoName(dir_.Join(L"x"), L".txt", 2, name));
  EXPECT_EQ(dir_.Join(L"x(2).txt"), name);

  std::wstring path = dir_.Join(L"x.txt");
  // The name x.txt is free, but AutoRenamePath doesn't try the path itself. It starts at x(1).txt,
  // which is taken, and stops at x(2).txt.
  EXPECT_TRUE(ZNFileSystemUtils::AutoRenamePath(path));
  EXPECT_EQ(dir_.Join(L"x(2).txt"), path);
  path = dir_.Join(L"noext");
  EXPECT_TRUE(ZNFileSystemUtils::AutoRenamePath(path));
  EXPECT_EQ(dir_.Join(L"noext(1)"), path);
}

TEST_F(ZNFileSystemUtilsTest, MoveFileExReplacesReadOnlyTargetThroughBackup) {
  const std::wstring source = dir_.Join(L"new.bin");
  const std::wstring target = dir_.Join(L"installed.dll");
  // The first round names the backup; the second passes an empty one, so the old target is set
  // aside as installed(1).dll. The source is written anew in each round because the move uses it
  // up.
  for (const std::wstring& backup : {dir_.Join(L"aside.bak"), std::wstring()}) {
    ASSERT_TRUE(qvtest::WriteFileBytes(source, "new"));
    ASSERT_TRUE(qvtest::WriteFileBytes(target, "old"));
    // This mark keeps MoveFileExW from replacing the target in place and so forces the way through
    // the backup.
    ASSERT_TRUE(SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY));

    EXPECT_TRUE(ZNFileSystemUtils::MyMoveFileEx(source, target, backup));
    EXPECT_EQ("new", qvtest::ReadFileBytes(target));
    EXPECT_FALSE(Exists(source));
    EXPECT_FALSE(Exists(dir_.Join(L"aside.bak")));
    EXPECT_FALSE(Exists(dir_.Join(L"installed(1).dll")));
    // If the move failed, the target may still be read-only and would block the write in the next
    // round.
    SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
  }
}

TEST_F(ZNFileSystemUtilsTest, MoveFileExKeepsTargetWhenSourceCannotFollow) {
  const std::wstring target = dir_.Join(L"installed.dll");
  ASSERT_TRUE(qvtest::WriteFileBytes(target, "old"));
  // With the source missing, the target is renamed to installed(1).dll, the second move fails as
  // well, and the old file is renamed back. The checks below look at both ends of that trip.
  EXPECT_FALSE(ZNFileSystemUtils::MyMoveFileEx(dir_.Join(L"missing"), target, L""));
  EXPECT_EQ("old", qvtest::ReadFileBytes(target));
  EXPECT_FALSE(Exists(dir_.Join(L"installed(1).dll")));
  // No target and no source: nothing to fall back on.
  EXPECT_FALSE(ZNFileSystemUtils::MyMoveFileEx(dir_.Join(L"missing"), dir_.Join(L"none"), L""));

  // The plain case: replace in place.
  const std::wstring source = dir_.Join(L"new.bin");
  ASSERT_TRUE(qvtest::WriteFileBytes(source, "new"));
  EXPECT_TRUE(ZNFileSystemUtils::MyMoveFile(source, dir_.Join(L"moved.bin")));
  EXPECT_TRUE(ZNFileSystemUtils::MyMoveFileEx(dir_.Join(L"moved.bin"), target, L""));
  EXPECT_EQ("new", qvtest::ReadFileBytes(target));
}

TEST_F(ZNFileSystemUtilsTest, CreateEmptyFileHasExactlyTheSize) {
  const std::wstring path = dir_.Join(L"sized.bin");
  // The sizes run in this order so that the file first grows and the last 0 shows that a larger
  // file is cut down. 65537 is one more than 65536, so a size cut to 16 bits or rounded to 64 KB
  // would show.
  for (unsigned long long size : {0ull, 1ull, 65537ull, 0ull}) {
    ASSERT_TRUE(ZNFileSystemUtils::CreateEmptyFile(path, size)) << size;
    WIN32_FILE_ATTRIBUTE_DATA data;
    ASSERT_TRUE(GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data));
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined.
    EXPECT_EQ(size, (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) |
                        data.nFileSizeLow);
  }
  EXPECT_FALSE(ZNFileSystemUtils::CreateEmptyFile(dir_.Join(L"missing\\x.bin"), 4));
}

TEST_F(ZNFileSystemUtilsTest, SetDirTimeLeavesNullTimesAlone) {
  const std::wstring folder = dir_.Join(L"timed");
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  // The third field is the day of the week, which SystemTimeToFileTime ignores. That is why 0 will
  // do and why the year alone can be changed below.
  SYSTEMTIME system = {2001, 9, 0, 9, 1, 46, 40, 0};
  FILETIME written;
  ASSERT_TRUE(SystemTimeToFileTime(&system, &written));
  system.wYear = 2003;
  FILETIME accessed;
  ASSERT_TRUE(SystemTimeToFileTime(&system, &accessed));

  ASSERT_TRUE(ZNFileSystemUtils::SetDirTime(folder, nullptr, nullptr, &written));
  WIN32_FILE_ATTRIBUTE_DATA data;
  ASSERT_TRUE(GetFileAttributesExW(folder.c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(0, CompareFileTime(&written, &data.ftLastWriteTime));

  // Now only the last access time is given, so the write time set before must come through
  // unchanged.
  ASSERT_TRUE(ZNFileSystemUtils::SetDirTime(folder, nullptr, &accessed, nullptr));
  ASSERT_TRUE(GetFileAttributesExW(folder.c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(0, CompareFileTime(&accessed, &data.ftLastAccessTime));
  EXPECT_EQ(0, CompareFileTime(&written, &data.ftLastWriteTime));  // left alone

  EXPECT_FALSE(ZNFileSystemUtils::SetDirTime(dir_.Join(L"missing"), &written, &written, &written));
}

TEST_F(ZNFileSystemUtilsTest, SparseAttribute) {
  ZNFile file;
  ASSERT_TRUE(file.Create(dir_.Join(L"sparse.bin"), GENERIC_READ | GENERIC_WRITE, 0,
                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL));
  const HANDLE handle = file.GetHandle();
  EXPECT_FALSE(ZNFileSystemUtils::HasSparseAttribute(handle));
  EXPECT_FALSE(ZNFileSystemUtils::HasSparseAttribute(INVALID_HANDLE_VALUE));
  const bool set = ZNFileSystemUtils::SetSparseAttribute(handle);
  // The call can report success without marking the file, so the attribute is read back too. Away
  // from Wine the test goes on and the ASSERT below reports the failure.
  if ((!set || !ZNFileSystemUtils::HasSparseAttribute(handle)) && qvtest::RunningUnderWine()) {
    // Clearing has to succeed even here, since a control code that isn't supported counts as
    // success.
    EXPECT_TRUE(ZNFileSystemUtils::ClearSparseAttribute(handle));
    GTEST_SKIP() << "Wine: FSCTL_SET_SPARSE does not mark the file sparse";
  }
  ASSERT_TRUE(set);
  EXPECT_TRUE(ZNFileSystemUtils::HasSparseAttribute(handle));
  EXPECT_TRUE(ZNFileSystemUtils::ClearSparseAttribute(handle));
  EXPECT_FALSE(ZNFileSystemUtils::HasSparseAttribute(handle));
}

TEST_F(ZNFileSystemUtilsTest, SparseRegions) {
  ZNFile file;
  ASSERT_TRUE(file.Create(dir_.Join(L"regions.bin"), GENERIC_READ | GENERIC_WRITE, 0,
                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL));
  const HANDLE handle = file.GetHandle();
  EXPECT_TRUE(ZNFileSystemUtils::HasSparseRegion(handle));  // empty: no range at all
  // GetFileSizeEx fails on this handle, and a question that can't be answered gives true.
  EXPECT_TRUE(ZNFileSystemUtils::HasSparseRegion(INVALID_HANDLE_VALUE));

  const std::string block(4096, 'z');
  DWORD written = 0;
  ASSERT_TRUE(file.Write(block.data(), static_cast<DWORD>(block.size()), written));
  // The data is flushed to disk before the allocated ranges are asked for.
  ASSERT_TRUE(FlushFileBuffers(handle));
  // A true here may mean a hole or a query that failed. Under Wine it is taken as the latter and
  // the test skips; elsewhere the check below fails.
  if (ZNFileSystemUtils::HasSparseRegion(handle) && qvtest::RunningUnderWine()) {
    GTEST_SKIP() << "Wine: FSCTL_QUERY_ALLOCATED_RANGES does not answer for a written file";
  }
  EXPECT_FALSE(ZNFileSystemUtils::HasSparseRegion(handle));
}

}  // namespace
