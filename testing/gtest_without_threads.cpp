/*
 * Keeps a stack of trace entries for each thread, which scopes push and pop, and a gtest listener
 * that prints the calling thread's stack after a failed result. Static initialization registers
 * the listener. A skip ends the case at once under qemu-user and otherwise goes to gtest's own
 * AssertHelper.
 */
#include "testing/gtest_without_threads.h"

#include <cstdio>
#include <vector>

#include "testing/test_env.h"

namespace qvtest {
namespace {

struct Entry {
  // Only the pointer is kept, so the text must outlive the entry, as a __FILE__ literal does.
  const char* file;
  int line;
  std::string message;
};

std::vector<Entry>& Stack() {
  thread_local std::vector<Entry> stack;
  return stack;
}

// Prints the trace under each failure, as gtest prints its own.
class TracePrinter : public ::testing::EmptyTestEventListener {
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (!result.failed()) return;
    const std::string trace = ScopedTrace::Current();
    if (trace.empty()) return;
    std::printf("Google Test trace:\n%s", trace.c_str());
    std::fflush(stdout);
  }
};

struct RegisterPrinter {
  // The listener list owns the printer from here on and deletes it.
  RegisterPrinter() { ::testing::UnitTest::GetInstance()->listeners().Append(new TracePrinter); }
} g_register_printer;

}  // namespace

void ScopedTrace::Push(const char* file, int line, const std::string& message) {
  Stack().push_back({file, line, message});
}

void ScopedTrace::Pop() {
  if (!Stack().empty()) Stack().pop_back();
}

std::string ScopedTrace::Current() {
  std::string text;
  const std::vector<Entry>& stack = Stack();
  // Pushing a.cc:3 "outer" and then a.cc:5 "inner" gives "a.cc:5: inner" first, then "a.cc:3:
  // outer".
  for (auto entry = stack.rbegin(); entry != stack.rend(); ++entry) {
    text += std::string(entry->file) + ":" + std::to_string(entry->line) + ": " + entry->message + "\n";
  }
  return text;
}

void Skip::operator=(const ::testing::Message& reason) const {
  if (RunningUnderQemuUser()) EndAsSkippedUnderQemuUser(reason, QemuSkip::kCaseSkip);
  ::testing::internal::AssertHelper(::testing::TestPartResult::kSkip, file_, line_, "") = reason;
}

}  // namespace qvtest
