#ifndef TESTING_GTEST_WITHOUT_THREADS_H_
#define TESTING_GTEST_WITHOUT_THREADS_H_

// Every test source is compiled with this header first (cmake/QvTargets.cmake):
// it replaces gtest's SCOPED_TRACE and GTEST_SKIP with forms that start no
// thread in the 32-bit run under qemu-user, which cannot run a second thread.
//
// gtest keeps its trace and its record of a skip in per-thread storage whose
// first use starts a watcher thread. So every table case that names its row
// with SCOPED_TRACE, and every case that skips for what Wine lacks, would
// start a thread and have to be left out there.
//   - This SCOPED_TRACE keeps its trace in the thread's own storage (which
//     starts nothing) and prints it, in gtest's form, under each failure
//     reported on the thread that set it.
//   - This GTEST_SKIP is gtest's own anywhere but under qemu-user, where the
//     case prints the skip and ends as skipped at once
//     (qvtest::EndAsSkippedUnderQemuUser, testing/test_env.h).
#include <gtest/gtest.h>

#include <string>

namespace qvtest {

class ScopedTrace {
 public:
  template <typename T>
  ScopedTrace(const char* file, int line, const T& message) {
    Push(file, line, (::testing::Message() << message).GetString());
  }
  ~ScopedTrace() { Pop(); }
  ScopedTrace(const ScopedTrace&) = delete;
  ScopedTrace& operator=(const ScopedTrace&) = delete;

  // The trace of the calling thread, innermost first, one
  // "file:line: message" a line; empty when none is set.
  static std::string Current();

 private:
  static void Push(const char* file, int line, const std::string& message);
  static void Pop();
};

// The target of GTEST_SKIP() << reason.
class Skip {
 public:
  Skip(const char* file, int line) : file_(file), line_(line) {}
  void operator=(const ::testing::Message& reason) const;

 private:
  const char* file_;
  int line_;
};

}  // namespace qvtest

#undef GTEST_SKIP
#define GTEST_SKIP() return ::qvtest::Skip(__FILE__, __LINE__) = ::testing::Message()

#undef SCOPED_TRACE
#define SCOPED_TRACE(message)                                                   \
  const ::qvtest::ScopedTrace GTEST_CONCAT_TOKEN_(qv_scoped_trace_, __LINE__)(  \
      __FILE__, __LINE__, (message))

#endif  // TESTING_GTEST_WITHOUT_THREADS_H_
