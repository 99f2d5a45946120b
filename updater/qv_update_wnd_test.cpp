/*
 * Drives the real update window against an HTTP peer and a temporary install, then checks the
 * files, the recorded version, the peer's request counts and the programs started. A test lays out
 * old files with Install, offers new ones with Serve and a list, and calls RunUpdate, which blocks
 * until the window is gone. Modal actions, the request manager and the thread's message queue
 * outlive a single test, so the fixture resets them around each one. The settings tests at the end
 * need neither window nor peer.
 */
#include "updater/qv_update_wnd.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>
#include <string>
#include <vector>

#include "platform/paneloom/ui_test_hooks.h"
#include "testing/scoped_temp_dir.h"
#include "testing/starts_threads.h"
#include "testing/wait_until.h"
#include "updater/qv_http_request_manager.h"
#include "updater/qv_update_app.h"
#include "updater/qv_update_message.h"
#include "updater/testdata/update_test_support.h"

namespace ZnLib {
namespace updater {
namespace {

using Paneloom::UITestHooks;
using updatetest::Bytes;
using updatetest::Exists;
using updatetest::ListXml;
using updatetest::Md5;
using updatetest::UpdatePeer;

// A temporary install with stand-ins of the teacher client and the guardian
// under image names of this test's own, a staging folder and a config file.
class QVUpdateWndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_DISPLAY();
    QVHttpClient::GlobalInit();
    ASSERT_NE(0, peer_.port()) << "the update_peer fixture is not running";
    UITestHooks::ClearModalActions();
    // Every address and count on the peer goes through this prefix, which keeps one test's
    // requests apart from another's.
    prefix_ = updatetest::UniquePrefix();
    // Programs are ended by image name, so the process id in the names keeps a real teacher client
    // or another test process from being hit.
    const std::wstring tag = std::to_wstring(GetCurrentProcessId());

    // The folders end in a separator because the window joins paths by plain concatenation.
    paths_.install_root = root_.Path() + L"\\";
    paths_.staging_dir = data_.Path() + L"\\UpdatePackage\\";
    paths_.config_file = data_.Path() + L"\\config.cfg";
    paths_.teacher_image = L"QVTeacherT" + tag + L".exe";
    paths_.guardian_image = L"QVProtectT" + tag + L".exe";
    paths_.teacher_exe = paths_.install_root + L"bin\\" + paths_.teacher_image;
    paths_.uninstall_key =
        L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QVTeacherWnd" + tag;
    CreateDirectoryW((paths_.install_root + L"bin").c_str(), nullptr);
    ASSERT_TRUE(CopyFileW(updatetest::StandinPath().c_str(), paths_.teacher_exe.c_str(), FALSE));
    // The guardian lies directly below the root and the teacher client in bin\, so each writes its
    // own started.txt and Starts can tell them apart.
    guardian_exe_ = paths_.install_root + paths_.guardian_image;
    ASSERT_TRUE(CopyFileW(updatetest::StandinPath().c_str(), guardian_exe_.c_str(), FALSE));
    // Set for every test, because the manager is shared and FailedStatisticsStillInstall points it
    // elsewhere.
    GetHttpRequestManager().SetStatisticsUrl(
        Url("/api2/pcClientVersionStatistics"));
  }
  void TearDown() override {
    // The update starts the teacher client again, so it may still be running here. It has to end
    // before the temporary folders, which are removed after TearDown, can go.
    KillProcessByImageName(paths_.teacher_image);
    KillProcessByImageName(paths_.guardian_image);
    // The result is ignored: tests that install nothing leave no key. The flag selects the 32-bit
    // view of the registry.
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, paths_.uninstall_key.c_str(), KEY_WOW64_32KEY, 0);
    UITestHooks::ClearModalActions();
    DrainQuit();
  }

  std::wstring Url(const std::string& path) {
    return peer_.WBase() + ZNStringConvert::MultiByteToUnicodeString(prefix_ + path, CP_UTF8);
  }
  std::wstring FilesFormat() { return Url("/files/%s/"); }
  void Serve(const std::string& relative, const std::string& bytes, int cuts = 0, int cut = 0) {
    ASSERT_TRUE(peer_.Put(prefix_ + "/files/1.7.0.2/" + relative, bytes, cuts, cut));
  }
  void Install(const std::wstring& relative, const std::string& bytes) {
    const std::wstring path = paths_.install_root + relative;
    // Makes one folder level at most. For "bin\Same.dll" that is bin\; for "a.dll" it is the root,
    // which exists already, and the failed call does not matter.
    CreateDirectoryW(path.substr(0, path.rfind(L'\\')).c_str(), nullptr);
    ASSERT_TRUE(qvtest::WriteFileBytes(path, bytes));
  }
  int Starts(const std::wstring& folder) {
    const std::string text = qvtest::ReadFileBytes(folder + L"started.txt");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  bool StartProgramsAndWait() {
    return updatetest::StartStandin(paths_.teacher_exe) &&
           updatetest::StartStandin(guardian_exe_) &&
           qvtest::WaitUntil([&] {
             return Starts(paths_.install_root + L"bin\\") == 1 &&
                    Starts(paths_.install_root) == 1;
           });
  }

  // Runs one update to the window's end.
  void RunUpdate(const std::wstring& list_url) {
    // The owner stays null and agent mode off; the version is the one Serve uses in its paths.
    QVUpdateSettings settings;
    settings.version = L"1.7.0.2";
    settings.url = list_url;
    auto* window = new QVUpdateWnd(settings, paths_);
    // Checked before ShowModal, since the pointer is no longer valid after it.
    ASSERT_NE(nullptr, window->GetHWND());
    window->ShowModal();  // deletes the window
    DrainQuit();
  }
  // The window posts WM_QUIT when it goes; the next modal loop must not
  // meet it.
  static void DrainQuit() {
    MSG msg;
    // The filter lets only WM_QUIT through and leaves other messages in the queue; the loop goes
    // on until none is left.
    while (PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    }
  }

  std::wstring Config(const wchar_t* section, const wchar_t* key) {
    wchar_t value[64] = {};
    // A missing file, section or key gives the empty default, which the tests read as nothing
    // recorded.
    GetPrivateProfileStringW(section, key, L"", value, 64, paths_.config_file.c_str());
    return value;
  }
  std::wstring DisplayVersion() { return updatetest::DisplayVersion(paths_.uninstall_key); }

  UpdatePeer peer_;
  std::string prefix_;
  qvtest::ScopedTempDir root_;
  qvtest::ScopedTempDir data_;
  QVUpdatePaths paths_;
  std::wstring guardian_exe_;
};

std::wstring LowerCase(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(towlower(c));
  return text;
}

QV_STARTS_THREADS("QVUpdateWndTest.InstallsChangedFilesAndRestartsTheTeacherClient",
                  "the update window's managers work on their worker threads");
// One list covers four cases: a changed library whose first download breaks off, an unchanged one,
// a new one in a folder that does not exist yet, and a file of no bytes.
TEST_F(QVUpdateWndTest, InstallsChangedFilesAndRestartsTheTeacherClient) {
  const std::string new_dll = Bytes(200000, 1);
  const std::string same_dll = Bytes(3000, 2);
  const std::string new_plugin = Bytes(4000, 3);
  Install(L"bin\\Common.dll", Bytes(150000, 4));
  Install(L"bin\\Same.dll", same_dll);
  Serve("bin/Common.dll", new_dll, /*cuts=*/1, /*cut=*/50000);
  Serve("plugins/score/score.dll", new_plugin);
  Serve("empty.txt", "");
  ASSERT_TRUE(peer_.Put(
      prefix_ + "/list",
      ListXml(FilesFormat(),
              {{L"Common.dll", L"bin/", Md5(new_dll), std::to_string(new_dll.size())},
               // Lists may carry lower-case digests: compared without regard to
               // case when choosing, after the download and when installing.
               {L"Same.dll", L"bin/", LowerCase(Md5(same_dll)), std::to_string(same_dll.size())},
               {L"score.dll", L"plugins/score/", LowerCase(Md5(new_plugin)), "4000"},
               // A file of no bytes has the empty message's digest.
               {L"empty.txt", L"", L"d41d8cd98f00b204e9800998ecf8427e", "0"}})));
  ASSERT_TRUE(StartProgramsAndWait());

  RunUpdate(Url("/list?client_type=1"));

  EXPECT_EQ(new_dll, qvtest::ReadFileBytes(paths_.install_root + L"bin\\Common.dll"));
  EXPECT_EQ(same_dll, qvtest::ReadFileBytes(paths_.install_root + L"bin\\Same.dll"));
  EXPECT_EQ(new_plugin,
            qvtest::ReadFileBytes(paths_.install_root + L"plugins\\score\\score.dll"));
  EXPECT_TRUE(Exists(paths_.install_root + L"empty.txt"));
  EXPECT_EQ("", qvtest::ReadFileBytes(paths_.install_root + L"empty.txt"));
  // Installing takes the file out of the staging folder; no copy stays behind.
  EXPECT_FALSE(Exists(paths_.staging_dir + L"bin\\Common.dll"));
  // The unchanged library was never asked for, although its digest is listed in lower case.
  EXPECT_EQ(0u, peer_.Count(prefix_ + "/files/1.7.0.2/bin/Same.dll", "GET"));
  // One answer broken off plus one complete answer makes two requests.
  EXPECT_EQ(2u, peer_.Count(prefix_ + "/files/1.7.0.2/bin/Common.dll", "GET"));
  EXPECT_EQ(1u, peer_.Count(prefix_ + "/api2/pcClientVersionStatistics", "POST"));
  EXPECT_EQ(L"1", Config(L"INTRODUCT", L"ENABLE"));
  EXPECT_EQ(L"1.7.0.2", DisplayVersion());
  // The guardian was ended and is left to the teacher client; the teacher
  // client was ended and started again.
  EXPECT_TRUE(DeleteFileW(guardian_exe_.c_str()));
  // The first start came from StartProgramsAndWait, the second from the window. It needs a wait
  // because the client writes its line in its own time.
  EXPECT_TRUE(qvtest::WaitUntil([&] { return Starts(paths_.install_root + L"bin\\") == 2; }));
}

QV_STARTS_THREADS("QVUpdateWndTest.NothingChangedStillRecordsAndRestarts",
                  "the update window's managers work on their worker threads");
// The only listed file matches, so the download queue stays empty. The run must still reach the
// end: statistics sent once, version recorded, teacher client restarted.
TEST_F(QVUpdateWndTest, NothingChangedStillRecordsAndRestarts) {
  const std::string same = Bytes(1000, 5);
  Install(L"bin\\Same.dll", same);
  ASSERT_TRUE(peer_.Put(prefix_ + "/list",
                        ListXml(FilesFormat(), {{L"Same.dll", L"bin/", Md5(same), "1000"}})));
  ASSERT_TRUE(StartProgramsAndWait());

  RunUpdate(Url("/list"));

  EXPECT_EQ(L"1.7.0.2", DisplayVersion());
  EXPECT_EQ(1u, peer_.Count(prefix_ + "/api2/pcClientVersionStatistics", "POST"));
  EXPECT_TRUE(qvtest::WaitUntil([&] { return Starts(paths_.install_root + L"bin\\") == 2; }));
}

QV_STARTS_THREADS("QVUpdateWndTest.FailedStatisticsStillInstall",
                  "the update window's managers work on their worker threads");
// A statistics request that cannot be delivered must lead to the installation all the same. No
// program runs beforehand, which also shows that having nothing to end does not stop the update.
TEST_F(QVUpdateWndTest, FailedStatisticsStillInstall) {
  const std::string fresh = Bytes(1000, 6);
  Serve("fresh.dll", fresh);
  ASSERT_TRUE(peer_.Put(prefix_ + "/list",
                        ListXml(FilesFormat(), {{L"fresh.dll", L"", Md5(fresh), "1000"}})));
  // Nothing is expected to listen on port 1, so the request fails. This overrides the address from
  // SetUp.
  GetHttpRequestManager().SetStatisticsUrl(L"http://127.0.0.1:1/api2/pcClientVersionStatistics");

  RunUpdate(Url("/list"));

  EXPECT_EQ(fresh, qvtest::ReadFileBytes(paths_.install_root + L"fresh.dll"));
  EXPECT_TRUE(qvtest::WaitUntil([&] { return Starts(paths_.install_root + L"bin\\") == 1; }));
}

QV_STARTS_THREADS("QVUpdateWndTest.FailuresShowTheBoxAndInstallNothing",
                  "the update window's managers work on their worker threads");
// Fails in three ways: no list at the address, an answer that is no update list, and a file whose
// download breaks off every time. Each must show the box and leave the old file, the config and
// the registry as they were.
TEST_F(QVUpdateWndTest, FailuresShowTheBoxAndInstallNothing) {
  const std::string old_bytes = Bytes(1000, 7);
  const std::string broken = Bytes(20000, 8);
  Install(L"a.dll", old_bytes);
  // Three broken answers use up the three tries that OnUpdateListReady allows for each file, so
  // the download fails for good.
  Serve("a.dll", broken, /*cuts=*/3, /*cut=*/100);
  ASSERT_TRUE(peer_.Put(prefix_ + "/list",
                        ListXml(FilesFormat(), {{L"a.dll", L"", Md5(broken), "20000"}})));
  ASSERT_TRUE(peer_.Put(prefix_ + "/garbage", "<html>maintenance</html>"));

  for (const std::string list : {"/missing", "/garbage", "/list"}) {
    SCOPED_TRACE(list);
    std::wstring box_text;
    UITestHooks::QueueModalAction([](HWND) {});  // the update window's own loop
    // Runs in the message box's loop. Control 104 holds the text and the click on 105 dismisses
    // the box; without it ShowModal would not return and the test would hang.
    UITestHooks::QueueModalAction([&](HWND box) {
      box_text = UITestHooks::ReadControl(box, 104).text;
      UITestHooks::Click(box, 105);
    });
    RunUpdate(Url(list));
    // Both actions were used up, which shows that two modal loops ran: the window's and the box's.
    EXPECT_EQ(0u, UITestHooks::PendingModalActions());
    EXPECT_EQ(L"软件升级失败！", box_text);
    EXPECT_EQ(old_bytes, qvtest::ReadFileBytes(paths_.install_root + L"a.dll"));
    EXPECT_EQ(L"", Config(L"INTRODUCT", L"ENABLE"));
    EXPECT_EQ(L"", DisplayVersion());
    // The failure path does not go through ApplyUpdate, so the teacher client is not started
    // either.
    EXPECT_EQ(0, Starts(paths_.install_root + L"bin\\"));
  }
  // Checked once after all three rounds: the statistics go out only when every file is staged,
  // which none of the rounds reaches.
  EXPECT_EQ(0u, peer_.Count(prefix_ + "/api2", "POST"));
}

QV_STARTS_THREADS("QVUpdateWndTest.ProgressOnlyMovesForwardAndAltF4Closes",
                  "the finished download sends the statistics on the request thread");
// With `start` false nothing is requested, and the test plays the worker threads' part by sending
// the messages itself.
TEST_F(QVUpdateWndTest, ProgressOnlyMovesForwardAndAltF4Closes) {
  QVUpdateSettings settings;
  settings.version = L"1.7.0.2";
  auto* window = new QVUpdateWnd(settings, paths_, /*start=*/false);
  // Kept in a variable because the window object is gone once ShowModal returns, while the handle
  // can still be tested with IsWindow.
  const HWND hwnd = window->GetHWND();
  ASSERT_NE(nullptr, hwnd);
  std::vector<int> seen;
  UITestHooks::QueueModalAction([&](HWND modal) {
    for (int percent : {40, 30, 55}) {
      // Sent and not posted, so the bar has its new value when the next line reads it.
      SendMessageW(modal, WM_QV_UPDATE_PROGRESS, percent, 0);
      seen.push_back(UITestHooks::ReadControl(modal, QVUpdateWnd::kProgressId).value);
    }
    // Closed after every file was staged, before anything was installed:
    // the old version stays named.
    SendMessageW(modal, WM_QV_UPDATE_DOWNLOAD_DONE, 0, 0);
    SendMessageW(modal, WM_SYSCOMMAND, SC_CLOSE, 0);
  });
  window->ShowModal();
  // The 30 after the 40 leaves the bar at 40; the 55 moves it on.
  EXPECT_EQ((std::vector<int>{40, 40, 55}), seen);
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_EQ(L"", DisplayVersion());
  EXPECT_EQ(L"", Config(L"INTRODUCT", L"ENABLE"));
}

// A second updater that finds the first one's event must show the first one's window and return
// false from Run without updating.
TEST_F(QVUpdateWndTest, ASecondUpdaterBringsTheFirstForward) {
  // The first updater: its event and its (hidden) window. Names of this
  // test's own, so that a real updater running meanwhile is not met.
  const std::wstring tag = std::to_wstring(GetCurrentProcessId());
  const std::wstring name = std::wstring(QVUpdateApp::kInstanceName) + tag;
  const std::wstring title = L"Artevia" + tag;
  // Held open until the end: the name disappears when the last handle to the event is closed, and
  // the second updater would then find no first one.
  HANDLE first = CreateEventW(nullptr, FALSE, FALSE, name.c_str());
  ASSERT_NE(nullptr, first);
  // STATIC is a class Windows provides, so none has to be registered. Without WS_VISIBLE the
  // window starts hidden, so if it is visible later, Run has shown it.
  HWND shown = CreateWindowExW(0, L"STATIC", title.c_str(), WS_POPUP, 0, 0, 50, 50, nullptr,
                               nullptr, GetModuleHandleW(nullptr), nullptr);
  ASSERT_FALSE(IsWindowVisible(shown));

  QVUpdateApp second(name, title);
  EXPECT_FALSE(second.Run(GetModuleHandleW(nullptr), L"QVUpdate.exe -url=http://127.0.0.1:1/x",
                          paths_));
  EXPECT_TRUE(IsWindowVisible(shown));
  DestroyWindow(shown);
  CloseHandle(first);
}

// Covers a plain command line, agent mode, and one with switches missing or unreadable.
TEST(QVUpdateSettingsTest, ReadsTheTeacherClientsCommandLineAndAgentMode) {
  const QVUpdateSettings plain = QVUpdateSettings::FromCommandLine(
      L"\"C:\\Q\\bin\\QVUpdate.exe\" -version=1.7.0.2 -url=http://api.artevia.com/api2/x?a=1 "
      L"-pid=4242 -hwnd=132456 -bUseAgent=0");
  EXPECT_EQ(L"1.7.0.2", plain.version);
  EXPECT_EQ(L"http://api.artevia.com/api2/x?a=1", plain.url);
  EXPECT_EQ(4242, plain.pid);
  EXPECT_EQ(reinterpret_cast<HWND>(static_cast<LONG_PTR>(132456)), plain.owner);
  EXPECT_EQ(0, plain.use_agent);
  // Without agent mode a file address passes through unchanged.
  EXPECT_EQ(L"http://cdn.artevia.com/f/a.dll", plain.DownloadUrl(L"http://cdn.artevia.com/f/a.dll"));

  const QVUpdateSettings agent = QVUpdateSettings::FromCommandLine(
      L"QVUpdate.exe -version=1.7.0.2 -url=http://api.Artevia.COM/api2/x?a=1 -bUseAgent=1 "
      L"-agentIp=192.168.1.5 -reqPort=8081 -downloadPort=8080 -uploadPort=8082");
  // The agent's address and download port replace scheme and host, while path and query stay. The
  // mixed-case host shows that it is matched without regard to case.
  EXPECT_EQ(L"192.168.1.5:8080/api2/x?a=1", agent.url);
  EXPECT_EQ(L"192.168.1.5:8080/f/a.dll", agent.DownloadUrl(L"http://cdn.artevia.com/f/a.dll"));
  // A host given as this plain IP address is not rewritten, even in agent mode.
  EXPECT_EQ(L"http://10.0.0.1/f/a.dll", agent.DownloadUrl(L"http://10.0.0.1/f/a.dll"));

  const QVUpdateSettings empty = QVUpdateSettings::FromCommandLine(L"QVUpdate.exe -hwnd=abc");
  // "abc" is no number and reads as 0, which becomes a null window handle.
  EXPECT_EQ(nullptr, empty.owner);
  EXPECT_EQ(L"", empty.url);
  EXPECT_EQ(L"", empty.version);
}

TEST(QVUpdateSettingsTest, EnvironmentVariableStringIsEmptyWhenUnset) {
  SetEnvironmentVariableW(L"QV_UPDATE_TEST_VAR", L"a;b;c");
  EXPECT_EQ(L"a;b;c", GetEnvironmentVariableString(L"QV_UPDATE_TEST_VAR"));
  // A null value removes the variable, so this checks an unset variable and not one set to an
  // empty text.
  SetEnvironmentVariableW(L"QV_UPDATE_TEST_VAR", nullptr);
  EXPECT_EQ(L"", GetEnvironmentVariableString(L"QV_UPDATE_TEST_VAR"));
}

}  // namespace
}  // namespace updater
}  // namespace ZnLib
