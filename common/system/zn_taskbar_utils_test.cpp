/*
 * Tests taskbar progress before and after Init, and what the shell pin helpers refuse. The version
 * cases start a child program under a Windows version that Wine presents to it alone, and read its
 * four answers from the exit code. The other tests run in this process, on a window or a temporary
 * folder of their own.
 */
#include "common/system/zn_taskbar_utils.h"

#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "common/system/zn_shell_utils.h"
#include "testing/scoped_temp_dir.h"
#include "testing/test_env.h"

namespace {

using ZnLib::ZNShellUtils;
using ZnLib::ZNTaskbarUtils;

// Names both the file to start and its AppDefaults key; Wine matches the two by file name, so they
// must agree.
const wchar_t kChild[] = L"zn_taskbar_child.exe";

std::wstring ChildPath() {
  wchar_t path[MAX_PATH] = {0};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder = path;
  // Keeps everything up to and including the last backslash, so the child is expected beside the
  // test binary, whatever the current directory.
  return folder.substr(0, folder.rfind(L'\\') + 1) + kChild;
}

// The child's answers with Wine presenting `version` to it (empty: the
// prefix's own).
std::string ChildAnswers(const wchar_t* version) {
  const std::wstring key = std::wstring(L"Software\\Wine\\AppDefaults\\") + kChild;
  if (version != nullptr) {
    HKEY appKey = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &appKey, nullptr) !=
        ERROR_SUCCESS) {
      return "no AppDefaults key";
    }
    // The size is in bytes and includes the terminator: winxp takes (5 + 1) * 2 = 12.
    RegSetValueExW(appKey, L"Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(version),
                   static_cast<DWORD>((wcslen(version) + 1) * sizeof(wchar_t)));
    RegCloseKey(appKey);
  }
  std::wstring commandLine = L"\"" + ChildPath() + L"\"";
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION child = {};
  std::string answers = "did not start";
  // CreateProcessW may write into the command line, so it gets the string's own buffer and not a
  // constant.
  if (CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child)) {
    DWORD code = 0;
    answers = "did not end";
    if (WaitForSingleObject(child.hProcess, 200000) == WAIT_OBJECT_0 && GetExitCodeProcess(child.hProcess, &code)) {
      // Bits 3 down to 0 become four digits, highest first: exit code 7 reads 0 1 1 1.
      answers = std::to_string((code >> 3) & 1) + " " + std::to_string((code >> 2) & 1) + " " +
                std::to_string((code >> 1) & 1) + " " + std::to_string(code & 1);
    }
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
  }
  // Without this the next call with a null version would still run under the version set here.
  RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
  return answers;
}

TEST(ZNTaskbarUtilsTest, ProgressNeedsInitWhereSupportedAndAlwaysSucceedsWhereNot) {
  if (!qvtest::RunningUnderWine()) GTEST_SKIP() << "the per-program Windows version is Wine's";
  EXPECT_EQ("0 1 1 1", ChildAnswers(nullptr)) << "the prefix presents Windows 7";
  EXPECT_EQ("1 1 1 1", ChildAnswers(L"winxp64")) << "Windows XP x64 is 5.2";
  EXPECT_EQ("1 1 1 1", ChildAnswers(L"winxp"));
}

TEST(ZNTaskbarUtilsTest, ProgressCallsNeedInitAndThenSucceed) {
  QV_REQUIRE_DISPLAY();
  HWND window = CreateWindowW(L"STATIC", L"progress", WS_OVERLAPPEDWINDOW, 0, 0, 100, 50, nullptr, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(nullptr, window);
  {
    // The inner scope destroys the object before the COM check below.
    ZNTaskbarUtils taskbar;
    EXPECT_FALSE(taskbar.SetProgressState(window, TBPF_NORMAL));
    EXPECT_FALSE(taskbar.SetProgressValue(window, 1, 2));
    ASSERT_TRUE(taskbar.Init());
    EXPECT_TRUE(taskbar.SetProgressState(window, TBPF_NORMAL));
    EXPECT_TRUE(taskbar.SetProgressValue(window, 30, 100));
    EXPECT_TRUE(taskbar.SetProgressValue(window, 100, 100));
    EXPECT_TRUE(taskbar.Init()) << "a second Init replaces the interface";
    EXPECT_TRUE(taskbar.SetProgressState(window, TBPF_NOPROGRESS));
  }
  DestroyWindow(window);
  // The object left COM as it found it: this thread's own initialisation is
  // still the first.
  const HRESULT again = CoInitialize(nullptr);
  // S_OK means the thread had no initialisation left; a forgotten one would give S_FALSE.
  EXPECT_EQ(S_OK, again);
  if (SUCCEEDED(again)) CoUninitialize();
}

// The refusals of empty, missing and folder arguments are checked on every system. The last two
// checks run only where the shell has no text for the verb, so the test doesn't pin anything for
// real.
TEST(ZNTaskbarUtilsTest, PinAndUnpinRefuseWhatTheyCannotDo) {
  qvtest::ScopedTempDir dir;
  const std::wstring program = dir.Join(L"tool.exe");
  ASSERT_TRUE(qvtest::WriteFileBytes(program, "MZ"));
  EXPECT_FALSE(ZNShellUtils::PinToTaskBar(L"", L"tool.exe"));
  EXPECT_FALSE(ZNShellUtils::PinToTaskBar(dir.Path(), L""));
  EXPECT_FALSE(ZNShellUtils::UnPinFromTaskBar(L""));
  EXPECT_FALSE(ZNShellUtils::UnPinFromTaskBar(dir.Join(L"missing.exe")));
  EXPECT_FALSE(ZNShellUtils::UnPinFromTaskBar(dir.Path())) << "a folder is no program";

  HMODULE shell = GetModuleHandleW(L"shell32.dll");
  wchar_t verb[260] = {0};
  if (shell == nullptr) shell = LoadLibraryW(L"shell32.dll");
  if (LoadStringW(shell, 5386, verb, 260) > 0) {
    GTEST_SKIP() << "pinning for real would change this user's taskbar";
  }
  // Without the verb's text nothing can be matched, whatever the item.
  EXPECT_FALSE(ZNShellUtils::PinToTaskBar(dir.Path(), L"tool.exe"));
  // Wine registers no start-menu pin list: the request fails there.
  EXPECT_FALSE(ZNShellUtils::UnPinFromTaskBar(program));
}

}  // namespace
