// A program that installs the library's crash catcher and crashes. It is
// configured through its environment, so that its arguments are only the
// ones the reporter's command line must carry:
//   QV_DUMP_REPORTER    the reporter program
//   QV_DUMP_EXE_FILE    the program file passed on (may be empty)
//   QV_DUMP_BACKGROUND  "1" for a background report
//   QV_DUMP_CRASH       "access" (a write through null, the default),
//                       "raise" (RaiseException with 0xE0515601), "threads"
//                       (two threads crash at once), "none" (Install only),
//                       "wait" (Install, then wait to be ended)
//   QV_DUMP_MARK        when set, a file that gets the performance counter's
//                       value just before the crash (for "wait": once ready)
// Exit code 3 when Install refused, 4 when the crash came back.
#include <windows.h>

#include <string>

#include "common/system/zn_mem_dumper_singleton.h"

namespace {

std::wstring Env(const wchar_t* name) {
  wchar_t value[1024] = {0};
  const DWORD length = GetEnvironmentVariableW(name, value, 1024);
  return length < 1024 ? std::wstring(value, length) : std::wstring();
}

void WriteThroughNull() {
  volatile int* nowhere = nullptr;
  *nowhere = 1;
}

HANDLE g_go = nullptr;

DWORD WINAPI CrashWhenTold(void*) {
  WaitForSingleObject(g_go, INFINITE);
  WriteThroughNull();
  return 0;
}

void Mark() {
  const std::wstring path = Env(L"QV_DUMP_MARK");
  if (path.empty()) return;
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  const std::string text = std::to_string(now.QuadPart);
  const std::wstring partial = path + L".part";
  HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
  MoveFileW(partial.c_str(), path.c_str());
}

}  // namespace

int wmain() {
  const bool installed = ZnLib::ZNMemDumperSingleton::Instance().Install(
      Env(L"QV_DUMP_REPORTER"), 7, L"Crash", L"1.6.2", Env(L"QV_DUMP_EXE_FILE"),
      Env(L"QV_DUMP_BACKGROUND") == L"1");
  if (!installed) return 3;
  const std::wstring crash = Env(L"QV_DUMP_CRASH");
  if (crash == L"none") return 0;
  Mark();
  if (crash == L"wait") {
    Sleep(INFINITE);
  }
  if (crash == L"raise") {
    RaiseException(0xE0515601, 0, 0, nullptr);
  } else if (crash == L"threads") {
    g_go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE threads[2] = {CreateThread(nullptr, 0, CrashWhenTold, nullptr, 0, nullptr),
                         CreateThread(nullptr, 0, CrashWhenTold, nullptr, 0, nullptr)};
    Sleep(50);
    SetEvent(g_go);
    WaitForMultipleObjects(2, threads, TRUE, INFINITE);
  } else {
    WriteThroughNull();
  }
  return 4;
}
