/*
 * Runs a helper program with a level and a name as arguments and checks what reaches each output.
 * DebugOutputOf acts as the helper's debugger to collect its debug strings, and ConsoleOutputOf
 * captures what it prints. IsTimedLine then checks the form of a line, since the measured seconds
 * differ from run to run.
 */
#include "common/system/zn_cal_time.h"

#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/scoped_reg_key.h"
#include "testing/starts_threads.h"

namespace {

// The quotes keep a folder with spaces in one argument. The cut after the last backslash leaves
// the test's own folder.
std::wstring Child() {
  wchar_t path[MAX_PATH] = {0};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder = path;
  return L"\"" + folder.substr(0, folder.rfind(L'\\') + 1) + L"zn_cal_time_child.exe\"";
}

// Runs the timer child under a debugger loop and returns the texts it sent
// to the debugger.
std::vector<std::wstring> DebugOutputOf(const std::wstring& arguments) {
  std::vector<std::wstring> texts;
  std::wstring commandLine = Child() + L" " + arguments;
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION child = {};
  // CreateProcessW may write into the command line, so it gets a mutable buffer. Debug events go
  // to the thread that creates the process, so the loop below has to run on this same thread.
  if (!CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, DEBUG_ONLY_THIS_PROCESS, nullptr,
                      nullptr, &startup, &child)) {
    ADD_FAILURE() << "the child did not start: " << GetLastError();
    return texts;
  }
  for (bool running = true; running;) {
    DEBUG_EVENT event = {};
    // The 30 s limit applies to each event, not to the whole run.
    if (!WaitForDebugEvent(&event, 30000)) {
      ADD_FAILURE() << "the child sent no debug event within 30 s";
      TerminateProcess(child.hProcess, 1);
      break;
    }
    DWORD status = DBG_CONTINUE;
    switch (event.dwDebugEventCode) {
      case OUTPUT_DEBUG_STRING_EVENT: {
        const OUTPUT_DEBUG_STRING_INFO& info = event.u.DebugString;
        const size_t unit = info.fUnicode ? sizeof(wchar_t) : 1;
        std::vector<char> bytes(static_cast<size_t>(info.nDebugStringLength) * unit);
        SIZE_T got = 0;
        ReadProcessMemory(child.hProcess, info.lpDebugStringData, bytes.data(), bytes.size(), &got);
        std::wstring text;
        if (info.fUnicode) {
          text.assign(reinterpret_cast<const wchar_t*>(bytes.data()), got / sizeof(wchar_t));
        } else {
          // The cast stops sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
          for (size_t i = 0; i < got; ++i) text.push_back(static_cast<unsigned char>(bytes[i]));
        }
        texts.push_back(text.substr(0, text.find(L'\0')));
        break;
      }
      case EXCEPTION_DEBUG_EVENT:
        // Windows raises a breakpoint when a debugged process starts, which must be continued as
        // handled. Other exceptions go back to the child's own handlers.
        if (event.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT) {
          status = DBG_EXCEPTION_NOT_HANDLED;
        }
        break;
      case CREATE_PROCESS_DEBUG_EVENT:
        // The debugger owns the file handle that comes with this event, and with each DLL load
        // below.
        CloseHandle(event.u.CreateProcessInfo.hFile);
        break;
      case LOAD_DLL_DEBUG_EVENT:
        CloseHandle(event.u.LoadDll.hFile);
        break;
      case EXIT_PROCESS_DEBUG_EVENT:
        running = false;
        break;
    }
    // The child stays suspended from the event until this call, so its memory could be read above.
    // The exit event needs it too, or the process would not finish.
    ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
  }
  WaitForSingleObject(child.hProcess, 10000);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  return texts;
}

std::wstring ConsoleOutputOf(const std::wstring& arguments) {
  std::string bytes;
  EXPECT_EQ(0, qvtest::RunProcess(Child() + L" " + arguments, &bytes));
  std::wstring text;
  for (char c : bytes) {
    // Carriage returns are dropped so that a line break counts as one character in the tests.
    if (c != '\r') text.push_back(static_cast<unsigned char>(c));
  }
  return text;
}

// "<name> used <seconds> s.\n": the seconds in fixed notation, six decimals.
bool IsTimedLine(const std::wstring& line, const std::wstring& name) {
  const std::wstring head = name + L" used ";
  const std::wstring tail = L" s.\n";
  // The length check comes first, so head and tail cannot overlap and the subtractions cannot
  // wrap.
  if (line.size() < head.size() + tail.size() || line.compare(0, head.size(), head) != 0 ||
      line.compare(line.size() - tail.size(), tail.size(), tail) != 0) {
    return false;
  }
  const std::wstring seconds = line.substr(head.size(), line.size() - head.size() - tail.size());
  const size_t dot = seconds.find(L'.');
  // In "0.000123" the dot is at 1, and 8 - 1 - 1 = 6 decimals remain.
  return dot != std::wstring::npos && dot > 0 && seconds.size() - dot - 1 == 6 &&
         seconds.find_first_not_of(L"0123456789.") == std::wstring::npos;
}

QV_NOT_UNDER_QEMU("ZNCalTimeTest.EachLevelWritesWhereItShould",
                  "reads the child's debug output through a debugger loop, and under "
                  "qemu-user no debug output arrives");
TEST(ZNCalTimeTest, EachLevelWritesWhereItShould) {
  const std::vector<std::wstring> debug = DebugOutputOf(L"0 Startup");
  ASSERT_EQ(1u, debug.size());
  EXPECT_TRUE(IsTimedLine(debug[0], L"Startup")) << debug[0].c_str();
  EXPECT_EQ(L"", ConsoleOutputOf(L"0 Startup"));

  // The console line ends with the format's line break and one more.
  const std::wstring console = ConsoleOutputOf(L"2 Startup");
  ASSERT_GE(console.size(), 2u);
  EXPECT_EQ(L"\n\n", console.substr(console.size() - 2));
  EXPECT_TRUE(IsTimedLine(console.substr(0, console.size() - 1), L"Startup")) << console.c_str();
  EXPECT_TRUE(DebugOutputOf(L"2 Startup").empty());

  // These are the neighbours of level 2 and the largest value an unsigned char holds.
  for (const wchar_t* level : {L"1", L"3", L"255"}) {
    SCOPED_TRACE(level);
    EXPECT_TRUE(DebugOutputOf(std::wstring(level) + L" Startup").empty());
    EXPECT_EQ(L"", ConsoleOutputOf(std::wstring(level) + L" Startup"));
  }
}

TEST(ZNCalTimeTest, LongNameIsCutAndTheSecondsStay) {
  const std::wstring name(3000, L'n');
  const std::wstring line = ConsoleOutputOf(L"2 " + name);
  ASSERT_EQ(1000u, line.size()) << "999 characters and the console's line break";
  const size_t used = line.find(L" used ");
  ASSERT_NE(std::wstring::npos, used);
  // The name is taken from the line itself, because the length it is cut to depends on how many
  // digits the seconds have.
  EXPECT_TRUE(IsTimedLine(line.substr(0, line.size() - 1), line.substr(0, used)));
}

}  // namespace
