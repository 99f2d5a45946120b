// The crash pipe's client side where the server fails it; the exchange with
// the guardian's server is tested there (guardian/crash_generation_server_test.cpp).
#include "src/client/qv_crash_pipe_client.h"

#include <windows.h>

#include <string>

#include <gtest/gtest.h>

namespace ZnLib {
namespace {

std::wstring UniquePipeName() {
  static LONG counter = 0;
  // The process id keeps concurrent test runs apart, the counter keeps names apart within one run.
  return L"\\\\.\\pipe\\QVCrashClientTest-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(InterlockedIncrement(&counter));
}

TEST(QVRequestCrashDumpTest, FailsAtOnceWithoutAServer) {
  // Filled beforehand so that the last check proves a failed request empties the buffer.
  wchar_t path[MAX_PATH] = L"stale";
  const ULONGLONG before = GetTickCount64();
  EXPECT_FALSE(QVRequestCrashDump(UniquePipeName().c_str(), nullptr, 20000, path, MAX_PATH));
  // A missing pipe is not retried as a busy one is, so the call returns long before its 20000 ms
  // are up.
  EXPECT_LT(GetTickCount64() - before, 5000u);
  EXPECT_STREQ(L"", path);
}

TEST(QVRequestCrashDumpTest, GivesUpOnAServerThatNeverAnswers) {
  const std::wstring name = UniquePipeName();
  // Nothing here reads or replies: the client connects, its 24-byte request fits the 4096-byte
  // buffer, and its read then waits until the deadline.
  HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
                                   4096, 4096, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, server);
  wchar_t path[MAX_PATH] = {};
  const ULONGLONG before = GetTickCount64();
  EXPECT_FALSE(QVRequestCrashDump(name.c_str(), nullptr, 1500, path, MAX_PATH));
  const ULONGLONG took = GetTickCount64() - before;
  // The lower bound shows that the client really waited.
  EXPECT_GE(took, 1000u);
  EXPECT_LT(took, 6000u);
  CloseHandle(server);
}

}  // namespace
}  // namespace ZnLib
