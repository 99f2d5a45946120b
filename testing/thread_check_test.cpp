// The harness checks its own guards against threads: a case that starts a
// thread it did not declare fails its program wherever it runs, a declared
// one does not (testing/starts_threads.h), and the trace that
// testing/gtest_without_threads.h keeps is printed under a failure.
//
// The probes do their work only when a case here starts this program again
// with QV_HARNESS_PROBE set; in an ordinary run they pass doing nothing.
#include <windows.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/bounded_process.h"
#include "testing/starts_threads.h"
#include "testing/test_env.h"

namespace {

bool Asked(const char* what) {
  char value[32] = {0};
  const DWORD length = GetEnvironmentVariableA("QV_HARNESS_PROBE", value, sizeof(value));
  return length > 0 && length < sizeof(value) && std::string(value) == what;
}

QV_STARTS_THREADS("HarnessProbe.DeclaredThread", "starts a thread when a harness case asks");
TEST(HarnessProbe, DeclaredThread) {
  if (Asked("thread")) std::thread([] {}).join();
}

TEST(HarnessProbe, UndeclaredThread) {
  if (Asked("thread")) std::thread([] {}).join();
}

TEST(HarnessProbe, FailureInATrace) {
  SCOPED_TRACE("row 7 of the table");
  if (Asked("fail")) ADD_FAILURE() << "asked to fail";
}

// This program again with one probe; its exit code, its output in `output`.
int RunProbe(const char* probe, const char* asked, std::string& output) {
  wchar_t self[MAX_PATH] = {0};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::wstring filter(probe, probe + strlen(probe));
  SetEnvironmentVariableA("QV_HARNESS_PROBE", asked);
  const int code = qvtest::RunBoundedProcess(
      L"\"" + std::wstring(self) + L"\" --gtest_filter=" + filter, output, 120000);
  SetEnvironmentVariableA("QV_HARNESS_PROBE", nullptr);
  return code;
}

TEST(ThreadCheckTest, AThreadFailsTheProgramUnlessTheCaseDeclaresIt) {
  QV_QEMU_USER_SHORTFALL("a probe's thread cannot run under qemu-user at all: the check is shown "
                         "where threads run");
  std::string output;
  EXPECT_NE(0, RunProbe("HarnessProbe.UndeclaredThread", "thread", output)) << output;
  EXPECT_NE(std::string::npos, output.find("[ THREADS  ] HarnessProbe.UndeclaredThread")) << output;
  EXPECT_NE(std::string::npos, output.find("[       OK ] HarnessProbe.UndeclaredThread"))
      << "the case itself passed: " << output;

  EXPECT_EQ(0, RunProbe("HarnessProbe.DeclaredThread", "thread", output)) << output;
  EXPECT_EQ(std::string::npos, output.find("[ THREADS  ]")) << output;

  EXPECT_EQ(0, RunProbe("HarnessProbe.UndeclaredThread", "", output)) << output;
}

TEST(ThreadCheckTest, TheTraceIsPrintedUnderAFailure) {
  QV_QEMU_USER_SHORTFALL("gtest records a failure in per-thread storage, which starts a thread");
  std::string output;
  EXPECT_NE(0, RunProbe("HarnessProbe.FailureInATrace", "fail", output)) << output;
  const size_t failure = output.find("asked to fail");
  const size_t trace = output.find("Google Test trace:\n");
  ASSERT_NE(std::string::npos, failure) << output;
  ASSERT_NE(std::string::npos, trace) << output;
  EXPECT_LT(failure, trace) << output;
  EXPECT_NE(std::string::npos, output.find("thread_check_test.cpp:", trace)) << output;
  EXPECT_NE(std::string::npos, output.find(": row 7 of the table\n", trace)) << output;
  EXPECT_EQ(0, RunProbe("HarnessProbe.FailureInATrace", "", output)) << output;
}

}  // namespace
