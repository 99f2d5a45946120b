// The harness itself: in a test session Wine's desktop is held by the
// session's holder (testing/desktop_holder.cpp), never started by a test.
//
// The program that first needs the desktop starts its process (explorer.exe
// /desktop), and that process keeps a copy of the program's output. ctest
// waits for that copy to close, and the desktop ends only a second after no
// program uses it: beside window cases, a case that passed in a millisecond
// then lasts as long as they do, up to its time-out. Every program linked
// with Common.dll asks for the desktop as it loads (avicap32 registers its
// window class), so any case at all can be the one.
#include <windows.h>

#include <tlhelp32.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/test_env.h"

namespace {

struct ProcessEntry {
  DWORD pid;
  DWORD parent;
  std::wstring image;
};

std::vector<ProcessEntry> Processes() {
  std::vector<ProcessEntry> processes;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return processes;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    processes.push_back({entry.th32ProcessID, entry.th32ParentProcessID, entry.szExeFile});
  }
  CloseHandle(snapshot);
  return processes;
}

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

TEST(HarnessDesktopTest, TheSessionsHolderStartedTheDesktopBeforeAnyTest) {
  QV_REQUIRE_DISPLAY();
  // Asking for the desktop window starts the desktop where nobody holds it.
  DWORD desktop = 0;
  GetWindowThreadProcessId(GetDesktopWindow(), &desktop);
  ASSERT_NE(0u, desktop) << "no process owns the desktop window";

  const std::vector<ProcessEntry> processes = Processes();
  DWORD starter = 0;
  for (const ProcessEntry& process : processes) {
    if (process.pid == desktop) starter = process.parent;
  }
  ASSERT_NE(0u, starter) << "the desktop's process " << desktop << " is not listed";
  std::wstring starter_image = L"(gone)";
  for (const ProcessEntry& process : processes) {
    if (process.pid == starter) starter_image = process.image;
  }
  EXPECT_NE(GetCurrentProcessId(), starter) << "this test started Wine's desktop";
  EXPECT_EQ(0, _wcsicmp(starter_image.c_str(), L"qv_desktop_holder.exe"))
      << "Wine's desktop was started by " << Narrow(starter_image) << " (process " << starter
      << "), not by the session's holder";
}

}  // namespace
