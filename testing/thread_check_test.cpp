// The harness checks its own guards against threads: a case that starts a
// thread it did not declare, or that passes beside a thread its suite's
// set-up or the program's environment started, fails its program wherever
// it runs, a declared one does not (testing/starts_threads.h), and the trace that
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

// A thread started outside the case: by its suite's set-up, by a global
// environment, or by the case but held before it was announced.
class HarnessProbeOutside : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (Asked("suite")) std::thread([] {}).join();
  }
  static void TearDownTestSuite() {
    if (held_ == nullptr) return;
    ResumeThread(held_);
    WaitForSingleObject(held_, INFINITE);
    CloseHandle(held_);
    held_ = nullptr;
  }
  static HANDLE held_;
};
HANDLE HarnessProbeOutside::held_ = nullptr;

DWORD WINAPI ReturnAtOnce(LPVOID) { return 0; }

TEST_F(HarnessProbeOutside, UndeclaredCase) {
  if (Asked("held")) {
    held_ = CreateThread(nullptr, 0, &ReturnAtOnce, nullptr, CREATE_SUSPENDED, nullptr);
    ASSERT_NE(nullptr, held_);
  }
}

class EnvironmentProbe : public ::testing::Environment {
 public:
  void SetUp() override {
    if (Asked("environment")) std::thread([] {}).join();
  }
};
[[maybe_unused]] ::testing::Environment* const g_environment_probe =
    ::testing::AddGlobalTestEnvironment(new EnvironmentProbe);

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

TEST(ThreadCheckTest, AThreadStartedOutsideTheCaseFailsItUnlessDeclared) {
  QV_QEMU_USER_SHORTFALL("a probe's thread cannot run under qemu-user at all: the check is shown "
                         "where threads run");
  const struct {
    const char* asked;
    const char* where;
  } rows[] = {
      {"suite", "started in its suite HarnessProbeOutside outside its cases"},
      {"held", "started in the case"},
      {"environment", "started in its program outside every suite"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.asked);
    std::string output;
    EXPECT_NE(0, RunProbe("HarnessProbeOutside.UndeclaredCase", row.asked, output)) << output;
    EXPECT_NE(std::string::npos,
              output.find(std::string("[ THREADS  ] HarnessProbeOutside.UndeclaredCase passed but "
                                      "1 thread(s) ") + row.where))
        << output;
    EXPECT_NE(std::string::npos, output.find("[       OK ] HarnessProbeOutside.UndeclaredCase"))
        << "the case itself passed: " << output;
  }
  std::string output;
  EXPECT_EQ(0, RunProbe("HarnessProbeOutside.UndeclaredCase", "", output)) << output;
  EXPECT_EQ(std::string::npos, output.find("[ THREADS  ]")) << output;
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
