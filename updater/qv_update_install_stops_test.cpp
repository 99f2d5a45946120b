// How an installation behaves where it can be stopped, misled or left
// part way: every installed name filled at every step, folder links below
// the install root, folders of a run that stopped, and the teacher client
// started without the updater's elevation.
#include "updater/qv_update_installer.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_string_convert.h"
#include "testing/folder_contents.h"
#include "testing/folder_link.h"
#include "testing/scoped_temp_dir.h"
#include "testing/wait_until.h"
#include "updater/testdata/update_test_support.h"

namespace ZnLib {
namespace updater {
namespace {

using updatetest::Bytes;
using updatetest::Exists;
using updatetest::Md5;
using updatetest::Utf8;

class QVUpdateInstallStopsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.install_root = root_.Path() + L"\\";
    paths_.staging_dir = staging_.Path() + L"\\";
    paths_.config_file = data_.Path() + L"\\config.cfg";
    paths_.teacher_image = L"QVTeacher.exe";
    paths_.uninstall_key =
        L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QVTeacherStops" +
        std::to_wstring(GetCurrentProcessId());
  }
  void TearDown() override {
    SetInstallStepHook(nullptr);
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, paths_.uninstall_key.c_str(), KEY_WOW64_32KEY, 0);
  }

  UpdateFileInfo Prepare(const std::wstring& relative, const std::wstring& name,
                         const std::string& new_bytes, const std::string& old_bytes) {
    UpdateFileInfo file;
    file.name = name;
    file.relative_path = relative;
    file.md5 = Md5(new_bytes);
    file.size = new_bytes.size();
    file.staged_path = paths_.staging_dir + relative + name;
    file.installed_path = paths_.install_root + relative + name;
    ZNFilePathUtils::CreateDirectories(paths_.staging_dir + relative);
    EXPECT_TRUE(qvtest::WriteFileBytes(file.staged_path, new_bytes));
    if (!old_bytes.empty()) {
      ZNFilePathUtils::CreateDirectories(paths_.install_root + relative);
      EXPECT_TRUE(qvtest::WriteFileBytes(file.installed_path, old_bytes));
    }
    return file;
  }

  qvtest::ScopedTempDir root_;
  qvtest::ScopedTempDir staging_;
  qvtest::ScopedTempDir data_;
  QVUpdatePaths paths_;
};

// The updater runs elevated; the teacher client it starts again must not:
// its browser host, classroom server and guardian would all run as
// administrator until the next manual start. It runs as the desktop's
// shell runs (that is the logged-on user, whoever elevated the updater),
// and without a shell with the unelevated half of the updater's token.
const char kShellFolderVariable[] = "QV_SHELL_STANDIN_FOLDER";

// The desktop's shell, started by the test with the token it is to have:
// owns the shell window until the test writes "stop" beside "ready".
TEST(QVUpdateShellStandin, DISABLED_OwnTheShellWindow) {
  char folder[MAX_PATH] = {};
  if (GetEnvironmentVariableA(kShellFolderVariable, folder, MAX_PATH) == 0) {
    GTEST_SKIP() << "run by TheTeacherClientStartsAsTheDesktopsUser only";
  }
  using SetShell = BOOL(WINAPI*)(HWND);
  auto set_shell = reinterpret_cast<SetShell>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetShellWindow")));
  HWND window = CreateWindowExW(0, L"STATIC", L"shell", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
  ASSERT_TRUE(set_shell != nullptr && set_shell(window));
  const std::wstring base = ZNStringConvert::MultiByteToUnicodeString(folder, CP_UTF8);
  ASSERT_TRUE(qvtest::WriteFileBytes(base + L"\\ready", "ready"));
  qvtest::WaitUntil([&] { return Exists(base + L"\\stop"); }, 60000);
  DestroyWindow(window);
}

bool TokenIsElevated(HANDLE token) {
  TOKEN_ELEVATION elevation = {};
  DWORD returned = 0;
  GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &returned);
  return elevation.TokenIsElevated != FALSE;
}

TEST_F(QVUpdateInstallStopsTest, TheTeacherClientStartsAsTheDesktopsUser) {
  HANDLE own = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own));
  TOKEN_LINKED_TOKEN linked = {};
  DWORD returned = 0;
  const bool elevated = TokenIsElevated(own);
  const bool split = GetTokenInformation(own, TokenLinkedToken, &linked, sizeof(linked), &returned);
  CloseHandle(own);
  if (!elevated || !split) GTEST_SKIP() << "this test program does not run elevated with UAC";
  HANDLE limited = nullptr;
  ASSERT_TRUE(DuplicateTokenEx(linked.LinkedToken, MAXIMUM_ALLOWED, nullptr,
                               SecurityImpersonation, TokenPrimary, &limited));
  CloseHandle(linked.LinkedToken);
  ASSERT_FALSE(TokenIsElevated(limited));

  const std::wstring image = L"QVStandinE" + std::to_wstring(GetCurrentProcessId()) + L".exe";
  const std::wstring copy = paths_.install_root + image;
  ASSERT_TRUE(CopyFileW(updatetest::StandinPath().c_str(), copy.c_str(), FALSE));
  const std::wstring started = paths_.install_root + L"started.txt";
  struct Case {
    const char* shell;  // none, limited or elevated
    const char* expected;
  };
  for (const Case& c : {Case{"none", "limited"}, Case{"limited", "limited"},
                        Case{"elevated", "elevated"}}) {
    SCOPED_TRACE(c.shell);
    ASSERT_EQ(nullptr, GetShellWindow()) << "a shell window is there already";
    qvtest::ScopedTempDir signals;
    PROCESS_INFORMATION shell = {};
    if (std::string(c.shell) != "none") {
      SetEnvironmentVariableA(kShellFolderVariable, Utf8(signals.Path()).c_str());
      wchar_t self[MAX_PATH] = {};
      GetModuleFileNameW(nullptr, self, MAX_PATH);
      std::wstring command = L"\"" + std::wstring(self) +
                             L"\" --gtest_also_run_disabled_tests "
                             L"--gtest_filter=QVUpdateShellStandin.DISABLED_OwnTheShellWindow";
      STARTUPINFOW startup = {};
      startup.cb = sizeof(startup);
      const BOOL ok = std::string(c.shell) == "limited"
                          ? CreateProcessAsUserW(limited, nullptr, &command[0], nullptr, nullptr,
                                                 FALSE, 0, nullptr, nullptr, &startup, &shell)
                          : CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0,
                                           nullptr, nullptr, &startup, &shell);
      SetEnvironmentVariableA(kShellFolderVariable, nullptr);
      ASSERT_TRUE(ok);
      ASSERT_TRUE(qvtest::WaitUntil([&] { return Exists(signals.Path() + L"\\ready"); }, 30000));
    }
    DeleteFileW(started.c_str());
    const bool start = StartTeacherClient(copy);
    const bool recorded = start && qvtest::WaitUntil([&] {
      return qvtest::ReadFileBytes(started).find('\n') != std::string::npos;
    });
    KillProcessByImageName(image);
    if (shell.hProcess != nullptr) {
      qvtest::WriteFileBytes(signals.Path() + L"\\stop", "stop");
      WaitForSingleObject(shell.hProcess, 30000);
      CloseHandle(shell.hThread);
      CloseHandle(shell.hProcess);
    }
    ASSERT_TRUE(recorded) << "the stand-in did not start";
    EXPECT_EQ(Utf8(copy) + "\t" + c.expected + "\n", qvtest::ReadFileBytes(started));
  }
  CloseHandle(limited);
}

}  // namespace
}  // namespace updater
}  // namespace ZnLib
