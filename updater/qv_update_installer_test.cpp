#include "updater/qv_update_installer.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_reg_file.h"
#include "testing/scoped_temp_dir.h"
#include "testing/wait_until.h"
#include "updater/testdata/update_test_support.h"

namespace ZnLib {
namespace updater {
namespace {

using updatetest::Bytes;
using updatetest::Exists;
using updatetest::Md5;

class QVUpdateInstallerTest : public ::testing::Test {
 protected:
  std::wstring Root() { return root_.Path() + L"\\"; }
  std::wstring StagingDir() { return staging_.Path() + L"\\"; }

  // A staged file for `relative` (with "\"), its installed copy holding
  // `old_bytes` unless that is empty.
  UpdateFileInfo Prepare(const std::wstring& relative, const std::wstring& name,
                         const std::string& new_bytes, const std::string& old_bytes) {
    UpdateFileInfo file;
    file.name = name;
    file.relative_path = relative;
    file.md5 = Md5(new_bytes);
    file.size = new_bytes.size();
    file.staged_path = StagingDir() + relative + name;
    file.installed_path = Root() + relative + name;
    ZNFilePathUtils::CreateDirectories(StagingDir() + relative);
    EXPECT_TRUE(qvtest::WriteFileBytes(file.staged_path, new_bytes));
    if (!old_bytes.empty()) {
      ZNFilePathUtils::CreateDirectories(Root() + relative);
      EXPECT_TRUE(qvtest::WriteFileBytes(file.installed_path, old_bytes));
    }
    return file;
  }

  qvtest::ScopedTempDir root_;
  qvtest::ScopedTempDir staging_;
};

TEST_F(QVUpdateInstallerTest, ReplacesFilesAndCreatesNewFolders) {
  const std::string new_exe = Bytes(5000, 1);
  const std::string new_dll = Bytes(3000, 2);
  std::vector<UpdateFileInfo> files = {
      Prepare(L"bin\\", L"QVTeacher.exe", new_exe, Bytes(4000, 3)),
      Prepare(L"plugins\\new\\", L"extra.dll", new_dll, ""),
  };
  // A backup left by an earlier update goes before the move.
  ASSERT_TRUE(qvtest::WriteFileBytes(files[0].installed_path + L".old", "stale"));

  EXPECT_EQ(2, InstallStagedFiles(files));
  EXPECT_EQ(new_exe, qvtest::ReadFileBytes(files[0].installed_path));
  EXPECT_EQ(new_dll, qvtest::ReadFileBytes(files[1].installed_path));
  EXPECT_FALSE(Exists(files[0].installed_path + L".old"));
  EXPECT_FALSE(Exists(files[0].installed_path + L".new"));
  EXPECT_FALSE(Exists(files[0].staged_path));
  EXPECT_FALSE(Exists(files[1].staged_path));
}

TEST_F(QVUpdateInstallerTest, ChangedOrMissingStagedFilesKeepTheOldVersion) {
  const std::string old_a = Bytes(1000, 4);
  const std::string old_b = Bytes(1000, 5);
  const std::string new_c = Bytes(1000, 6);
  std::vector<UpdateFileInfo> files = {
      Prepare(L"", L"a.dll", Bytes(1000, 7), old_a),
      Prepare(L"", L"b.dll", Bytes(1000, 8), old_b),
      Prepare(L"", L"c.dll", new_c, Bytes(1000, 9)),
  };
  // Someone swapped the staged bytes after the download was checked.
  ASSERT_TRUE(qvtest::WriteFileBytes(files[0].staged_path, Bytes(1000, 10)));
  ASSERT_TRUE(DeleteFileW(files[1].staged_path.c_str()));

  EXPECT_EQ(1, InstallStagedFiles(files));
  EXPECT_EQ(old_a, qvtest::ReadFileBytes(files[0].installed_path));
  EXPECT_FALSE(Exists(files[0].staged_path));  // never to be used again
  EXPECT_EQ(old_b, qvtest::ReadFileBytes(files[1].installed_path));
  EXPECT_EQ(new_c, qvtest::ReadFileBytes(files[2].installed_path));
  EXPECT_FALSE(Exists(files[0].installed_path + L".new"));
}

TEST_F(QVUpdateInstallerTest, AFileInUseStaysStagedWhileTheOthersInstall) {
  const std::string old_bytes = Bytes(2000, 11);
  const std::string new_other = Bytes(2000, 12);
  std::vector<UpdateFileInfo> files = {
      Prepare(L"", L"busy.dll", Bytes(2000, 13), old_bytes),
      Prepare(L"", L"other.dll", new_other, Bytes(2000, 14)),
  };
  HANDLE busy = CreateFileW(files[0].installed_path.c_str(), GENERIC_READ, FILE_SHARE_READ,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, busy);
  const int installed = InstallStagedFiles(files);
  CloseHandle(busy);

  EXPECT_EQ(1, installed);
  EXPECT_EQ(old_bytes, qvtest::ReadFileBytes(files[0].installed_path));
  EXPECT_TRUE(Exists(files[0].staged_path));
  EXPECT_EQ(new_other, qvtest::ReadFileBytes(files[1].installed_path));

  // The next run completes the job.
  EXPECT_EQ(1, InstallStagedFiles({files[0]}));
  EXPECT_EQ(Md5(qvtest::ReadFileBytes(files[0].installed_path)), files[0].md5);
}

TEST_F(QVUpdateInstallerTest, ARunStoppedBetweenTwoRenamesLeavesAStartableInstall) {
  // The old file was renamed aside and the process died before the new one
  // moved in: only the backup is left.
  const std::string old_bytes = Bytes(3000, 15);
  const std::string new_bytes = Bytes(3000, 16);
  UpdateFileInfo file = Prepare(L"bin\\", L"QVTeacher.exe", new_bytes, old_bytes);
  ASSERT_TRUE(MoveFileW(file.installed_path.c_str(), (file.installed_path + L".old").c_str()));

  // Staged file gone too: the backup comes back, not deleted.
  const std::wstring staged = file.staged_path;
  ASSERT_TRUE(MoveFileW(staged.c_str(), (staged + L".aside").c_str()));
  EXPECT_EQ(0, InstallStagedFiles({file}));
  EXPECT_EQ(old_bytes, qvtest::ReadFileBytes(file.installed_path));

  // With the staged file there the next run installs the new version.
  ASSERT_TRUE(MoveFileW((staged + L".aside").c_str(), staged.c_str()));
  ASSERT_TRUE(MoveFileW(file.installed_path.c_str(), (file.installed_path + L".old").c_str()));
  EXPECT_EQ(1, InstallStagedFiles({file}));
  EXPECT_EQ(new_bytes, qvtest::ReadFileBytes(file.installed_path));
  EXPECT_FALSE(Exists(file.installed_path + L".old"));
}

TEST_F(QVUpdateInstallerTest, RecordsTheVersionInConfigAndUninstallEntry) {
  QVUpdatePaths paths;
  paths.config_file = root_.Path() + L"\\data\\config.cfg";
  paths.uninstall_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QVTeacherTest" +
                        std::to_wstring(GetCurrentProcessId());
  ASSERT_TRUE(RecordNewVersion(paths, L"1.7.0.2"));

  wchar_t value[64] = {};
  GetPrivateProfileStringW(L"INTRODUCT", L"ENABLE", L"", value, 64, paths.config_file.c_str());
  EXPECT_STREQ(L"1", value);

  ZNRegFile key;
  ASSERT_TRUE(key.OpenKey(HKEY_LOCAL_MACHINE, paths.uninstall_key.c_str(),
                          KEY_QUERY_VALUE | KEY_WOW64_32KEY, false));
  std::wstring name;
  std::wstring version;
  EXPECT_TRUE(key.GetValue(L"DisplayName", name));
  EXPECT_TRUE(key.GetValue(L"DisplayVersion", version));
  EXPECT_EQ(L"Artevia老师端1.7.0.2", name);
  EXPECT_EQ(L"1.7.0.2", version);
  key.CloseKey();
  RegDeleteKeyExW(HKEY_LOCAL_MACHINE, paths.uninstall_key.c_str(), KEY_WOW64_32KEY, 0);
}

TEST_F(QVUpdateInstallerTest, EndsEveryProcessOfAnImageNameAndStartsOneAgain) {
  const std::wstring image = L"QVStandin" + std::to_wstring(GetCurrentProcessId()) + L".exe";
  const std::wstring copy = Root() + image;
  ASSERT_TRUE(CopyFileW(updatetest::StandinPath().c_str(), copy.c_str(), FALSE));
  const std::wstring started = Root() + L"started.txt";
  auto starts = [&] {
    const std::string text = qvtest::ReadFileBytes(started);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  };

  ASSERT_TRUE(updatetest::StartStandin(copy));
  ASSERT_TRUE(updatetest::StartStandin(copy));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return starts() == 2; }));

  EXPECT_TRUE(KillProcessByImageName(image));
  // Both are gone: the copy can be deleted.
  EXPECT_TRUE(qvtest::WaitUntil([&] { return DeleteFileW(copy.c_str()) != FALSE; }, 5000));
  EXPECT_TRUE(KillProcessByImageName(image));  // none left: nothing to do

  ASSERT_TRUE(CopyFileW(updatetest::StandinPath().c_str(), copy.c_str(), FALSE));
  ASSERT_TRUE(StartTeacherClient(copy));
  EXPECT_TRUE(qvtest::WaitUntil([&] { return starts() == 3; }));
  EXPECT_TRUE(KillProcessByImageName(image));
  EXPECT_FALSE(StartTeacherClient(Root() + L"missing.exe"));
}

}  // namespace
}  // namespace updater
}  // namespace ZnLib
