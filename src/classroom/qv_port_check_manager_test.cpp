#include "src/classroom/qv_port_check_manager.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "common/system/zn_tcp_udp_detect.h"
#include "platform/paneloom/ui_test_hooks.h"
#include "src/classroom/testdata/standin_process.h"
#include "src/client/qv_config_manager.h"
#include "src/client/qv_messagebox.h"
#include "testing/scoped_temp_dir.h"
#include "testing/starts_threads.h"
#include "testing/test_env.h"
#include "testing/wait_until.h"

namespace ZnLib {
namespace {

using Paneloom::UITestHooks;

void SetPorts(int local, int port1, int port2, int port3) {
  QVConfigManager& config = QVConfigManager::Instance();
  config.SetIntValue(L"AGENT", L"Port", local);  // read back as LOCALSERVER/Port
  config.SetIntValue(L"AGENT", L"Port1", port1);
  config.SetIntValue(L"AGENT", L"Port2", port2);
  config.SetIntValue(L"AGENT", L"Port3", port3);
}

// Rows given to the port check: port -> owner process id.
std::vector<std::pair<int, DWORD>> g_rows;
int g_reads = 0;  // of the given table

bool GivenRows(std::vector<ZNTcpUdpDetect::ZNTcpInfo>& rows) {
  ++g_reads;
  for (const auto& given : g_rows) {
    ZNTcpUdpDetect::ZNTcpInfo row;
    row.localAddress = L"127.0.0.1";
    row.localPort = given.first;
    row.state = given.second == 0 ? L"TIME_WAIT" : L"LISTENING";
    row.ownerPid = given.second;
    rows.push_back(row);
  }
  return true;
}

// A plain top-level window of the test to own the box.
class OwnerWindow {
 public:
  OwnerWindow() {
    window_ = CreateWindowExW(0, L"STATIC", L"QVTeacher", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100,
                              100, 640, 480, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  }
  ~OwnerWindow() { DestroyWindow(window_); }
  OwnerWindow(const OwnerWindow&) = delete;
  OwnerWindow& operator=(const OwnerWindow&) = delete;
  HWND get() const { return window_; }

 private:
  HWND window_;
};

class QVPortCheckManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QVPathUtils::SetAppDataForTesting(temp_.Join(L"appdata"));
    QVConfigManager::Instance().Load();
    UITestHooks::ClearModalActions();
  }
  void TearDown() override {
    ZNTcpUdpDetect::SetTableSourcesForTesting(nullptr, nullptr);
    g_rows.clear();
    UITestHooks::ClearModalActions();
    for (DWORD pid : standins_) qvtest::KillPid(pid);
    QVPathUtils::ClearAppDataForTesting();
  }

  // Runs a copy of the stand-in under `name`; its process id.
  DWORD RunStandinAs(const std::wstring& name) {
    const std::wstring exe = temp_.Join(L"bin\\" + name);
    if (!qvtest::CopyStandin(exe)) return 0;
    HANDLE process = qvtest::StartProcess(exe, L"");
    if (process == nullptr) return 0;
    const DWORD pid = GetProcessId(process);
    CloseHandle(process);
    standins_.push_back(pid);
    return pid;
  }

  qvtest::ScopedTempDir temp_;
  std::vector<DWORD> standins_;
};

TEST_F(QVPortCheckManagerTest, PortsOfOtherProgramsAreListedInOrder) {
  const DWORD teacher = RunStandinAs(L"qvteacher.EXE");  // the client itself, other case
  const DWORD other = RunStandinAs(L"Other.exe");
  ASSERT_NE(0u, teacher);
  ASSERT_NE(0u, other);
  ASSERT_TRUE(qvtest::WaitUntil([] { return !qvtest::PidsNamed(L"Other.exe").empty(); }));
  ZNTcpUdpDetect::SetTableSourcesForTesting(&GivenRows, nullptr);
  const DWORD self = GetCurrentProcessId();

  struct Case {
    const char* what;
    std::vector<std::pair<int, DWORD>> rows;
    const wchar_t* taken;
  } cases[] = {
      {"nothing held", {}, L""},
      {"the local server port by the client, the agent ports by others",
       {{9183, teacher}, {9500, self}, {9501, other}, {9502, self}}, L"9500,9501,9502"},
      {"the local server port and Port2 by others",
       {{9503, self}, {9183, other}, {9501, self}}, L"9183,9501"},
      {"the client's name counts only for the local server port",
       {{9500, teacher}}, L"9500"},
      {"an owner that has ended", {{9501, 0x7FFFFFF0}}, L"9501"},
  };
  SetPorts(9183, 9500, 9501, 9502);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_rows = c.rows;
    g_reads = 0;
    EXPECT_EQ(c.taken, QVPortCheckManager::CollectTakenPorts());
    // A read takes seconds on a busy machine, and the client's exit waits
    // for the check.
    EXPECT_EQ(1, g_reads) << "the table was read once per port";
  }
}

TEST_F(QVPortCheckManagerTest, WaitingConnectionsOfTheSystemAreNotListed) {
  ZNTcpUdpDetect::SetTableSourcesForTesting(&GivenRows, nullptr);
  SetPorts(9183, 9500, 9501, 9502);
  g_rows = {{9501, 0}};
  ZNTcpUdpDetect detect;
  std::wstring owner;
  ASSERT_TRUE(detect.CheckTcpPortState(9501, owner));
  if (owner.empty() && qvtest::RunningUnderWine()) {
    GTEST_SKIP() << "Wine: the process snapshot has no entry for process id 0";
  }
  ASSERT_FALSE(owner.empty()) << "process id 0 has no name in the process snapshot";
  EXPECT_EQ(L"", QVPortCheckManager::CollectTakenPorts());
}

QV_STARTS_THREADS("QVPortCheckManagerTest.HeldPortsAreShownInABoxOwnedByTheMainWindow",
                  "the port check runs on a worker thread");
// The table is given, so ports that parallel tests hold on this machine can't
// join the list.
TEST_F(QVPortCheckManagerTest, HeldPortsAreShownInABoxOwnedByTheMainWindow) {
  QV_REQUIRE_DISPLAY();
  ZNTcpUdpDetect::SetTableSourcesForTesting(&GivenRows, nullptr);
  const DWORD self = GetCurrentProcessId();
  g_rows = {{9183, self}, {9501, self}};
  SetPorts(9183, 9500, 9501, 9502);

  OwnerWindow main_window;
  struct Seen {
    HWND owner = nullptr;
    std::wstring title;
    std::wstring text;
    bool cancel_visible = true;
  };
  Seen seen;
  UITestHooks::QueueModalAction([&seen](HWND box) {
    seen.owner = GetWindow(box, GW_OWNER);
    seen.title = UITestHooks::ReadControl(box, QVMessagebox::kTitleId).text;
    seen.text = UITestHooks::ReadControl(box, QVMessagebox::kTextId).text;
    seen.cancel_visible = UITestHooks::ReadControl(box, QVMessagebox::kCancelId).visible;
    UITestHooks::Click(box, QVMessagebox::kOkId);
  });

  QVPortCheckManager check;
  ASSERT_TRUE(check.Start(1, main_window.get()));
  EXPECT_FALSE(check.Start(1, main_window.get())) << "the check runs once";
  // The box is owned across threads: the owner's thread keeps pumping.
  const DWORD deadline = GetTickCount() + 120000;  // the process snapshot is slow under Wine
  while (UITestHooks::PendingModalActions() != 0 && GetTickCount() < deadline) {
    UITestHooks::PumpMessages(20);
  }
  check.Release();

  EXPECT_EQ(main_window.get(), seen.owner);
  EXPECT_EQ(L"提示", seen.title);
  EXPECT_EQ(L"9183,9501端口被占用，可能无法正常考试！", seen.text);
  EXPECT_FALSE(seen.cancel_visible);
}

QV_STARTS_THREADS("QVPortCheckManagerTest.NoBoxWhenEveryPortIsFree",
                  "the port check runs on a worker thread");
TEST_F(QVPortCheckManagerTest, NoBoxWhenEveryPortIsFree) {
  ZNTcpUdpDetect::SetTableSourcesForTesting(&GivenRows, nullptr);
  g_rows = {{9999, GetCurrentProcessId()}};  // a port the check does not ask for
  SetPorts(9183, 9500, 9501, 9502);
  UITestHooks::QueueModalClick(QVMessagebox::kOkId);
  QVPortCheckManager check;
  ASSERT_TRUE(check.Start(1, nullptr));
  check.Release();
  EXPECT_EQ(1u, UITestHooks::PendingModalActions()) << "a box was shown";
}

QV_STARTS_THREADS("QVPortCheckManagerTest.ReleaseClosesABoxNobodyAnswered",
                  "the port check runs on a worker thread");
// Release closes the box whether or not its owner is a window of the thread
// that releases, which must go on delivering what the closing box sends the
// owner. The table is given: under Wine the machine's real table takes half a
// minute to read while many connections wait to close, and cannot be read at
// all while they come and go fast, and then no port reads as taken.
TEST_F(QVPortCheckManagerTest, ReleaseClosesABoxNobodyAnswered) {
  QV_REQUIRE_DISPLAY();
  ZNTcpUdpDetect::SetTableSourcesForTesting(&GivenRows, nullptr);
  g_rows = {{9183, GetCurrentProcessId()}};
  SetPorts(9183, -1, -1, -1);
  for (const bool owned : {false, true}) {
    SCOPED_TRACE(owned ? "owned by a window of this thread" : "no owner");
    OwnerWindow main_window;
    std::atomic<bool> shown{false};
    UITestHooks::QueueModalAction([&shown](HWND) { shown = true; });
    QVPortCheckManager check;
    ASSERT_TRUE(check.Start(1, owned ? main_window.get() : nullptr));
    const DWORD deadline = GetTickCount() + 120000;
    while (!shown && GetTickCount() < deadline) UITestHooks::PumpMessages(20);
    ASSERT_TRUE(shown);
    check.Release();  // returns only once the check thread has ended
    EXPECT_TRUE(IsWindowEnabled(main_window.get())) << "the owner is given back";
  }
}

}  // namespace
}  // namespace ZnLib
