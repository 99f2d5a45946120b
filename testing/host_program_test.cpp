/*
 * Checks that starting programs through StartHostProgram leaves open the handles this process
 * already had. It records the open handle numbers, starts four shell scripts, waits for the file
 * each one creates, then records the numbers again and looks up each earlier one. Outside Wine the
 * test is skipped.
 */
#include "testing/host_program.h"

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/host_tool.h"
#include "testing/scoped_temp_dir.h"
#include "testing/test_env.h"
#include "testing/wait_until.h"

namespace {

// The handle numbers open in this process now.
std::vector<uintptr_t> OpenHandles() {
  std::vector<uintptr_t> open;
  // Handle values are multiples of 4, so this probes 4 to 0xFFFC; GetHandleInformation fails for a
  // number that is not open.
  for (uintptr_t value = 4; value < 0x10000; value += 4) {
    DWORD flags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) open.push_back(value);
  }
  return open;
}

TEST(HostProgramTest, StartingAHostProgramClosesNoHandleOfThisProcess) {
  if (!qvtest::RunningUnderWine()) GTEST_SKIP() << "host programs are started under Wine only";
  qvtest::ScopedTempDir dir;
  const std::string folder = qvtest::HostTool::UnixPath(dir.Path());
  // With an empty folder the scripts would touch /done0 and so on in the host's root.
  ASSERT_FALSE(folder.empty());
  // Handles held open, as a server's sockets and files are while a
  // test starts its peers.
  std::vector<HANDLE> held;
  for (int i = 0; i < 64; ++i) held.push_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const std::vector<uintptr_t> before = OpenHandles();

  for (int i = 0; i < 4; ++i) {
    const std::wstring script = dir.Join(L"run" + std::to_wstring(i) + L".sh");
    ASSERT_TRUE(qvtest::WriteFileBytes(script, "touch '" + folder + "/done" + std::to_string(i) + "'\n"));
    ASSERT_TRUE(qvtest::StartHostProgram(L"Z:\\bin\\sh \"" + std::wstring(folder.begin(), folder.end()) +
                                         L"/run" + std::to_wstring(i) + L".sh\""));
  }
  for (int i = 0; i < 4; ++i) {
    const std::wstring done = dir.Join(L"done" + std::to_wstring(i));
    EXPECT_TRUE(qvtest::WaitUntil(
        [&] { return GetFileAttributesW(done.c_str()) != INVALID_FILE_ATTRIBUTES; }))
        << "the program did not run";
  }
  const std::vector<uintptr_t> after = OpenHandles();
  // Handles opened since the first list was taken are ignored; only a number that has gone missing
  // fails the test.
  for (uintptr_t value : before) {
    bool still = false;
    for (uintptr_t now : after) still = still || now == value;
    EXPECT_TRUE(still) << "handle " << value << " was closed";
  }
  for (HANDLE event : held) CloseHandle(event);
}

}  // namespace
