// Linked into every test program: at exit, waits until each thread of the
// process has started.
//
// Under Wine a process that ends while one of its threads is still starting
// dies of a segmentation fault: the new thread receives the signal that ends
// it before it has its thread block, and the fault ends the whole process with
// signal 11 after the tests passed. GoogleTest starts such a thread (the one
// that watches the main thread for its per-thread values) when the first test
// reports, so a test that ends within a few milliseconds on a busy machine can
// end the process before that thread has run at all.
//
// A thread has started once the loader announced it to the program's thread
// callback; the wait ends when every thread the system lists has been
// announced or has gone, and never takes longer than a few seconds.
#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <cstdlib>

namespace {

constexpr unsigned kSlots = 4096;
std::atomic<DWORD> g_started[kSlots];
std::atomic<unsigned> g_count{0};

void NoteStarted() {
  const unsigned slot = g_count.fetch_add(1);
  if (slot < kSlots) g_started[slot].store(GetCurrentThreadId());
}

bool Started(DWORD thread) {
  const unsigned count = g_count.load();
  for (unsigned i = 0; i < count && i < kSlots; ++i) {
    if (g_started[i].load() == thread) return true;
  }
  return count >= kSlots;  // too many to tell: don't wait on any
}

// True when a thread of this process other than the caller has not started.
bool SomeThreadStillStarting() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  const DWORD self = GetCurrentProcessId();
  const DWORD caller = GetCurrentThreadId();
  THREADENTRY32 entry;
  entry.dwSize = sizeof(entry);
  bool starting = false;
  for (BOOL more = Thread32First(snapshot, &entry); more && !starting;
       more = Thread32Next(snapshot, &entry)) {
    starting = entry.th32OwnerProcessID == self && entry.th32ThreadID != caller &&
               !Started(entry.th32ThreadID);
  }
  CloseHandle(snapshot);
  return starting;
}

void WaitForStartingThreads() {
  const DWORD deadline = GetTickCount() + 5000;
  while (SomeThreadStillStarting() && static_cast<LONG>(deadline - GetTickCount()) > 0) Sleep(1);
}

void NTAPI OnThreadEvent(PVOID, DWORD reason, PVOID) {
  if (reason == DLL_PROCESS_ATTACH || reason == DLL_THREAD_ATTACH) NoteStarted();
}

struct RegisterAtExit {
  RegisterAtExit() { std::atexit(&WaitForStartingThreads); }
} g_register_at_exit;

}  // namespace

extern "C" __attribute__((section(".CRT$XLB"), used))
const PIMAGE_TLS_CALLBACK qv_thread_start_guard_callback = OnThreadEvent;
