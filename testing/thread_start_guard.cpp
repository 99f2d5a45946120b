// Linked into every test program: at exit, waits until each thread of the
// process has started; and fails the program when a case that did not
// declare it (testing/starts_threads.h) passed in a process that started a
// thread for it: in the case itself, in its suite's set-up or tear-down, or
// before the cases (static set-up, a global environment).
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
//
// What the check sees: the threads announced to that callback, and the
// threads the system lists for the process, at the program's start, after
// the global environments' set-up, at each suite's and each case's start and
// end, and at the program's end. A thread is the case's when it appeared
// between the case's start and end; the suite's when it appeared between the
// suite's start and end outside its cases (SetUpTestSuite,
// TearDownTestSuite, or one of its cases' threads that had not appeared
// before that case ended); the program's when it was there at the start
// beside the main thread, appeared by the end of the environments' set-up,
// or appeared after the last suite. A suite's or the program's threads fail
// every undeclared case that passed in that suite or program: under ctest a
// process runs one case, which then runs beside them.
// What it does not see:
//   - threads started at exit (an atexit handler, a static destructor);
//   - threads of other processes, such as programs a case starts: each of
//     those runs under qemu-user as a process of its own and has to keep to
//     one thread there itself;
//   - a thread that is created and ends with no announcement between two of
//     those points (created with the loader's thread notices skipped), or
//     whose identifier a later thread reuses within the same scope;
//   - cases that failed or skipped: gtest starts a thread of its own for the
//     first failure or skip it records.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>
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

// The threads of this process the system lists now, but the caller.
std::set<DWORD> ThreadsNow() {
  std::set<DWORD> threads;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return threads;
  const DWORD self = GetCurrentProcessId();
  const DWORD caller = GetCurrentThreadId();
  THREADENTRY32 entry;
  entry.dwSize = sizeof(entry);
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == self && entry.th32ThreadID != caller) {
      threads.insert(entry.th32ThreadID);
    }
  }
  CloseHandle(snapshot);
  return threads;
}

// The threads that appeared since a point of the run: those announced since,
// and those the system lists now that it did not list then.
class Since {
 public:
  void Mark() {
    announced_ = g_count.load();
    listed_ = ThreadsNow();
  }
  std::set<DWORD> Appeared() const {
    std::set<DWORD> threads;
    const DWORD caller = GetCurrentThreadId();
    const unsigned count = g_count.load();
    for (unsigned i = announced_; i < count && i < kSlots; ++i) {
      const DWORD thread = g_started[i].load();
      if (thread != 0 && thread != caller) threads.insert(thread);
    }
    for (DWORD thread : ThreadsNow()) {
      if (listed_.count(thread) == 0) threads.insert(thread);
    }
    return threads;
  }

 private:
  unsigned announced_ = 0;
  std::set<DWORD> listed_;
};

void Report(const std::string& test, size_t threads, const char* where) {
  std::printf(
      "[ THREADS  ] %s passed but %u thread(s) started %s without declaring it: a case that "
      "starts threads says so with QV_STARTS_THREADS (testing/starts_threads.h), or the "
      "32-bit run under qemu-user takes it and crashes or hangs\n",
      test.c_str(), static_cast<unsigned>(threads), where);
  std::fflush(stdout);
  g_undeclared_thread = true;
}

// Undeclared cases that passed having a thread started for them, in the
// case, its suite or the program. Cases that failed or skipped are not
// looked at: gtest starts a thread of its own for the first failure or skip
// it records.
class ThreadCheck : public ::testing::EmptyTestEventListener {
 public:
  void OnTestProgramStart(const ::testing::UnitTest&) override {
    program_.Mark();
    // Every thread but the main one was started by static set-up.
    before_cases_ = ThreadsNow();
  }
  void OnEnvironmentsSetUpEnd(const ::testing::UnitTest&) override {
    for (DWORD thread : program_.Appeared()) before_cases_.insert(thread);
  }
  void OnTestSuiteStart(const ::testing::TestSuite&) override {
    suite_.Mark();
    suite_cases_.clear();
  }
  void OnTestStart(const ::testing::TestInfo&) override { case_.Mark(); }
  void OnTestEnd(const ::testing::TestInfo& test) override {
    const std::set<DWORD> started = case_.Appeared();
    accounted_.insert(started.begin(), started.end());
    if (!test.result()->Passed() ||
        ::qvtest::DeclaredToStartThreads(test.test_suite_name(), test.name())) {
      return;
    }
    const std::string name = std::string(test.test_suite_name()) + "." + test.name();
    suite_cases_.push_back(name);
    program_cases_.push_back(name);
    if (!started.empty()) Report(name, started.size(), "in the case");
  }
  void OnTestSuiteEnd(const ::testing::TestSuite& suite) override {
    std::set<DWORD> outside;
    for (DWORD thread : suite_.Appeared()) {
      if (accounted_.insert(thread).second) outside.insert(thread);
    }
    if (outside.empty()) return;
    const std::string where = std::string("in its suite ") + suite.name() +
                              " outside its cases (set-up, tear-down, or a thread that "
                              "appeared after its case ended)";
    for (const std::string& name : suite_cases_) Report(name, outside.size(), where.c_str());
  }
  void OnTestProgramEnd(const ::testing::UnitTest&) override {
    std::set<DWORD> outside = before_cases_;
    for (DWORD thread : program_.Appeared()) {
      if (accounted_.count(thread) == 0) outside.insert(thread);
    }
    if (outside.empty()) return;
    for (const std::string& name : program_cases_) {
      Report(name, outside.size(),
             "in its program outside every suite (static set-up, a global environment)");
    }
  }

 private:
  Since program_;
  Since suite_;
  Since case_;
  std::set<DWORD> before_cases_;
  std::set<DWORD> accounted_;  // the threads of a case or a suite
  std::vector<std::string> suite_cases_;
  std::vector<std::string> program_cases_;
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
