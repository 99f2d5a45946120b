#ifndef TESTING_STARTS_THREADS_H_
#define TESTING_STARTS_THREADS_H_

// A case that starts a thread, its own or one that a call it makes starts
// (Wine's WinINet, a server's event loop, gmock's expectations, COM), says
// so where it is defined, with the reason:
//
//   QV_STARTS_THREADS("Suite.Case", "the server answers on its own thread");
//   QV_STARTS_THREADS("Suite.*", "every case starts the runtime's task threads");
//
// The pattern is matched against the case's name without the instantiation
// prefix of a parameterised suite ("Python/Suite.Case/7" is "Suite.Case/7");
// "*" stands for any run of characters. The pattern stays on the macro's
// line: the build reads it from the source too.
//
// What it does:
//   - the 32-bit build run under qemu-user (tools/i686-emulated.sh), which
//     cannot run a process with a second thread, leaves such cases out:
//     every other case carries the ctest label single_thread;
//   - every case that declares nothing is checked wherever it runs: one that
//     passes having started a thread fails the test program
//     (testing/thread_start_guard.cpp), so a case never carries the label
//     by mistake.
#define QV_STARTS_THREADS(pattern, reason)                                        \
  [[maybe_unused]] static const bool QV_STARTS_THREADS_NAME_(__LINE__) =         \
      ::qvtest::DeclareStartsThreads(pattern, reason)

// A case that qemu-user cannot run for another reason (what it emulates
// differently from a CPU, where the case cannot skip at run time) is left
// out of the emulated run the same way, with what was seen there:
//
//   QV_NOT_UNDER_QEMU("Suite.Case", "the crash child reports C000001D");
//
// It runs, and is checked, everywhere else.
#define QV_NOT_UNDER_QEMU(pattern, reason) \
  static_assert(sizeof(pattern) > 1 && sizeof(reason) > 1, "a pattern and a reason")

#define QV_STARTS_THREADS_NAME_(line) QV_STARTS_THREADS_NAME2_(line)
#define QV_STARTS_THREADS_NAME2_(line) qv_starts_threads_##line

namespace qvtest {

// Records the declaration (QV_STARTS_THREADS); returns true.
bool DeclareStartsThreads(const char* pattern, const char* reason);

// Whether a case of this name ("Suite.Case", as gtest names it) was
// declared to start threads.
bool DeclaredToStartThreads(const char* suite, const char* name);

}  // namespace qvtest

#endif  // TESTING_STARTS_THREADS_H_
