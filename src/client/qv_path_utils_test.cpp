/*
 * Compares each path with one put together by hand from the test program's own folder, a temporary
 * override or the system's folders. The functions under test only compose strings, so the programs
 * and folders they name needn't exist. Their settings are process-wide globals; tests change them
 * freely and the fixture restores the defaults afterwards. The PATH test also alters the process
 * environment and puts the old value back as its last step.
 */
#include "src/client/qv_path_utils.h"

#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/foundation/zn_file_system_utils.h"
#include "testing/scoped_temp_dir.h"

namespace ZnLib {
namespace {

// The test program's own folder, read independently of the code under test.
std::wstring ProgramFolder() {
  wchar_t module[MAX_PATH] = {};
  // The returned length sets the string's size, so no terminator is searched for.
  const std::wstring path(module, GetModuleFileNameW(nullptr, module, MAX_PATH));
  return path.substr(0, path.rfind(L'\\') + 1);
}

std::wstring ParentFolder(const std::wstring& folder) {
  const std::wstring trimmed = folder.substr(0, folder.size() - 1);
  return trimmed.substr(0, trimmed.rfind(L'\\') + 1);
}

class QVPathUtilsTest : public ::testing::Test {
 protected:
  // Runs after a failed test as well, so an edition or override left set can't reach the next one.
  void TearDown() override {
    QVPathUtils::SetUseParentDir(true);
    QVPathUtils::SetInnerPlatform(false);
    QVPathUtils::ClearAppDataForTesting();
  }
};

// One row of the table below: the function to call and what its result must add to the root. The
// name only labels a failure.
struct Place {
  const char* name;
  std::function<std::wstring()> get;
  const wchar_t* tail;
};

TEST_F(QVPathUtilsTest, InstallPlacesHangOffTheProgramFoldersParent) {
  const std::wstring program = ProgramFolder();
  const std::wstring root = ParentFolder(program);
  // With an empty root, the expected values would shrink to bare tails and prove nothing about the
  // base.
  ASSERT_FALSE(root.empty());
  const Place places[] = {
      {"root", QVPathUtils::GetRootDir, L""},
      {"bin", QVPathUtils::GetBinDir, L"bin\\"},
      {"agent", QVPathUtils::GetAgentDir, L"agent\\"},
      {"agent conf", QVPathUtils::GetAgentConfDir, L"agent\\conf\\"},
      {"audio", QVPathUtils::GetAudioDir, L"Audio\\"},
      {"guardian", QVPathUtils::GetGuardianExePath, L"QVTeacherProtect.exe"},
      {"teacher", QVPathUtils::GetTeacherExePath, L"bin\\QVTeacher.exe"},
      {"updater", QVPathUtils::GetUpdaterExePath, L"bin\\QVUpdate.exe"},
      {"agent exe", QVPathUtils::GetAgentExePath, L"agent\\QVAgent.exe"},
      {"platform", QVPathUtils::GetPlatformFilePath, L"bin\\platform.txt"},
  };
  EXPECT_EQ(program, QVPathUtils::GetModuleDir());
  for (const Place& place : places) {
    EXPECT_EQ(root + place.tail, place.get()) << place.name;
  }

  // The guardian lives in the root itself.
  QVPathUtils::SetUseParentDir(false);
  // Nothing is cached, so the cleared flag shows in the very next call: the program folder is now
  // the root, and the same tails hang off it.
  EXPECT_EQ(program, QVPathUtils::GetRootDir());
  EXPECT_EQ(program + L"QVTeacherProtect.exe", QVPathUtils::GetGuardianExePath());
  EXPECT_EQ(program + L"bin\\QVTeacher.exe", QVPathUtils::GetTeacherExePath());
}

TEST_F(QVPathUtilsTest, SystemDatabaseFollowsTheProgramNotTheRoot) {
  EXPECT_EQ(ProgramFolder() + L"sys.db", QVPathUtils::GetSysDbPath());
  // Clearing the flag moves the root, yet the expected path stays the same.
  QVPathUtils::SetUseParentDir(false);
  EXPECT_EQ(ProgramFolder() + L"sys.db", QVPathUtils::GetSysDbPath());
}

TEST_F(QVPathUtilsTest, EachEditionHasItsOwnDataFolder) {
  qvtest::ScopedTempDir appdata;
  // One override serves both editions, because the edition's folder name is added below it. The
  // temporary path has no trailing backslash, so this also covers the separator that AppDataDirOf
  // adds.
  QVPathUtils::SetAppDataForTesting(appdata.Path());
  struct Edition {
    bool inner;
    std::wstring data;
    const wchar_t* nginx;
  } editions[] = {
      {false, appdata.Path() + L"\\Quavera\\Teacher\\", L"nginx.conf"},
      {true, appdata.Path() + L"\\Quavera\\Teacher_Inner\\", L"nginx-inner.conf"},
  };
  for (const Edition& edition : editions) {
    SCOPED_TRACE(edition.inner ? "inner" : "normal");
    // Switches the data folder and the nginx file name together; both are checked in each round.
    QVPathUtils::SetInnerPlatform(edition.inner);
    const std::wstring& data = edition.data;
    EXPECT_EQ(data, QVPathUtils::GetAppDataDir());
    EXPECT_EQ(data + L"config.cfg", QVPathUtils::GetConfigFilePath());
    EXPECT_EQ(data + L"user.db", QVPathUtils::GetUserDbPath());
    EXPECT_EQ(data + L"Download\\", QVPathUtils::GetDownloadDir());
    EXPECT_EQ(data + L"ExamResult\\", QVPathUtils::GetExamResultDir());
    EXPECT_EQ(data + L"UpdatePackage\\", QVPathUtils::GetUpdatePackageDir());
    EXPECT_EQ(data + L"agent-conf\\", QVPathUtils::GetAppDataAgentConfDir());
    EXPECT_EQ(data + L"agent-conf\\" + edition.nginx, QVPathUtils::GetNginxConfPath());
  }
  // Nothing is created by naming it.
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES,
            GetFileAttributesW((appdata.Path() + L"\\Quavera").c_str()));
}

TEST_F(QVPathUtilsTest, DataFolderIsInTheUsersApplicationData) {
  wchar_t folder[MAX_PATH] = {};
  // No override is set here, so the result comes from the system, asked for with the same
  // arguments as in the code under test.
  ASSERT_EQ(S_OK, SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder));
  EXPECT_EQ(std::wstring(folder) + L"\\Quavera\\Teacher\\", QVPathUtils::GetAppDataDir());
}

// Callers remove and write below these folders: a relative answer would
// aim them at the current folder.
TEST_F(QVPathUtilsTest, UnknownApplicationDataGivesEmptyDataPaths) {
  // Setting an empty override is not the same as clearing it: the system's folder stays hidden and
  // counts as unknown.
  QVPathUtils::SetAppDataForTesting(L"");
  // Both editions are tried, since the folder name that differs between them must not be added to
  // an empty base.
  for (bool inner : {false, true}) {
    QVPathUtils::SetInnerPlatform(inner);
    EXPECT_EQ(L"", QVPathUtils::GetAppDataDir());
    EXPECT_EQ(L"", QVPathUtils::GetConfigFilePath());
    EXPECT_EQ(L"", QVPathUtils::GetUserDbPath());
    EXPECT_EQ(L"", QVPathUtils::GetDownloadDir());
    EXPECT_EQ(L"", QVPathUtils::GetExamResultDir());
    EXPECT_EQ(L"", QVPathUtils::GetUpdatePackageDir());
    EXPECT_EQ(L"", QVPathUtils::GetAppDataAgentConfDir());
    EXPECT_EQ(L"", QVPathUtils::GetNginxConfPath());
  }
  // The install places don't depend on it.
  EXPECT_FALSE(QVPathUtils::GetTeacherExePath().empty());
}

TEST_F(QVPathUtilsTest, LogsLieInTheSharedLogFolderUnderTemp) {
  std::wstring temp;
  ASSERT_TRUE(ZNFileSystemUtils::MyGetTempPath(temp));
  // The expected value adds no separator, so it holds only when the temporary path already ends
  // with a backslash.
  EXPECT_EQ(temp + L"QuaveraLog\\qv.log", QVPathUtils::GetLogFilePath());
  EXPECT_EQ(temp + L"QuaveraLog\\access.log", QVPathUtils::GetAccessLogPath());
  EXPECT_EQ(temp + L"QuaveraLog\\proxy.access.log", QVPathUtils::GetProxyAccessLogPath());
}

TEST_F(QVPathUtilsTest, ClientVersionMatchesTheProgramFiles) {
  // The expected text is a literal, so it has to change together with the numbers in
  // GetClientVersion.
  EXPECT_EQ(L"1.6.4.1084", QVPathUtils::GetClientVersion());
}

std::wstring ReadPath() {
  // 32767 characters is the longest value an environment variable can have. An unset variable
  // gives length 0 and so an empty string.
  wchar_t value[32767] = {};
  const DWORD length = GetEnvironmentVariableW(L"PATH", value, 32767);
  return std::wstring(value, length);
}

TEST_F(QVPathUtilsTest, SetupPathEnvironmentPutsBinAndTheProgramFolderFirst) {
  const std::wstring folder = ProgramFolder();
  const std::wstring saved = ReadPath();

  // Variable names ignore case on Windows, so PATH here and "path" in SetupPathEnvironment are the
  // same variable.
  ASSERT_TRUE(SetEnvironmentVariableW(L"PATH", L"C:\\old;D:\\other"));
  SetupPathEnvironment();
  EXPECT_EQ(folder + L"bin;" + folder + L";C:\\old;D:\\other", ReadPath());

  // An empty old value leaves the folder and one semicolon at the end.
  ASSERT_TRUE(SetEnvironmentVariableW(L"PATH", nullptr));
  // A null value deletes the variable, so the size query returns 0 and the old value stays empty.
  SetupPathEnvironment();
  EXPECT_EQ(folder + L"bin;" + folder + L";", ReadPath());

  // Later tests in this process, and programs started from it, would otherwise inherit the
  // shortened PATH.
  SetEnvironmentVariableW(L"PATH", saved.c_str());
}

}  // namespace
}  // namespace ZnLib
