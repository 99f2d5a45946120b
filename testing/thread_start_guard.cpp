// Linked into every test program: at exit, waits until each thread of the
// process has started; and fails the program when a case that did not
// declare it (testing/starts_threads.h) passed having started a thread.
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

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/starts_threads.h"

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

// The declarations of QV_STARTS_THREADS, made during static construction.
struct Declaration {
  std::string pattern;
  std::string reason;
};
std::vector<Declaration>& Declarations() {
  static std::vector<Declaration> declarations;
  return declarations;
}

// "*" matches any run of characters, everything else itself.
bool GlobMatches(const char* pattern, const char* text) {
  if (*pattern == '\0') return *text == '\0';
  if (*pattern == '*') {
    for (const char* rest = text;; ++rest) {
      if (GlobMatches(pattern + 1, rest)) return true;
      if (*rest == '\0') return false;
    }
  }
  return *pattern == *text && GlobMatches(pattern + 1, text + 1);
}

// "Python/Suite" (a parameterised suite's instantiation) and "Suite/3" (a
// typed suite's type) both name Suite.
std::string PlainSuiteName(const std::string& suite) {
  std::string plain = suite;
  const size_t slash = plain.find('/');
  if (slash != std::string::npos && slash + 1 < plain.size() &&
      !(plain[slash + 1] >= '0' && plain[slash + 1] <= '9')) {
    plain.erase(0, slash + 1);
  }
  const size_t type = plain.find('/');
  if (type != std::string::npos) plain.erase(type);
  return plain;
}

std::atomic<bool> g_undeclared_thread{false};

// A case that passed having started a thread it did not declare. Cases that
// failed or skipped are not looked at: gtest starts a thread of its own for
// the first failure or skip it records.
class ThreadCheck : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override { started_before_ = g_count.load(); }
  void OnTestEnd(const ::testing::TestInfo& test) override {
    const unsigned started = g_count.load() - started_before_;
    if (started == 0 || !test.result()->Passed() ||
        ::qvtest::DeclaredToStartThreads(test.test_suite_name(), test.name())) {
      return;
    }
    std::printf(
        "[ THREADS  ] %s.%s passed but started %u thread(s) without declaring it: a case that "
        "starts threads says so with QV_STARTS_THREADS (testing/starts_threads.h), or the "
        "32-bit run under qemu-user takes it and crashes or hangs\n",
        test.test_suite_name(), test.name(), started);
    std::fflush(stdout);
    g_undeclared_thread = true;
  }

 private:
  unsigned started_before_ = 0;
};

// Runs after the wait for starting threads (registered before it, so run
// after it): a program with an undeclared thread ends with a failure
// whatever gtest returned.
void FailOnUndeclaredThread() {
  if (g_undeclared_thread.load()) TerminateProcess(GetCurrentProcess(), 1);
}

struct RegisterAtExit {
  RegisterAtExit() {
    std::atexit(&FailOnUndeclaredThread);
    std::atexit(&WaitForStartingThreads);
    ::testing::UnitTest::GetInstance()->listeners().Append(new ThreadCheck);
  }
} g_register_at_exit;

}  // namespace

namespace qvtest {

bool DeclareStartsThreads(const char* pattern, const char* reason) {
  Declarations().push_back({pattern, reason});
  return true;
}

bool DeclaredToStartThreads(const char* suite, const char* name) {
  const std::string full = PlainSuiteName(suite) + "." + name;
  for (const Declaration& declaration : Declarations()) {
    if (GlobMatches(declaration.pattern.c_str(), full.c_str())) return true;
  }
  return false;
}

}  // namespace qvtest

extern "C" __attribute__((section(".CRT$XLB"), used))
const PIMAGE_TLS_CALLBACK qv_thread_start_guard_callback = OnThreadEvent;
