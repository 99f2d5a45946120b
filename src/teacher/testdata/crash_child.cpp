// Crashes the way its argument names, with the teacher client's crash
// handler reporting to the crash pipe named by the first argument:
//   qv_teacher_crash_child <pipe> access|abort|throw|purecall|invalid|overflow
//                                 |heaplock|loaderlock|abortthread
//   qv_teacher_crash_child <pipe> twothreads <ms>
// heaplock and loaderlock fault while holding the process heap's lock or
// the loader lock; abortthread aborts on a second thread; twothreads faults
// on the main thread and, <ms> later, on a second one. Exit code 99 means
// the crash did not happen. The handler takes only a server that runs the
// program QV_CRASH_SERVER_IMAGE names (unset: any server). With the pipe
// "program" the program's own handler is installed instead
// (InstallCrashHandler: this session's pipe, the install's guardian).
//   qv_teacher_crash_child <pipe> serve <result file> <stop event>
// serves the pipe as some other program holding its name would: it takes
// each connection, reads what comes and answers nothing. It writes
// "<connections> <bytes read>" to the result file once the pipe exists and
// after each connection, and ends when the named event is set (at the
// latest after two minutes).
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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

int Serve(const wchar_t* pipe_name, const wchar_t* result, const wchar_t* stop_name) {
  HANDLE stop = OpenEventW(SYNCHRONIZE, FALSE, stop_name);
  HANDLE connected = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE read_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stop == nullptr || connected == nullptr || read_done == nullptr) return 97;
  unsigned long connections = 0, bytes = 0;
  auto report = [&] {
    if (FILE* file = _wfopen(result, L"w")) {
      std::fprintf(file, "%lu %lu", connections, bytes);
      std::fclose(file);
    }
  };
  auto listen = [&](bool first) {
    return CreateNamedPipeW(pipe_name,
                            PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 4096,
                            4096, 0, nullptr);
  };
  HANDLE pipe = listen(true);
  if (pipe == INVALID_HANDLE_VALUE) return 96;
  report();
  const ULONGLONG deadline = GetTickCount64() + 120000;
  while (GetTickCount64() < deadline) {
    OVERLAPPED overlapped = {};
    overlapped.hEvent = connected;
    ResetEvent(connected);
    bool is_connected = ConnectNamedPipe(pipe, &overlapped) != FALSE;
    if (!is_connected) {
      const DWORD error = GetLastError();
      if (error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA) {
        is_connected = true;
      } else if (error == ERROR_IO_PENDING) {
        HANDLE waits[2] = {connected, stop};
        if (WaitForMultipleObjects(2, waits, FALSE, 1000) == WAIT_OBJECT_0) {
          DWORD ignored = 0;
          is_connected = GetOverlappedResult(pipe, &overlapped, &ignored, FALSE) != FALSE ||
                         GetLastError() == ERROR_NO_DATA;
        } else {
          CancelIo(pipe);
          DWORD ignored = 0;
          GetOverlappedResult(pipe, &overlapped, &ignored, TRUE);
          if (WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) break;
          continue;
        }
      }
    }
    if (!is_connected) {
      DisconnectNamedPipe(pipe);
      continue;
    }
    // The next instance is there before this one goes, so the name is
    // never without a server.
    HANDLE next = listen(false);
    ++connections;
    char request[256];
    overlapped = OVERLAPPED();
    overlapped.hEvent = read_done;
    ResetEvent(read_done);
    DWORD read = 0;
    if (ReadFile(pipe, request, sizeof(request), nullptr, &overlapped) || GetLastError() == ERROR_IO_PENDING ||
        GetLastError() == ERROR_MORE_DATA) {
      if (WaitForSingleObject(read_done, 10000) != WAIT_OBJECT_0) CancelIo(pipe);
      if (GetOverlappedResult(pipe, &overlapped, &read, TRUE) || GetLastError() == ERROR_MORE_DATA) bytes += read;
    }
    report();
    CloseHandle(pipe);
    if (next == INVALID_HANDLE_VALUE) return 95;
    pipe = next;
  }
  CloseHandle(pipe);
  report();
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 5 && wcscmp(argv[2], L"serve") == 0) return Serve(argv[1], argv[3], argv[4]);
  if (argc != 3 && argc != 4) return 98;
  std::unique_ptr<ZnLib::QVCrashHandler> own;
  if (wcscmp(argv[1], L"program") == 0) {
    ZnLib::InstallCrashHandler();
  } else {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    const wchar_t* image = _wgetenv(L"QV_CRASH_SERVER_IMAGE");
    own = std::make_unique<ZnLib::QVCrashHandler>(argv[1], temp, image != nullptr ? image : L"");
  }
  ZnLib::QVCrashHandler* handler = ZnLib::QVCrashHandler::Current();
  if (handler == nullptr) return 98;
  // Under Wine on a busy machine a dump can take longer than the program's
  // minute; the test bounds the whole crash itself.
  handler->SetDumpTimeoutForTesting(10 * 60 * 1000);
  if (const wchar_t* timeout = _wgetenv(L"QV_CRASH_DUMP_TIMEOUT_MS")) {
    handler->SetDumpTimeoutForTesting(wcstoul(timeout, nullptr, 10));
  }
  // The test compares the dump's crashed thread with this one.
  RecordThreads(GetCurrentThreadId(), 0);
  Crash(argv[2], argc == 4 ? argv[3] : nullptr);
  return 99;
}
