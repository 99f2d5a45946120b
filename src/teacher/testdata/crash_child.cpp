// Crashes the way its argument names, with the teacher client's crash
// handler reporting to the crash pipe named by the first argument:
//   qv_teacher_crash_child <pipe> access|abort|throw|purecall|invalid|overflow
// Exit code 99 means the crash did not happen.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "src/teacher/qv_crash_handler.h"

// Outside the unnamed namespace: with the class hierarchy closed, the
// compiler would turn the pure call into a call of Derived::Pure.
struct Base;
void CallFromBase(Base* self);
// Through a pointer the optimiser can't see into, so the call stays virtual.
void (*volatile g_call_from_base)(Base*) = &CallFromBase;

struct Base {
  Base() { g_call_from_base(this); }
  virtual ~Base() = default;
  virtual void Pure() = 0;
};
struct Derived : Base {
  void Pure() override {}
};
__attribute__((noinline)) void CallFromBase(Base* self) { self->Pure(); }

namespace {

volatile int g_sink = 0;

// Recurses until the stack runs out: that overflow is the crash this child
// exists to show.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
int Recurse(int depth) {
  volatile char block[4096];
  block[0] = static_cast<char>(depth);
  g_sink += block[0];
  return Recurse(depth + 1) + block[0];
}
#pragma GCC diagnostic pop

void Crash(const std::wstring& kind) {
  if (kind == L"access") {
    volatile int* null_pointer = nullptr;
    *null_pointer = 1;
  } else if (kind == L"abort") {
    std::abort();
  } else if (kind == L"throw") {
    throw std::runtime_error("nobody catches this");
  } else if (kind == L"purecall") {
    Derived derived;
  } else if (kind == L"invalid") {
    // A null stream: the runtime's parameter check fires.
    FILE* volatile no_file = nullptr;
    std::fclose(no_file);
  } else if (kind == L"overflow") {
    g_sink = Recurse(0);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 98;
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  ZnLib::QVCrashHandler handler(argv[1], temp);
  // Under Wine on a busy machine a dump can take longer than the program's
  // minute; the test bounds the whole crash itself.
  handler.SetDumpTimeoutForTesting(10 * 60 * 1000);
  // The test compares the dump's crashed thread with this one.
  if (const wchar_t* record = _wgetenv(L"QV_CRASH_THREAD_FILE")) {
    if (FILE* file = _wfopen(record, L"w")) {
      std::fprintf(file, "%lu", GetCurrentThreadId());
      std::fclose(file);
    }
  }
  Crash(argv[2]);
  return 99;
}
