#include "src/classroom/qv_guardian_watch.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/classroom/testdata/standin_process.h"
#include "src/client/qv_path_utils.h"
#include "testing/scoped_temp_dir.h"
#include "testing/starts_threads.h"
#include "testing/wait_until.h"

namespace ZnLib {
namespace {

std::wstring OwnImageName() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  const wchar_t* slash = wcsrchr(path, L'\\');
  return slash ? slash + 1 : path;
}

// 100 ns units.
unsigned long long Now() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

unsigned long long CreationTime(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return 0;
  FILETIME created, exited, kernel, user;
  const BOOL ok = GetProcessTimes(process, &created, &exited, &kernel, &user);
  CloseHandle(process);
  if (!ok) return 0;
  return (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

DWORD OwnSession() {
  DWORD session = 0;
  EXPECT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
  return session;
}

// Each session has its guardian (one instance and one crash pipe per
// session): a guardian running in another session serves none of this
// session's crashes and must not keep the watch from starting one.
TEST(QVGuardianWatchTest, ProcessesAreFoundByImageNameInAnyCaseInTheirSessionOnly) {
  std::wstring upper = OwnImageName();
  for (wchar_t& c : upper) c = towupper(c);
  const DWORD session = OwnSession();
  EXPECT_TRUE(FindProcessByName(upper, session));
  EXPECT_FALSE(FindProcessByName(L"qv-no-such-program.exe", session));
  EXPECT_FALSE(FindProcessByName(OwnImageName(), session + 1)) << "a process of another session counted";

  QVGuardianWatch watch;
  EXPECT_EQ(QVPathUtils::GetGuardianExePath(), watch.GuardianPath());
  EXPECT_EQ(L"QVTeacherProtect.exe", watch.GuardianPath().substr(
                                         watch.GuardianPath().rfind(L'\\') + 1));
}

QV_STARTS_THREADS("QVGuardianWatchTest.AMissingGuardianIsStartedAgainWithinASecond",
                  "the watch looks for the guardian on a thread of its own");
// The stand-in guardian lives in a temporary install tree under a name no
// other test uses, so guardians of other tests neither satisfy the watch nor
// get started by it.
TEST(QVGuardianWatchTest, AMissingGuardianIsStartedAgainWithinASecond) {
  qvtest::ScopedTempDir install;
  const std::wstring name = L"qv_guardian_standin_" + std::to_wstring(GetCurrentProcessId()) +
                            L".exe";
  const std::wstring exe = install.Join(name);
  ASSERT_TRUE(qvtest::CopyStandin(exe));

  QVGuardianWatch watch;
  watch.SetGuardianPathForTesting(exe);
  ASSERT_TRUE(watch.Start());
  EXPECT_FALSE(watch.Start()) << "one watch at a time";

  DWORD first = 0;
  ASSERT_TRUE(qvtest::WaitUntil([&] {
    const std::vector<DWORD> pids = qvtest::PidsNamed(name);
    if (pids.size() == 1) first = pids[0];
    return pids.size() == 1;
  }, 5000));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return !qvtest::StandinArgs(exe, first).empty(); }));
  EXPECT_EQ(L"\"" + exe + L"\"", qvtest::StandinArgs(exe, first));
  Sleep(1500);
  EXPECT_EQ(1u, qvtest::PidsNamed(name).size()) << "a running guardian is left alone";

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::vector<DWORD> before = qvtest::PidsNamed(name);
    ASSERT_EQ(1u, before.size());
    // The clock is read before the kill: a watch quick enough to start the
    // next guardian before KillPid returns must not look late.
    const unsigned long long killed_at = Now();
    qvtest::KillPid(before[0]);
    DWORD next = 0;
    ASSERT_TRUE(qvtest::WaitUntil([&] {
      const std::vector<DWORD> pids = qvtest::PidsNamed(name);
      if (pids.size() == 1 && pids[0] != before[0]) next = pids[0];
      return next != 0;
    }, 5000));
    const unsigned long long seen_at = Now();
    // Timed to the new process's creation: the watch's second, plus what a
    // loaded machine under Wine takes to walk the process list and create a
    // process (up to about a second more when every test runs at once). A
    // creation time outside the kill and the sighting (Wine once gave one
    // thousands of years ahead) is no time: the sighting bounds it instead.
    unsigned long long created = CreationTime(next);
    ASSERT_NE(0u, created);
    if (created < killed_at || created > seen_at) created = seen_at;
    EXPECT_LE((created - killed_at) / 10000, 2500u) << "ms until the guardian was started again";
  }

  const DWORD stop_at = GetTickCount();
  watch.Stop();
  EXPECT_LE(GetTickCount() - stop_at, 1000u);
  const std::vector<DWORD> left = qvtest::PidsNamed(name);
  ASSERT_EQ(1u, left.size());
  qvtest::KillPid(left[0]);
  Sleep(1500);
  EXPECT_TRUE(qvtest::PidsNamed(name).empty()) << "a stopped watch starts nothing";
}

}  // namespace
}  // namespace ZnLib
