// The guardian's start-up with a core of the test's own whose start-up the
// test holds open, and a real crashing client (qv_crash_child) on a pipe
// name of the test's own.
#include "guardian/qv_guardian_startup.h"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/scoped_temp_dir.h"
#include "testing/starts_threads.h"
#include "testing/test_env.h"
#include "testing/wait_until.h"

namespace ZnLib {
namespace {

// The core stand-in: its start-up runs until the test lets it end; each
// report records whether the start-up had ended by then.
struct HeldCore {
  HANDLE release = nullptr;
  std::atomic<bool> start_entered{false};
  std::atomic<bool> start_ended{false};
  std::mutex mutex;
  std::vector<std::wstring> reports;
  std::vector<bool> reported_after_start;

  size_t ReportCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return reports.size();
  }
};

HeldCore* g_core = nullptr;

int HeldStart() {
  g_core->start_entered = true;
  WaitForSingleObject(g_core->release, INFINITE);
  g_core->start_ended = true;
  return 0;
}

void RecordReport(const wchar_t* dump_path) {
  std::lock_guard<std::mutex> lock(g_core->mutex);
  g_core->reports.push_back(dump_path);
  g_core->reported_after_start.push_back(g_core->start_ended);
}

const QVGuardianBinding::Entries* BindHeldCore() {
  static QVGuardianBinding::Entries entries = {&HeldStart, &RecordReport};
  return &entries;
}

std::wstring ChildPath() { return qvtest::BuildDir() + L"\\tests\\qv_crash_child.exe"; }

// Runs qv_crash_child in its crash mode to its end: its exit code (0 when
// it was told of a dump and found its own crash in it) and the dump path
// the pipe told it.
DWORD RunCrashingChild(const std::wstring& pipe, const qvtest::ScopedTempDir& dir,
                       std::wstring* reported_path, const wchar_t* mode = L"crash") {
  const std::wstring result_file = dir.Join(L"child.txt");
  std::wstring command = L"\"" + ChildPath() + L"\" \"" + pipe + L"\" " + mode + L" \"" +
                         result_file + L"\"";
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    ADD_FAILURE() << "qv_crash_child did not start: " << GetLastError();
    return ~0u;
  }
  DWORD code = ~0u;
  if (WaitForSingleObject(process.hProcess, 270000) == WAIT_OBJECT_0) {
    GetExitCodeProcess(process.hProcess, &code);
  } else {
    ADD_FAILURE() << "qv_crash_child did not end";
    TerminateProcess(process.hProcess, 1);
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  const std::string bytes = qvtest::ReadFileBytes(result_file);
  reported_path->assign(reinterpret_cast<const wchar_t*>(bytes.data()),
                        bytes.size() / sizeof(wchar_t));
  return code;
}

QV_STARTS_THREADS("QVGuardianStartupTest.ACrashDuringStartUpIsDumpedAndReportedOnceTheCoreStarted",
                  "the start-up runs on a thread of the test; the crash server serves on its own");
TEST(QVGuardianStartupTest, ACrashDuringStartUpIsDumpedAndReportedOnceTheCoreStarted) {
  HeldCore core;
  core.release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(nullptr, core.release);
  g_core = &core;
  qvtest::ScopedTempDir dumps;
  qvtest::ScopedTempDir work;
  const std::wstring pipe =
      L"\\\\.\\pipe\\QVGuardianStartupTest-" + std::to_wstring(GetCurrentProcessId());
  {
    QVGuardianStartup startup(pipe, &BindHeldCore, ChildPath());
    std::thread main_thread([&] { startup.Run(dumps.Path() + L"\\"); });
    // Whatever fails below, the start-up ends and its thread is joined.
    struct Release {
      HANDLE event;
      std::thread* thread;
      ~Release() {
        SetEvent(event);
        thread->join();
      }
    } release{core.release, &main_thread};

    // The pipe is served before the core starts.
    ASSERT_TRUE(qvtest::WaitUntil([&] { return core.start_entered.load(); }, 60000));

    // The crashed client gets its dump while the start-up is held.
    std::wstring dump;
    EXPECT_EQ(0u, RunCrashingChild(pipe, work, &dump)) << "the crash was not dumped";
    EXPECT_EQ(0, dump.compare(0, dumps.Path().size(), dumps.Path())) << "not in the dump folder";

    // Its report waits for the core instead of running it half started.
    ASSERT_TRUE(qvtest::WaitUntil(
        [&] { return startup.WaitingReportsForTesting() == 1 || core.ReportCount() > 0; },
        60000))
        << "the dump was neither reported nor waiting";
    EXPECT_EQ(0u, core.ReportCount()) << "the report ran the core during its start-up";
    EXPECT_FALSE(core.start_ended.load());
    // Nothing of the report holds the crash server meanwhile: the client's
    // connection ends and its slot is free for the next crash.
    EXPECT_TRUE(qvtest::WaitUntil([&] { return startup.ServingClientsForTesting() == 0; }, 30000))
        << "a report waiting for the core holds the crash server's connection";

    // Once the start-up ends, the dump is reported, once.
    SetEvent(core.release);
    ASSERT_TRUE(qvtest::WaitUntil([&] { return core.ReportCount() == 1; }, 60000))
        << "the waiting report was lost";
    std::lock_guard<std::mutex> lock(core.mutex);
    EXPECT_EQ(dump, core.reports[0]);
    EXPECT_TRUE(core.reported_after_start[0]);
    EXPECT_EQ(0u, startup.WaitingReportsForTesting());
  }
  EXPECT_EQ(1u, core.ReportCount());
  g_core = nullptr;
  CloseHandle(core.release);
}

// The shortcut's upkeep is held instead (the shell call that never returns):
// the start-up itself has ended, so a crash meanwhile is reported at once.
int QuickStart() {
  g_core->start_entered = true;
  g_core->start_ended = true;
  return 0;
}

std::atomic<bool> g_upkeep_entered{false};

int HeldUpkeep() {
  g_upkeep_entered = true;
  WaitForSingleObject(g_core->release, INFINITE);
  return 0;
}

const QVGuardianBinding::Entries* BindHeldUpkeep() {
  static QVGuardianBinding::Entries entries = {&QuickStart, &RecordReport, &HeldUpkeep};
  return &entries;
}

QV_STARTS_THREADS("QVGuardianStartupTest.AHeldShortcutUpkeepDelaysNoReport",
                  "the start-up runs on a thread of the test; the crash server serves on its own");
TEST(QVGuardianStartupTest, AHeldShortcutUpkeepDelaysNoReport) {
  HeldCore core;
  core.release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(nullptr, core.release);
  g_core = &core;
  g_upkeep_entered = false;
  qvtest::ScopedTempDir dumps;
  qvtest::ScopedTempDir work;
  const std::wstring pipe =
      L"\\\\.\\pipe\\QVGuardianStartupUpkeepTest-" + std::to_wstring(GetCurrentProcessId());
  {
    QVGuardianStartup startup(pipe, &BindHeldUpkeep, ChildPath());
    std::thread main_thread([&] { startup.Run(dumps.Path() + L"\\"); });
    struct Release {
      HANDLE event;
      std::thread* thread;
      ~Release() {
        SetEvent(event);
        thread->join();
      }
    } release{core.release, &main_thread};

    ASSERT_TRUE(qvtest::WaitUntil([&] { return g_upkeep_entered.load(); }, 60000));
    std::wstring dump;
    EXPECT_EQ(0u, RunCrashingChild(pipe, work, &dump)) << "the crash was not dumped";
    EXPECT_TRUE(qvtest::WaitUntil([&] { return core.ReportCount() == 1; }, 60000))
        << "the report waits for the shortcut's upkeep ("
        << startup.WaitingReportsForTesting() << " waiting)";
  }
  g_core = nullptr;
  CloseHandle(core.release);
}

const QVGuardianBinding::Entries* BindQuickCore() {
  static QVGuardianBinding::Entries entries = {&QuickStart, &RecordReport, nullptr};
  return &entries;
}

QV_STARTS_THREADS("QVGuardianStartupTest.OnlyTheTeacherClientIsReportedOncePerProcess",
                  "the crash server serves on threads of its own");
// The sender reports a teacher client's crash, however its path is spelt:
// another program's requests start none, and one process that asks again
// starts no second one.
TEST(QVGuardianStartupTest, OnlyTheTeacherClientIsReportedOncePerProcess) {
  struct Case {
    const char* what;
    std::wstring reported_client;
    const wchar_t* mode;
    size_t reports;
  } cases[] = {
      {"the teacher client asking twice", ChildPath(), L"ask2", 1},
      {"another program", qvtest::BuildDir() + L"\\tests\\QVTeacher.exe", L"ask", 0},
      // The program file under another spelling is still the teacher client.
      {"the teacher client named with \\\\?\\", L"\\\\?\\" + ChildPath(), L"ask", 1},
  };
  for (const Case& c : cases) {
    HeldCore core;
    g_core = &core;
    qvtest::ScopedTempDir dumps;
    qvtest::ScopedTempDir work;
    const std::wstring pipe =
        L"\\\\.\\pipe\\QVGuardianStartupReportTest-" + std::to_wstring(GetCurrentProcessId());
    {
      QVGuardianStartup startup(pipe, &BindQuickCore, c.reported_client);
      startup.Run(dumps.Path() + L"\\");
      std::wstring dump;
      EXPECT_EQ(0u, RunCrashingChild(pipe, work, &dump, c.mode)) << c.what << ": no dump";
    }  // the server's threads are joined: every report has run
    EXPECT_EQ(c.reports, core.ReportCount()) << c.what;
    g_core = nullptr;
  }
}

}  // namespace
}  // namespace ZnLib
