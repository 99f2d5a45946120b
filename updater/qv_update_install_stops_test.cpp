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
#include "src/client/qv_pending_install.h"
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

// What every installed name must hold whenever the installation could be
// stopped: its old bytes or its new ones, never nothing.
struct WatchedName {
  std::wstring path;
  std::string old_bytes;
  std::string new_bytes;
};
std::vector<WatchedName>* g_watched = nullptr;
std::vector<std::string>* g_gaps = nullptr;

bool CheckNamesAtStep(int step) {
  for (const WatchedName& name : *g_watched) {
    const std::string now = qvtest::ReadFileBytes(name.path);
    if (!Exists(name.path)) {
      g_gaps->push_back(Utf8(name.path) + " is missing before step " + std::to_string(step));
    } else if (now != name.old_bytes && now != name.new_bytes) {
      g_gaps->push_back(Utf8(name.path) + " holds other bytes before step " +
                        std::to_string(step));
    }
  }
  return true;
}

// A stop between "file -> file.old" and "file.new -> file" left no
// Common.dll, so no program of the installation could load again. Each
// name is checked before every change the installation makes: while it
// installs, and while it undoes because the last file cannot go in.
TEST_F(QVUpdateInstallStopsTest, EveryInstalledNameHoldsTheOldOrTheNewFileAtEveryStep) {
  for (const bool undone : {false, true}) {
    SCOPED_TRACE(undone ? "undone" : "installed");
    std::vector<UpdateFileInfo> files = {
        Prepare(L"bin\\", L"Common.dll", Bytes(3000, 40), Bytes(2000, 41)),
        Prepare(L"bin\\", L"QVUpdate.exe", Bytes(3000, 42), Bytes(2000, 43)),
        Prepare(L"bin\\", L"QVTeacher.exe", Bytes(3000, 44), Bytes(2000, 45)),
    };
    std::vector<WatchedName> watched;
    for (const UpdateFileInfo& file : files) {
      watched.push_back({file.installed_path, qvtest::ReadFileBytes(file.installed_path),
                         qvtest::ReadFileBytes(file.staged_path)});
    }
    HANDLE busy = INVALID_HANDLE_VALUE;
    if (undone) {
      // The teacher client goes in last; held open, it cannot be replaced.
      busy = CreateFileW(files[2].installed_path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(INVALID_HANDLE_VALUE, busy);
    }
    std::vector<std::string> gaps;
    g_watched = &watched;
    g_gaps = &gaps;
    SetInstallStepHook(&CheckNamesAtStep);
    const bool installed = InstallUpdate(paths_, L"1.7.0.2", files);
    SetInstallStepHook(nullptr);
    if (busy != INVALID_HANDLE_VALUE) CloseHandle(busy);
    EXPECT_EQ(!undone, installed);
    EXPECT_TRUE(gaps.empty()) << gaps.size() << " gaps, the first: " << gaps.front();
    for (const WatchedName& name : watched) {
      EXPECT_EQ(undone ? name.old_bytes : name.new_bytes, qvtest::ReadFileBytes(name.path));
    }
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, paths_.uninstall_key.c_str(), KEY_WOW64_32KEY, 0);
  }
}

// The runner (the updater's copy of itself that installs and settles) lives
// in the install root under the journal's name: a list that would put a
// file there would have the installation change the program that runs it.
TEST_F(QVUpdateInstallStopsTest, AListNamingTheRunnersFolderIsRefused) {
  const std::wstring runner = QVPendingInstall::RunnerDir(paths_.install_root);
  const std::string old_runner = Bytes(500, 80);
  ASSERT_TRUE(CreateDirectoryW(runner.substr(0, runner.size() - 1).c_str(), nullptr));
  ASSERT_TRUE(qvtest::WriteFileBytes(runner + L"Common.dll", old_runner));
  const std::vector<UpdateFileInfo> files = {
      Prepare(L"", L"a.dll", Bytes(700, 81), Bytes(600, 82)),
      Prepare(QVPendingInstall::kRunnerFolderName + std::wstring(L"\\"), L"Common.dll",
              Bytes(700, 83), ""),
  };
  EXPECT_FALSE(InstallUpdate(paths_, L"1.7.0.2", files));
  EXPECT_EQ(old_runner, qvtest::ReadFileBytes(runner + L"Common.dll"));
  EXPECT_EQ(Bytes(600, 82), qvtest::ReadFileBytes(files[0].installed_path));
}

// A folder below the install root that is a link (a junction, a symbolic
// link) leads the elevated updater elsewhere: a list entry or a journal
// entry through it must neither write nor delete beyond it.
TEST_F(QVUpdateInstallStopsTest, NothingIsInstalledOrSettledThroughAFolderLink) {
  qvtest::ScopedTempDir outside;
  const std::wstring link = paths_.install_root + L"plugins";
  QV_CREATE_FOLDER_LINK_OR_SKIP(link, outside.Path());
  auto lay_outside = [&] {
    EXPECT_TRUE(qvtest::WriteFileBytes(outside.Path() + L"\\x.dll", "theirs"));
    EXPECT_TRUE(qvtest::WriteFileBytes(outside.Path() + L"\\x.dll.new", "their .new"));
    EXPECT_TRUE(qvtest::WriteFileBytes(outside.Path() + L"\\x.dll.old", "their .old"));
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, paths_.uninstall_key.c_str(), KEY_WOW64_32KEY, 0);
    return qvtest::FolderContents(outside.Path());
  };
  auto outside_before = lay_outside();

  // The list: a file below the link, its folder spelt with either
  // separator the system takes.
  for (const wchar_t* separator : {L"\\", L"/"}) {
    SCOPED_TRACE(Utf8(separator));
    outside_before = lay_outside();
    std::vector<UpdateFileInfo> files = {Prepare(L"", L"a.dll", Bytes(700, 51), Bytes(600, 52))};
    UpdateFileInfo through;
    through.name = L"x.dll";
    through.relative_path = std::wstring(L"plugins") + separator;
    through.md5 = Md5(Bytes(800, 53));
    through.staged_path = paths_.staging_dir + L"plugins\\x.dll";
    through.installed_path = link + separator + L"x.dll";
    ZNFilePathUtils::CreateDirectories(paths_.staging_dir + L"plugins");
    ASSERT_TRUE(qvtest::WriteFileBytes(through.staged_path, Bytes(800, 53)));
    files.push_back(through);
    EXPECT_FALSE(InstallUpdate(paths_, L"1.7.0.2", files));
    EXPECT_EQ(L"",
              qvtest::FirstDifference(outside_before, qvtest::FolderContents(outside.Path())))
        << "the installation wrote through the link";
    EXPECT_EQ(Md5(Bytes(600, 52)), Md5(qvtest::ReadFileBytes(files[0].installed_path)));
    EXPECT_EQ(L"", updatetest::DisplayVersion(paths_.uninstall_key));
  }

  // A journal left by a run that stopped, naming a file below the link:
  // neither finished (renames, deletes) nor undone (deletes) through it,
  // and kept.
  for (const char* state : {"committing", "preparing"}) {
    SCOPED_TRACE(state);
    outside_before = lay_outside();
    const std::wstring journal = paths_.install_root + L"QVUpdate.journal";
    ASSERT_TRUE(qvtest::WriteFileBytes(
        journal, std::string("QVUpdate install 1\n") + state + "\n1.7.0.2\n" +
                     Utf8(Md5("their .new")) + "\t1\tplugins\\x.dll\nend\n"));
    EXPECT_FALSE(FinishPendingInstall(paths_));
    EXPECT_EQ(L"",
              qvtest::FirstDifference(outside_before, qvtest::FolderContents(outside.Path())))
        << "the journal was settled through the link";
    EXPECT_EQ(L"", updatetest::DisplayVersion(paths_.uninstall_key));
    EXPECT_TRUE(Exists(journal));
    DeleteFileW(journal.c_str());
  }
  EXPECT_TRUE(qvtest::RemoveFolderLink(link));
}

// Stopped after it made a folder for a new file, a run leaves a journal;
// its undo at the next start takes that folder away again (the undo of a
// run that failed on its own always did).
struct StopHere {};
std::wstring* g_stop_when_exists = nullptr;
bool StopOnceItExists(int) {
  if (Exists(*g_stop_when_exists)) throw StopHere();
  return true;
}

TEST_F(QVUpdateInstallStopsTest, FoldersOfARunThatStoppedGoWithItsUndo) {
  ASSERT_TRUE(CreateDirectoryW((paths_.install_root + L"res").c_str(), nullptr));
  std::vector<UpdateFileInfo> files = {
      Prepare(L"", L"a.dll", Bytes(700, 60), Bytes(600, 61)),
      Prepare(L"res\\skin\\new\\", L"x.png", Bytes(900, 62), ""),
  };
  const auto before = qvtest::FolderContents(root_.Path());
  std::wstring made = paths_.install_root + L"res\\skin\\new";
  g_stop_when_exists = &made;
  SetInstallStepHook(&StopOnceItExists);
  bool stopped = false;
  try {
    InstallUpdate(paths_, L"1.7.0.2", files);
  } catch (const StopHere&) {
    stopped = true;
  }
  SetInstallStepHook(nullptr);
  ASSERT_TRUE(stopped) << "the run never made " << Utf8(made);

  EXPECT_FALSE(FinishPendingInstall(paths_));  // undone: nothing was committed
  EXPECT_EQ(L"", qvtest::FirstDifference(before, qvtest::FolderContents(root_.Path())));
  EXPECT_TRUE(ZNFilePathUtils::IsDirectory(paths_.install_root + L"res"));
}

// A journal is read back only up to a bound; one written longer would be
// taken at the next start for a stranger's and removed without its undo,
// leaving the stopped run's copies (and a half-installed bin\ once
// committing). Its folder lines grow with the square of a path's depth, so
// a list well within the reply bound (700 entries of 190 characters, each
// below a folder chain of its own) would write a journal past that bound.
// Such a list is refused before anything changes, or else settled whole.
TEST_F(QVUpdateInstallStopsTest, AJournalTooLongToReadBackIsNeverWritten) {
  std::vector<UpdateFileInfo> files = {Prepare(L"", L"a.dll", Bytes(700, 70), Bytes(600, 71))};
  std::wstring chain;
  for (int depth = 0; depth < 60; ++depth) chain += L"aa\\";
  for (int k = 0; k < 700; ++k) {
    UpdateFileInfo deep;
    deep.name = L"f.dll";
    deep.relative_path = L"d" + std::to_wstring(k) + L"\\" + chain;
    deep.md5 = Md5("deep");
    deep.staged_path = paths_.staging_dir + deep.relative_path + deep.name;
    deep.installed_path = paths_.install_root + deep.relative_path + deep.name;
    ASSERT_LT(deep.relative_path.size() + deep.name.size(), 200u);
    files.push_back(deep);
  }
  const auto before = qvtest::FolderContents(root_.Path());
  std::wstring stop_at = files[0].installed_path + L".new";
  g_stop_when_exists = &stop_at;
  SetInstallStepHook(&StopOnceItExists);
  try {
    EXPECT_FALSE(InstallUpdate(paths_, L"1.7.0.3", files));
  } catch (const StopHere&) {
  }
  SetInstallStepHook(nullptr);
  FinishPendingInstall(paths_);
  EXPECT_EQ(L"", qvtest::FirstDifference(before, qvtest::FolderContents(root_.Path())))
      << "a run stopped with a journal too long to read back was not undone";
  EXPECT_EQ(Md5(Bytes(600, 71)), Md5(qvtest::ReadFileBytes(files[0].installed_path)));
}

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
