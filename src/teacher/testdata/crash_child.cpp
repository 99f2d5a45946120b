// Crashes the way its argument names, with the teacher client's crash
// handler reporting to the crash pipe named by the first argument:
//   qv_teacher_crash_child <pipe> access|abort|throw|purecall|invalid|overflow
//                                 |heaplock|loaderlock|abortthread
//   qv_teacher_crash_child <pipe> twothreads <ms>
// heaplock and loaderlock fault while holding the process heap's lock or
// the loader lock; abortthread aborts on a second thread; twothreads faults
// on the main thread and, <ms> later, on a second one. Exit code 99 means
// the crash did not happen.
#include <windows.h>

#include <cstdint>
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

void Fault() {
  volatile int* null_pointer = nullptr;
  *null_pointer = 1;
}

// The ids of the threads that crash, for the test.
void RecordThreads(DWORD first, DWORD second) {
  if (const wchar_t* record = _wgetenv(L"QV_CRASH_THREAD_FILE")) {
    if (FILE* file = _wfopen(record, L"w")) {
      std::fprintf(file, "%lu %lu", first, second);
      std::fclose(file);
    }
  }
}

DWORD WINAPI FaultAfter(void* ms) {
  Sleep(static_cast<DWORD>(reinterpret_cast<uintptr_t>(ms)));
  Fault();
  return 0;
}

DWORD WINAPI AbortThread(void*) {
  std::abort();
}

using LockLoaderFunction = LONG(WINAPI*)(ULONG, ULONG*, ULONG_PTR*);

void Crash(const std::wstring& kind, const wchar_t* argument) {
  if (kind == L"heaplock") {
    HeapLock(GetProcessHeap());
    Fault();
  } else if (kind == L"loaderlock") {
    auto lock = reinterpret_cast<LockLoaderFunction>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "LdrLockLoaderLock")));
    ULONG_PTR cookie = 0;
    if (lock == nullptr || lock(0, nullptr, &cookie) < 0) return;
    Fault();
  } else if (kind == L"abortthread") {
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, &AbortThread, nullptr, CREATE_SUSPENDED, &id);
    if (thread == nullptr) return;
    RecordThreads(id, 0);
    ResumeThread(thread);
    WaitForSingleObject(thread, INFINITE);
  } else if (kind == L"twothreads") {
    const uintptr_t ms = argument != nullptr ? wcstoul(argument, nullptr, 10) : 0;
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, &FaultAfter, reinterpret_cast<void*>(ms), CREATE_SUSPENDED, &id);
    if (thread == nullptr) return;
    RecordThreads(GetCurrentThreadId(), id);
    ResumeThread(thread);
    Fault();
  } else if (kind == L"access") {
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
  if (argc != 3 && argc != 4) return 98;
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  ZnLib::QVCrashHandler handler(argv[1], temp);
  // Under Wine on a busy machine a dump can take longer than the program's
  // minute; the test bounds the whole crash itself.
  handler.SetDumpTimeoutForTesting(10 * 60 * 1000);
  if (const wchar_t* timeout = _wgetenv(L"QV_CRASH_DUMP_TIMEOUT_MS")) {
    handler.SetDumpTimeoutForTesting(wcstoul(timeout, nullptr, 10));
  }
  // The test compares the dump's crashed thread with this one.
  RecordThreads(GetCurrentThreadId(), 0);
  Crash(argv[2], argc == 4 ? argv[3] : nullptr);
  return 99;
}
