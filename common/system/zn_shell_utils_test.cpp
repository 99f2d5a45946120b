/*
 * Checks the shell helpers against the running system: expected values come from Windows' own
 * calls, the registry, and real windows and processes. A probe program beside the test executable
 * stands in for the browser and for other programs, and hands back its arguments through a file
 * named in an environment variable. Tests that change a registry value hold it in an object that
 * puts the old value back when the scope ends. They write below HKEY_LOCAL_MACHINE and
 * HKEY_CLASSES_ROOT, so they need the rights for that and should not run beside another copy of
 * themselves.
 */
#include "common/system/zn_shell_utils.h"

#include <windows.h>

#include <shellapi.h>
#include <shlobj.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/scoped_temp_dir.h"
#include "testing/test_env.h"
#include "testing/wait_until.h"

namespace {

using ZnLib::ZNShellUtils;

// Cuts the executable's path after its last backslash: C:\t\tests.exe gives
// C:\t\zn_system_probe.exe. The probe must therefore lie in the same folder as the tests.
std::wstring ProbePath() {
  wchar_t path[MAX_PATH] = {0};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder = path;
  return folder.substr(0, folder.rfind(L'\\') + 1) + L"zn_system_probe.exe";
}

// Asks the shell directly for the folder, as the reference the helpers are compared with. A
// failure becomes an empty string.
std::wstring Shell(int csidl) {
  wchar_t path[MAX_PATH] = {0};
  if (FAILED(SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path))) return L"";
  return path;
}

TEST(ZNShellUtilsTest, SpecialFolders) {
  const std::wstring appData = ZNShellUtils::GetCUAppDataDirectory();
  ASSERT_FALSE(appData.empty());
  // The Quick Launch checks below append a part that starts with a backslash, so the folder must
  // not end in one.
  EXPECT_NE(L'\\', appData.back());
  EXPECT_EQ(Shell(CSIDL_APPDATA), appData);
  EXPECT_EQ(Shell(CSIDL_DESKTOPDIRECTORY), ZNShellUtils::GetCUDesktopDirectory());
  EXPECT_EQ(Shell(CSIDL_COMMON_DESKTOPDIRECTORY), ZNShellUtils::GetAUDesktopDirectory());
  EXPECT_EQ(Shell(CSIDL_PROGRAMS), ZNShellUtils::GetCUStartProgramsDirectory());
  EXPECT_EQ(appData + L"\\Microsoft\\Internet Explorer\\Quick Launch",
            ZNShellUtils::GetCUQuickLaunchDirectory());
  EXPECT_EQ(Shell(CSIDL_COMMON_APPDATA) + L"\\Microsoft\\Internet Explorer\\Quick Launch",
            ZNShellUtils::GetAUQuickLaunchDirectory());
  // The folder above the local application data (C:\Users\u\AppData\Local
  // gives C:\Users\u\AppData).
  const std::wstring local = Shell(CSIDL_LOCAL_APPDATA);
  EXPECT_EQ(local.substr(0, local.rfind(L'\\')), ZNShellUtils::GetCULocalSettingsDirectory());
  EXPECT_EQ(L"", ZNShellUtils::GetSpecialFolderPath(0x7F));
}

TEST(ZNShellUtilsTest, IndexOfString) {
  // The capital B stands before two equal small ones, so a search that ignored case would answer 1
  // for "b" and one that took the last match would answer 3.
  const std::vector<std::wstring> list = {L"a", L"B", L"b", L"b"};
  EXPECT_EQ(0, ZnLib::IndexOfString(list, L"a"));
  EXPECT_EQ(2, ZnLib::IndexOfString(list, L"b"));  // first match, case counts
  EXPECT_EQ(1, ZnLib::IndexOfString(list, L"B"));
  EXPECT_EQ(-1, ZnLib::IndexOfString(list, L"A"));
  // A trailing blank is part of the text and is not trimmed before comparing.
  EXPECT_EQ(-1, ZnLib::IndexOfString(list, L"b "));
  EXPECT_EQ(-1, ZnLib::IndexOfString({}, L""));
}

TEST(ZNShellUtilsTest, CreateIconFolderWritesSettingsOnce) {
  qvtest::ScopedTempDir dir;
  // Neither "new" nor "icons" exists yet, so the call has to create both levels.
  const std::wstring folder = dir.Join(L"new\\icons");
  const std::wstring settings = folder + L"\\desktop.ini";
  ASSERT_TRUE(ZNShellUtils::CreateIconFolder(folder, L"C:\\app\\qv.ico"));
  wchar_t value[MAX_PATH] = {0};
  GetPrivateProfileStringW(L".ShellClassInfo", L"IconFile", L"", value, MAX_PATH, settings.c_str());
  EXPECT_STREQ(L"C:\\app\\qv.ico", value);
  EXPECT_TRUE(GetFileAttributesW(settings.c_str()) & FILE_ATTRIBUTE_HIDDEN);
  // Explorer honours desktop.ini only in a folder marked system or read-only, so the icon depends
  // on this attribute.
  EXPECT_TRUE(GetFileAttributesW(folder.c_str()) & FILE_ATTRIBUTE_SYSTEM);

  // The same icon (in any case) again leaves the settings file alone.
  WritePrivateProfileStringW(L".ShellClassInfo", L"IconIndex", L"7", settings.c_str());
  // Takes the system attribute away, so the last check on the folder can show that the second call
  // sets it again even when it leaves the settings alone.
  SetFileAttributesW(folder.c_str(), FILE_ATTRIBUTE_DIRECTORY);
  ASSERT_TRUE(ZNShellUtils::CreateIconFolder(folder, L"c:\\APP\\qv.ico"));
  GetPrivateProfileStringW(L".ShellClassInfo", L"IconIndex", L"", value, MAX_PATH,
                           settings.c_str());
  // The 7 was planted behind the helper's back; it survives only if the second call did not
  // rewrite the settings.
  EXPECT_STREQ(L"7", value);
  EXPECT_TRUE(GetFileAttributesW(folder.c_str()) & FILE_ATTRIBUTE_SYSTEM);
  // Plain attributes again before the temporary folder object is destroyed at the end of the
  // scope.
  SetFileAttributesW(settings.c_str(), FILE_ATTRIBUTE_NORMAL);
  SetFileAttributesW(folder.c_str(), FILE_ATTRIBUTE_DIRECTORY);
}

// Reads and restores one registry value around a test.
class SavedRegValue {
 public:
  // Queries twice, first for the size and then for the bytes. If the key or the value can't be
  // read, existed_ stays false and the destructor deletes the value instead of restoring it. A
  // null name means the key's default value.
  SavedRegValue(HKEY root, const wchar_t* path, const wchar_t* name)
      : root_(root), path_(path), name_(name ? name : L"") {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    DWORD size = 0;
    if (RegQueryValueExW(key, Name(), nullptr, &type_, nullptr, &size) == ERROR_SUCCESS) {
      data_.resize(size);
      existed_ =
          RegQueryValueExW(key, Name(), nullptr, &type_, data_.data(), &size) == ERROR_SUCCESS;
    }
    RegCloseKey(key);
  }
  // Writes back the saved type and raw bytes, so a REG_EXPAND_SZ stays one. A value that did not
  // exist is deleted, but a key created on the way remains.
  ~SavedRegValue() {
    HKEY key = nullptr;
    if (RegCreateKeyExW(root_, path_.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
      return;
    }
    if (existed_) {
      RegSetValueExW(key, Name(), 0, type_, data_.data(), static_cast<DWORD>(data_.size()));
    } else {
      RegDeleteValueW(key, Name());
    }
    RegCloseKey(key);
  }
  // A copy would restore the value a second time, possibly over a later change.
  SavedRegValue(const SavedRegValue&) = delete;
  SavedRegValue& operator=(const SavedRegValue&) = delete;

  // The registry counts bytes and expects the closing NUL among them: "ab" is stored as (2 + 1) *
  // 2 = 6 bytes.
  bool SetText(const std::wstring& text) {
    return Set(REG_SZ, text.c_str(), (text.size() + 1) * 2);
  }
  bool SetDword(DWORD value) { return Set(REG_DWORD, &value, sizeof(value)); }
  bool Delete() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root_, path_.c_str(), 0, KEY_WRITE, &key) != ERROR_SUCCESS) return true;
    RegDeleteValueW(key, Name());
    RegCloseKey(key);
    return true;
  }

 private:
  // Turns the empty name back into the null pointer that selects the default value.
  const wchar_t* Name() const { return name_.empty() ? nullptr : name_.c_str(); }
  // Creates the key when it is missing, so a test can set a value on a machine that never had it.
  bool Set(DWORD type, const void* data, size_t size) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(root_, path_.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
      return false;
    }
    const LONG result = RegSetValueExW(key, Name(), 0, type, static_cast<const BYTE*>(data),
                                       static_cast<DWORD>(size));
    RegCloseKey(key);
    return result == ERROR_SUCCESS;
  }

  HKEY root_;
  std::wstring path_;
  std::wstring name_;
  // Set only after both queries succeeded; it chooses between restoring and deleting.
  bool existed_ = false;
  DWORD type_ = 0;
  std::vector<BYTE> data_;
};

// Returns 0xFFFFFFFF when the value is missing or is not a REG_DWORD. A stored 0xFFFFFFFF looks
// the same, so tests should not expect that number.
DWORD ReadDword(HKEY root, const wchar_t* path, const wchar_t* name) {
  DWORD value = 0;
  DWORD size = sizeof(value);
  if (RegGetValueW(root, path, name, RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS) {
    return 0xFFFFFFFF;
  }
  return value;
}

TEST(ZNShellUtilsTest, SetIEEmulation) {
  const wchar_t kKey[] =
      L"SOFTWARE\\Microsoft\\Internet Explorer\\Main\\FeatureControl\\FEATURE_BROWSER_EMULATION";
  // The process id keeps the name apart from real programs and from other test runs.
  const std::wstring exe = L"qv_test_" + std::to_wstring(GetCurrentProcessId()) + L".exe";
  SavedRegValue saved(HKEY_LOCAL_MACHINE, kKey, exe.c_str());
  // The first call below must find no value, even if an earlier run left one.
  ASSERT_TRUE(saved.Delete());
  // A program without a value gets 9999 whatever was asked; the next call
  // sets the asked value.
  ZNShellUtils::SetIEEmulation(exe, 11001);
  EXPECT_EQ(9999u, ReadDword(HKEY_LOCAL_MACHINE, kKey, exe.c_str()));
  ZNShellUtils::SetIEEmulation(exe, 11001);
  EXPECT_EQ(11001u, ReadDword(HKEY_LOCAL_MACHINE, kKey, exe.c_str()));
}

TEST(ZNShellUtilsTest, UacFollowsEnableLua) {
  // The low byte of the low word is the major Windows version; Vista is 6.
  if (LOBYTE(LOWORD(GetVersion())) < 6) GTEST_SKIP() << "no UAC before Vista";
  const wchar_t kKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
  // A failed ASSERT returns from the test body, which still runs this destructor, so the machine's
  // setting comes back on that path too.
  SavedRegValue saved(HKEY_LOCAL_MACHINE, kKey, L"EnableLUA");
  ASSERT_TRUE(saved.SetDword(0));
  EXPECT_FALSE(ZNShellUtils::IsUACOpend());
  ASSERT_TRUE(saved.SetDword(1));
  EXPECT_TRUE(ZNShellUtils::IsUACOpend());
  ASSERT_TRUE(saved.Delete());
  EXPECT_TRUE(ZNShellUtils::IsUACOpend());  // missing counts as on
}

// The probe stands in for the browser and writes down the arguments it got.
class FakeBrowser : public ::testing::Test {
 protected:
  // The browser's command line is the default value of this key, hence the null name. A fixture is
  // built anew for each test, so the old command is saved before SetUp changes it and restored
  // after TearDown.
  FakeBrowser() : command_(HKEY_CLASSES_ROOT, L"http\\shell\\open\\command", nullptr) {}
  void SetUp() override {
    // Registers a line such as "C:\t\zn_system_probe.exe" "%1", with the quotes, so a path or
    // address with blanks stays one argument.
    ASSERT_TRUE(command_.SetText(L"\"" + ProbePath() + L"\" \"%1\""));
    out_ = dir_.Join(L"args.txt");
    // A started process inherits this environment, which is how the probe learns where to write.
    SetEnvironmentVariableW(L"QV_PROBE_ARGS_OUT", out_.c_str());
  }
  void TearDown() override { SetEnvironmentVariableW(L"QV_PROBE_ARGS_OUT", nullptr); }

  // Waits until the probe has written something and returns it, or returns an empty string when
  // the time runs out. The file is deleted after reading, so the next call can't take old output
  // for new.
  std::string WaitForArguments(int ms) {
    if (!qvtest::WaitUntil([this] { return !qvtest::ReadFileBytes(out_).empty(); }, ms)) return "";
    // The file counts as ready at its first byte; the pause gives the probe time to write the
    // rest.
    Sleep(100);
    std::string text = qvtest::ReadFileBytes(out_);
    DeleteFileW(out_.c_str());
    return text;
  }

  SavedRegValue command_;
  qvtest::ScopedTempDir dir_;
  std::wstring out_;
};

// One test: the registered command is shared by everything that runs.
TEST_F(FakeBrowser, DefaultBrowserPathAndOpenUrl) {
  // Never let an address reach the host's own browser.
  ASSERT_EQ(0, _wcsicmp(ProbePath().c_str(), ZNShellUtils::GetSystemDefaultBrowerPath().c_str()));
  // The first address has a blank and text that looks like an option, and must still arrive as one
  // argument. The second ends in a backslash, which right before a closing quote would escape that
  // quote under the usual Windows argument rules. The probe ends each argument with a line feed.
  const struct {
    const wchar_t* url;
    const char* received;
  } cases[] = {
      {L"http://127.0.0.1:9/a b --user-data-dir=x", "http://127.0.0.1:9/a b --user-data-dir=x\n"},
      {L"http://127.0.0.1:9/path\\", "http://127.0.0.1:9/path\\\n"},
  };
  for (const auto& c : cases) {
    ZNShellUtils::OpenUrl(c.url);
    EXPECT_EQ(c.received, WaitForArguments(10000));
  }
  // A double quote could end the argument early: nothing is started.
  ZNShellUtils::OpenUrl(L"http://127.0.0.1:9/\" --evil");
  // Here running out of time is the pass, so this step takes the full 1.5 seconds.
  EXPECT_EQ("", WaitForArguments(1500));

  ASSERT_TRUE(command_.SetText(ProbePath() + L" %1"));  // unquoted: up to the first blank
  // Holds only while the probe's own path has no blank, because an unquoted command is cut at the
  // first one.
  EXPECT_EQ(0, _wcsicmp(ProbePath().c_str(), ZNShellUtils::GetSystemDefaultBrowerPath().c_str()));
  // A registered browser that is gone falls back to Internet Explorer when
  // that is installed.
  ASSERT_TRUE(command_.SetText(L"\"C:\\no\\such\\browser.exe\" \"%1\""));
  const std::wstring ie = Shell(CSIDL_PROGRAM_FILES) + L"\\Internet Explorer\\IEXPLORE.EXE";
  // The expected result follows the machine: Internet Explorer's path where the file exists, an
  // empty string elsewhere.
  const bool hasIe = GetFileAttributesW(ie.c_str()) != INVALID_FILE_ATTRIBUTES;
  EXPECT_EQ(hasIe ? ie : L"", ZNShellUtils::GetSystemDefaultBrowerPath());
}

TEST(ZNShellUtilsTest, WinShellExecuteEx) {
  qvtest::ScopedTempDir dir;
  const std::wstring out = dir.Join(L"args.txt");
  SetEnvironmentVariableW(L"QV_PROBE_ARGS_OUT", out.c_str());
  void* process = nullptr;
  unsigned long error = 0;
  ASSERT_TRUE(ZNShellUtils::WinShellExecuteEx(L"open", ProbePath().c_str(), L"one \"two three\"",
                                              nullptr, &process, &error, 0, nullptr, SW_HIDE));
  // The process handle belongs to the caller, who waits on it and closes it.
  ASSERT_NE(nullptr, process);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process, 10000));
  CloseHandle(process);
  // Two lines for two arguments: the quotes keep "two three" together and are gone when the probe
  // sees it.
  EXPECT_EQ("one\ntwo three\n", qvtest::ReadFileBytes(out));
  SetEnvironmentVariableW(L"QV_PROBE_ARGS_OUT", nullptr);

  // A non-null start value shows that a failed call resets the handle rather than leaving it
  // alone.
  process = reinterpret_cast<void*>(1);
  EXPECT_FALSE(ZNShellUtils::WinShellExecuteEx(L"open", L"C:\\no\\such\\program.exe", nullptr,
                                               nullptr, &process, &error, SEE_MASK_FLAG_NO_UI,
                                               nullptr, SW_HIDE));
  EXPECT_EQ(nullptr, process);
  EXPECT_NE(0u, error);
}

// DefWindowProcW destroys a window on WM_CLOSE, which is what lets the test's own window close
// when asked.
LRESULT CALLBACK PlainProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcW(window, message, wParam, lParam);
}

TEST(ZNShellUtilsWindowTest, KillProcessByHwnd) {
  QV_REQUIRE_DISPLAY();
  // No window at all counts as success, unlike the destroyed window further down.
  EXPECT_TRUE(ZNShellUtils::KillProcessByHwnd(nullptr, false, 0, 0, 0));

  // A window of this thread that answers WM_CLOSE: closed, nothing ended.
  WNDCLASSW cls = {};
  cls.lpfnWndProc = PlainProc;
  cls.hInstance = GetModuleHandleW(nullptr);
  cls.lpszClassName = L"QvKillTest";
  RegisterClassW(&cls);
  HWND own = CreateWindowW(cls.lpszClassName, L"own", WS_OVERLAPPEDWINDOW, 0, 0, 50, 50, nullptr,
                           nullptr, cls.hInstance, nullptr);
  ASSERT_NE(nullptr, own);
  EXPECT_TRUE(ZNShellUtils::KillProcessByHwnd(own, true, 1000, 0, 0));
  EXPECT_FALSE(IsWindow(own));
  // A window that is gone has no process: a failure, not a success.
  EXPECT_FALSE(ZNShellUtils::KillProcessByHwnd(own, false, 0, 0, 0));

  // Another program's window: its process is terminated.
  const std::wstring title = L"qv-probe-" + std::to_wstring(GetCurrentProcessId());
  // Not const, because CreateProcessW may write into the command line buffer.
  std::wstring commandLine = L"\"" + ProbePath() + L"\" window " + title;
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION child = {};
  ASSERT_TRUE(CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &startup, &child));
  HWND window = nullptr;
  // CreateProcessW returns before the child has made its window, so the title is polled for. The
  // process id in the title keeps another run's probe from being picked.
  EXPECT_TRUE(qvtest::WaitUntil([&] {
    window = FindWindowW(L"QvSystemProbeWindow", title.c_str());
    return window != nullptr;
  }));
  // A plain condition instead of an ASSERT: leaving the test here would skip the cleanup below and
  // leave the child running.
  if (window != nullptr) {
    EXPECT_TRUE(ZNShellUtils::KillProcessByHwnd(window, false, 0, 0, 0));
  }
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(child.hProcess, 10000));
  // Ends the child if the wait above timed out; for a process that has already ended it changes
  // nothing.
  TerminateProcess(child.hProcess, 1);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
}

}  // namespace

namespace {

TEST(ZNShellUtilsWindowTest, OpenFileDialogHookCentresAndHidesTheControl) {
  QV_REQUIRE_DISPLAY();
  WNDCLASSW cls = {};
  cls.lpfnWndProc = PlainProc;
  cls.hInstance = GetModuleHandleW(nullptr);
  cls.lpszClassName = L"QvOfnHookTest";
  RegisterClassW(&cls);
  // A stand-in dialog with control 1040 and the hook's child window.
  HWND dialog = CreateWindowW(cls.lpszClassName, L"dialog", WS_OVERLAPPED | WS_VISIBLE, 0, 0, 300,
                              200, nullptr, nullptr, cls.hInstance, nullptr);
  ASSERT_NE(nullptr, dialog);
  // For a child window the menu parameter carries the control id; 0x410 is 1040.
  HWND control = CreateWindowW(L"STATIC", L"x", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, dialog,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(0x410)),
                               cls.hInstance, nullptr);
  // The hook gets this child, yet the window it moves and the control it hides are reached through
  // the parent dialog.
  HWND hook = CreateWindowW(cls.lpszClassName, L"", WS_CHILD, 0, 0, 10, 10, dialog, nullptr,
                            cls.hInstance, nullptr);
  ASSERT_NE(nullptr, control);
  ASSERT_NE(nullptr, hook);

  // A message other than WM_INITDIALOG must leave the control visible, which is checked before the
  // real one is sent.
  EXPECT_EQ(0u, ZNShellUtils::OFNCenterWindow(hook, WM_SIZE, 0, 0));
  EXPECT_TRUE(IsWindowVisible(control));
  EXPECT_EQ(0u, ZNShellUtils::OFNCenterWindow(hook, WM_INITDIALOG, 0, 0));
  EXPECT_FALSE(IsWindowVisible(control));
  RECT area = {};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
  RECT r = {};
  GetWindowRect(dialog, &r);
  // The dialog is 300 wide, so its left edge lies 150 left of the work area's centre: for an area
  // from 0 to 1920 that is 960 - 150 = 810.
  EXPECT_EQ((area.left + area.right) / 2 - 150, r.left);
  // Destroys the control and the hook window too, as they are its children.
  DestroyWindow(dialog);
}

}  // namespace
