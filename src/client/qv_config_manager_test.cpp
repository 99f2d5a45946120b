/*
 * Runs the settings class against a real INI file and the real registry. The fixture points the
 * data folder at a temporary directory and gives the store a Run value name of its own, which
 * keeps the user's settings out of play. Many checks go around the class and read the file or the
 * registry with Windows functions, so a mistake that writing and reading share would still show.
 * The round trips use a second QVConfigManager that loads what the first one saved; it needs the
 * test's Run value name too, set before its load.
 */
#include "src/client/qv_config_manager.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "src/client/qv_path_utils.h"
#include "testing/scoped_temp_dir.h"
#include "testing/test_env.h"

namespace ZnLib {
namespace {

// A separate copy of the class's constant, so a wrong key there isn't repeated in the checks.
const wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Builds the expected text straight from the Windows call, without the helpers that the class
// uses.
std::wstring QuotedProgramPath() {
  wchar_t module[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, module, MAX_PATH);
  return L"\"" + std::wstring(module) + L"\"";
}

// Read straight from the registry, not through the class.
bool ReadRunValue(const std::wstring& name, std::wstring* value) {
  wchar_t data[1024] = {};
  // The room offered is 1023 of the 1024 characters, so the last one stays zero and ends the text.
  DWORD bytes = sizeof(data) - sizeof(wchar_t);
  // RRF_RT_REG_SZ refuses other types, so this also checks that SetAutoRun stored a plain string.
  if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, name.c_str(), RRF_RT_REG_SZ, nullptr, data,
                   &bytes) != ERROR_SUCCESS) {
    return false;
  }
  *value = data;
  return true;
}

// Plants a value that the class didn't write. The size is in bytes and counts the null.
void WriteRunValue(const std::wstring& name, const std::wstring& value) {
  RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, name.c_str(), REG_SZ, value.c_str(),
                  static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

// Standard output of a command line; empty when it can't run.
std::string RunAndCapture(std::wstring command) {
  // The TRUE makes both pipe ends inheritable; the child needs the write end as its output.
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return std::string();
  // Takes the read end back out of the inheritance, since only this process reads.
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  startup.hStdError = write_end;
  PROCESS_INFORMATION process = {};
  // CreateProcessW may write into the command line, so it gets this function's own copy of the
  // text, not a constant.
  const BOOL started = CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
  // This copy of the write end must go before the loop: as long as one is open, ReadFile never
  // sees the end of the pipe and would wait forever once the child is done.
  CloseHandle(write_end);
  std::string output;
  if (started) {
    char buffer[4096];
    DWORD read = 0;
    // Reading comes before the wait for the exit, because a child with much output would block on
    // a full pipe and never end.
    while (ReadFile(read_end, buffer, sizeof(buffer), &read, nullptr) && read > 0) {
      output.append(buffer, read);
    }
    // The output has ended by now; this waits for the exit itself, 30 seconds at most.
    WaitForSingleObject(process.hProcess, 30000);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  CloseHandle(read_end);
  return output;
}

// Prepares the folder, the Run value name and an unloaded store. Each test calls Load itself,
// after it has written the file it wants.
class QVConfigManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QVPathUtils::SetAppDataForTesting(appdata_.Path());
    // Tests run side by side in one Wine prefix: each uses a Run value of
    // its own.
    run_name_ = L"QVTeacher.exe.test-" + std::to_wstring(GetCurrentProcessId());
    // Has to happen before any load, since LoadFrom already reads the Run value.
    config_.SetRunValueNameForTesting(run_name_);
  }
  // Deletes the value whether or not the test made one; a missing value is no error here, so the
  // result is ignored.
  void TearDown() override {
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, run_name_.c_str());
    QVPathUtils::ClearAppDataForTesting();
  }

  // The place below the data folder where Load and Save are expected to work, so the tests that
  // use it also pin the folder layout.
  std::wstring ConfigPath() const {
    return appdata_.Path() + L"\\Quavera\\Teacher\\config.cfg";
  }
  // CreateDirectoryW makes one level at a time, so the outer folder comes first. The function
  // returns void because ASSERT_TRUE needs that.
  void WriteConfig(const std::string& text) {
    CreateDirectoryW((appdata_.Path() + L"\\Quavera").c_str(), nullptr);
    CreateDirectoryW((appdata_.Path() + L"\\Quavera\\Teacher").c_str(), nullptr);
    ASSERT_TRUE(qvtest::WriteFileBytes(ConfigPath(), text));
  }
  // Reads the file past the class. The fallback text tells an absent key from one that is there
  // with an empty value.
  std::wstring ReadKey(const wchar_t* section, const wchar_t* key) const {
    wchar_t text[512] = {};
    GetPrivateProfileStringW(section, key, L"<missing>", text, 512, ConfigPath().c_str());
    return text;
  }

  qvtest::ScopedTempDir appdata_;
  std::wstring run_name_;
  QVConfigManager config_;
};

struct IntKey {
  const wchar_t* section;
  const wchar_t* key;
  int value;
};

// Names the pair in a failure, because one call checks many keys and they all fail at the same
// line.
void ExpectInts(const QVConfigManager& config, std::initializer_list<IntKey> keys) {
  for (const IntKey& k : keys) {
    EXPECT_EQ(k.value, config.GetIntValue(k.section, k.key)) << k.section << L"/" << k.key;
  }
}

// Nothing writes a file first, so even the folders are missing. AutoRun is false because no value
// has this process's test name.
TEST_F(QVConfigManagerTest, MissingFileGivesEveryDefaultAndCreatesNothing) {
  // Before Load every value is empty.
  EXPECT_EQ(L"", config_.GetStringValue(L"VERSION", L"CurVersion"));
  EXPECT_EQ(0, config_.GetIntValue(L"LOCALSERVER", L"Port"));
  EXPECT_FALSE(config_.GetBoolValue(L"AGENT", L"Enable"));

  ASSERT_TRUE(config_.Load());
  EXPECT_EQ(L"0.0.0.0", config_.GetStringValue(L"VERSION", L"CurVersion"));
  EXPECT_EQ(L"0.0.0.0", config_.GetStringValue(L"AGENT", L"Version"));
  EXPECT_TRUE(config_.GetBoolValue(L"SETTING", L"AutoUpdate"));
  EXPECT_FALSE(config_.GetBoolValue(L"SETTING", L"AutoRun"));
  EXPECT_FALSE(config_.GetBoolValue(L"SETTING", L"Topmost"));
  EXPECT_FALSE(config_.GetBoolValue(L"DEVTOOLS", L"Enable"));
  EXPECT_TRUE(config_.GetBoolValue(L"AGENT", L"Enable"));
  ExpectInts(config_, {{L"SETTING", L"ExitType", 1},
                       {L"AGENT", L"NeedUpdate", 0},
                       {L"AGENT", L"Port1", 9500},
                       {L"AGENT", L"Port2", 9501},
                       {L"AGENT", L"Port3", 9502},
                       {L"LOCALSERVER", L"Port", 9183},
                       {L"UDP", L"Port1", 9400},
                       {L"UDP", L"Port2", 9401}});
  // The attributes of a path that doesn't exist are invalid, so this shows that loading made no
  // file.
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(ConfigPath().c_str()));
}

// Several values test one reading rule each: "12abc" keeps its leading digits, -5 survives the
// unsigned Windows call, and 0 is replaced for AGENT Port1 and UDP Port1 but stays for ExitType.
TEST_F(QVConfigManagerTest, FileValuesFollowTheIniReadingRules) {
  // 41 characters more than the class keeps.
  const std::string long_version(300, '9');
  WriteConfig(
      "[VERSION]\r\nCurVersion=1.6.4.1084\r\n"
      "[SETTING]\r\nAutoUpdate=0\r\nTopmost=1\r\nExitType=0\r\n"
      "[DEVTOOLS]\r\nEnable=1\r\n"
      "[AGENT]\r\nEnable=0\r\nVersion=" + long_version + "\r\nNeedUpdate=1\r\n"
      "Port1=0\r\nPort2=12abc\r\nPort3=-5\r\n"
      "[LOCALSERVER]\r\nPort=8080\r\n"
      "[UDP]\r\nPort1=0\r\nPort2=9999\r\n");
  ASSERT_TRUE(config_.Load());
  EXPECT_EQ(L"1.6.4.1084", config_.GetStringValue(L"VERSION", L"CurVersion"));
  // Texts stop at 259 characters.
  EXPECT_EQ(std::wstring(259, L'9'), config_.GetStringValue(L"AGENT", L"Version"));
  EXPECT_FALSE(config_.GetBoolValue(L"SETTING", L"AutoUpdate"));
  EXPECT_TRUE(config_.GetBoolValue(L"SETTING", L"Topmost"));
  EXPECT_TRUE(config_.GetBoolValue(L"DEVTOOLS", L"Enable"));
  EXPECT_FALSE(config_.GetBoolValue(L"AGENT", L"Enable"));
  // A port of 0 takes its default; any other 0 stays.
  ExpectInts(config_, {{L"SETTING", L"ExitType", 0},
                       {L"AGENT", L"NeedUpdate", 1},
                       {L"AGENT", L"Port1", 9500},
                       {L"AGENT", L"Port2", 12},
                       {L"AGENT", L"Port3", -5},
                       {L"LOCALSERVER", L"Port", 8080},
                       {L"UDP", L"Port1", 9400},
                       {L"UDP", L"Port2", 9999}});
}

TEST_F(QVConfigManagerTest, SaveWritesEveryValueBackForTheNextLoad) {
  // Values nobody sets travel through unchanged, and a key the class doesn't
  // manage stays in the file.
  WriteConfig(
      "[SETTING]\r\nTopmost=1\r\n[DEVTOOLS]\r\nEnable=1\r\n[UDP]\r\nPort1=7001\r\nPort2=7002\r\n"
      "[INTRODUCT]\r\nENABLE=0\r\n");
  ASSERT_TRUE(config_.Load());
  EXPECT_TRUE(config_.SetStringValue(L"VERSION", L"CurVersion", L"1.6.4.1084"));
  EXPECT_TRUE(config_.SetStringValue(L"AGENT", L"Version", L"2.0.0.1"));
  EXPECT_TRUE(config_.SetBoolValue(L"SETTING", L"AutoUpdate", false));
  EXPECT_TRUE(config_.SetBoolValue(L"AGENT", L"Enable", false));
  EXPECT_TRUE(config_.SetBoolValue(L"AGENT", L"NeedUpdate", true));
  EXPECT_TRUE(config_.SetIntValue(L"SETTING", L"ExitType", 2));
  EXPECT_TRUE(config_.SetIntValue(L"AGENT", L"Port1", 9600));
  EXPECT_TRUE(config_.SetIntValue(L"AGENT", L"Port2", 9601));
  EXPECT_TRUE(config_.SetIntValue(L"AGENT", L"Port3", 9602));
  EXPECT_TRUE(config_.SetIntValue(L"AGENT", L"Port", 9200));
  // Setters touch memory only.
  EXPECT_EQ(L"<missing>", ReadKey(L"AGENT", L"Port1"));
  ASSERT_TRUE(config_.Save());

  EXPECT_EQ(L"9600", ReadKey(L"AGENT", L"Port1"));
  // Set as AGENT/Port but written as LOCALSERVER/Port; the next check makes sure that the setter's
  // pair doesn't reach the file.
  EXPECT_EQ(L"9200", ReadKey(L"LOCALSERVER", L"Port"));
  EXPECT_EQ(L"<missing>", ReadKey(L"AGENT", L"Port"));
  EXPECT_EQ(L"0", ReadKey(L"INTRODUCT", L"ENABLE"));

  // A new store starts with zeros and empty texts, so what it answers after Load comes from the
  // file.
  QVConfigManager reloaded;
  reloaded.SetRunValueNameForTesting(run_name_);
  ASSERT_TRUE(reloaded.Load());
  EXPECT_EQ(L"1.6.4.1084", reloaded.GetStringValue(L"VERSION", L"CurVersion"));
  EXPECT_EQ(L"2.0.0.1", reloaded.GetStringValue(L"AGENT", L"Version"));
  EXPECT_FALSE(reloaded.GetBoolValue(L"SETTING", L"AutoUpdate"));
  EXPECT_TRUE(reloaded.GetBoolValue(L"SETTING", L"Topmost"));
  EXPECT_TRUE(reloaded.GetBoolValue(L"DEVTOOLS", L"Enable"));
  EXPECT_FALSE(reloaded.GetBoolValue(L"AGENT", L"Enable"));
  ExpectInts(reloaded, {{L"SETTING", L"ExitType", 2},
                        {L"AGENT", L"NeedUpdate", 1},
                        {L"AGENT", L"Port1", 9600},
                        {L"AGENT", L"Port2", 9601},
                        {L"AGENT", L"Port3", 9602},
                        {L"LOCALSERVER", L"Port", 9200},
                        {L"UDP", L"Port1", 7001},
                        {L"UDP", L"Port2", 7002}});
}

TEST_F(QVConfigManagerTest, PairsAreExactAndTheLocalPortIsSetUnderAgent) {
  ASSERT_TRUE(config_.Load());
  // Only the settings window's pair sets the local server port.
  EXPECT_FALSE(config_.SetIntValue(L"LOCALSERVER", L"Port", 1234));
  EXPECT_EQ(9183, config_.GetIntValue(L"LOCALSERVER", L"Port"));
  EXPECT_TRUE(config_.SetIntValue(L"AGENT", L"Port", 1234));
  EXPECT_EQ(1234, config_.GetIntValue(L"LOCALSERVER", L"Port"));
  // The pair that sets the port is not one that can be read, so it gives the 0 of an unknown pair.
  EXPECT_EQ(0, config_.GetIntValue(L"AGENT", L"Port"));

  // Two sections hold a version; setting one must leave the other alone.
  EXPECT_TRUE(config_.SetStringValue(L"VERSION", L"CurVersion", L"9.9.9.9"));
  EXPECT_EQ(L"9.9.9.9", config_.GetStringValue(L"VERSION", L"CurVersion"));
  EXPECT_EQ(L"0.0.0.0", config_.GetStringValue(L"AGENT", L"Version"));

  // Case matters, and pairs of another kind are refused.
  EXPECT_FALSE(config_.GetBoolValue(L"setting", L"AutoUpdate"));
  EXPECT_EQ(0, config_.GetIntValue(L"SETTING", L"exittype"));
  EXPECT_EQ(L"", config_.GetStringValue(L"version", L"CurVersion"));
  EXPECT_FALSE(config_.SetStringValue(L"SETTING", L"ExitType", L"2"));
  EXPECT_FALSE(config_.SetIntValue(L"SETTING", L"AutoUpdate", 0));
  // The UDP ports and the DEVTOOLS switch can be read but have no setter, so they change only
  // through the file.
  EXPECT_FALSE(config_.SetIntValue(L"UDP", L"Port1", 1));
  EXPECT_FALSE(config_.SetBoolValue(L"DEVTOOLS", L"Enable", true));
  EXPECT_FALSE(config_.SetBoolValue(L"Setting", L"AutoUpdate", false));
  // The refused calls must also have left the values as they were; a setter that wrote first and
  // then answered false would show here.
  EXPECT_TRUE(config_.GetBoolValue(L"SETTING", L"AutoUpdate"));
  EXPECT_EQ(1, config_.GetIntValue(L"SETTING", L"ExitType"));
  EXPECT_EQ(9400, config_.GetIntValue(L"UDP", L"Port1"));
}

TEST_F(QVConfigManagerTest, AutoRunLivesInTheRunKey) {
  const std::wstring quoted = QuotedProgramPath();
  ASSERT_TRUE(config_.SetAutoRun(true));
  std::wstring value;
  ASSERT_TRUE(ReadRunValue(run_name_, &value));
  EXPECT_EQ(quoted, value);
  EXPECT_TRUE(config_.IsAutoRun());
  EXPECT_TRUE(config_.GetBoolValue(L"SETTING", L"AutoRun"));

  // Windows' own reader sees the same value.
  const std::string listed =
      RunAndCapture(L"reg.exe query \"HKCU\\" + std::wstring(kRunKey) + L"\" /v " + run_name_);
  // The tool's output is bytes and the path is wide, so the path is narrowed character by
  // character for the search.
  std::string quoted_ansi(quoted.begin(), quoted.end());
  EXPECT_NE(std::string::npos, listed.find(quoted_ansi)) << listed;

  // Compared without case; another program's path doesn't count.
  std::wstring upper = quoted;
  CharUpperBuffW(&upper[0], static_cast<DWORD>(upper.size()));
  WriteRunValue(run_name_, upper);
  EXPECT_TRUE(config_.IsAutoRun());
  // The same file name in another folder: the whole path decides, not the name at its end.
  WriteRunValue(run_name_, L"\"C:\\Other\\QVTeacher.exe\"");
  EXPECT_FALSE(config_.IsAutoRun());
  // Switching on replaces the foreign value instead of leaving it because one exists.
  ASSERT_TRUE(config_.SetAutoRun(true));
  ASSERT_TRUE(ReadRunValue(run_name_, &value));
  EXPECT_EQ(quoted, value);

  ASSERT_TRUE(config_.SetAutoRun(false));
  EXPECT_FALSE(ReadRunValue(run_name_, &value));
  EXPECT_FALSE(config_.IsAutoRun());
  // The value is already gone, and switching off a second time still succeeds.
  EXPECT_TRUE(config_.SetAutoRun(false));

  // Save applies the in-memory choice; Load reads it back.
  ASSERT_TRUE(config_.Load());
  EXPECT_TRUE(config_.SetBoolValue(L"SETTING", L"AutoRun", true));
  // The setter changed memory only, so the registry has no value until Save.
  EXPECT_FALSE(ReadRunValue(run_name_, &value));
  ASSERT_TRUE(config_.Save());
  EXPECT_TRUE(ReadRunValue(run_name_, &value));
  QVConfigManager reloaded;
  reloaded.SetRunValueNameForTesting(run_name_);
  ASSERT_TRUE(reloaded.Load());
  EXPECT_TRUE(reloaded.GetBoolValue(L"SETTING", L"AutoRun"));
}

TEST_F(QVConfigManagerTest, SwitchingOffWithoutARunKeySucceeds) {
  // A scratch key stands in for the user's hive, so the real Run key stays.
  const std::wstring scratch =
      L"Software\\QVConfigTest\\" + std::to_wstring(GetCurrentProcessId());
  HKEY root = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, scratch.c_str(), 0, nullptr, 0,
                                           KEY_ALL_ACCESS, nullptr, &root, nullptr));
  // From here on HKEY_CURRENT_USER means `root` in this process, so the class meets a user who has
  // no Run key.
  const LONG overridden = RegOverridePredefKey(HKEY_CURRENT_USER, root);
  if (overridden != ERROR_SUCCESS) {
    RegCloseKey(root);
    QV_WINE_SHORTFALL("RegOverridePredefKey failed (" << overridden << ")");
  }
  // Results are only collected while the override holds and are judged after it ends; an assertion
  // that left the test in between would keep the whole process on the scratch key.
  const bool off = config_.SetAutoRun(false);
  HKEY run = nullptr;
  // Opens without creating, so the question itself can't make the key it looks for.
  const LONG run_opened = RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_READ, &run);
  if (run) RegCloseKey(run);
  // Null brings the real key back. This must come before the delete below, whose path starts at
  // the real HKEY_CURRENT_USER.
  RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
  RegCloseKey(root);
  RegDeleteTreeW(HKEY_CURRENT_USER, scratch.c_str());

  EXPECT_TRUE(off);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, run_opened) << "switching off created the key";
}

TEST_F(QVConfigManagerTest, UnknownDataFolderReadsDefaultsAndWritesNowhere) {
  // With no data folder the config path is empty, so reading falls back to the defaults and Save
  // skips the file.
  QVPathUtils::SetAppDataForTesting(L"");
  // The current folder is where a relative name would have gone.
  qvtest::ScopedTempDir current;
  wchar_t saved[MAX_PATH] = {};
  GetCurrentDirectoryW(MAX_PATH, saved);
  ASSERT_TRUE(SetCurrentDirectoryW(current.Path().c_str()));

  ASSERT_TRUE(config_.Load());
  EXPECT_EQ(9183, config_.GetIntValue(L"LOCALSERVER", L"Port"));
  EXPECT_TRUE(config_.SetIntValue(L"AGENT", L"Port", 1234));
  // Still true, although no file could be written.
  EXPECT_TRUE(config_.Save());
  const DWORD relative = GetFileAttributesW(current.Join(L"config.cfg").c_str());
  // Goes back before `current` is destroyed, because Windows doesn't delete a folder that is a
  // process's current one.
  SetCurrentDirectoryW(saved);
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, relative);
}

}  // namespace
}  // namespace ZnLib
