/*
 * Replaces ExitWindowsEx with a recorder and checks what each of the three static requests asks of
 * it. RecordExitWindows stores its arguments in g_request, looks up the privilege at the moment of
 * the call and answers with g_answer. A plain function pointer carries no context, so these two
 * globals link the recorder and the test, which sets both anew before each request.
 */
#include "common/system/zn_machine.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace {

using ZnLib::ZNMachine;

// The starting flags and reason match none of the expected values (flags 0, 2 and 9, reason 0), so
// a request that never reached the recorder cannot look like a correct one.
struct Request {
  int calls = 0;
  UINT flags = 0xFFFF;
  DWORD reason = 0xFFFF;
  bool privilegeEnabled = false;
};
Request g_request;
BOOL g_answer = TRUE;

bool ShutdownPrivilegeEnabled() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  // PrivilegeCheck tells whether the privilege is enabled in the token, not merely present in it.
  PRIVILEGE_SET asked = {};
  asked.PrivilegeCount = 1;
  asked.Control = PRIVILEGE_SET_ALL_NECESSARY;
  LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &asked.Privilege[0].Luid);
  BOOL held = FALSE;
  PrivilegeCheck(token, &asked, &held);
  CloseHandle(token);
  return held != FALSE;
}

void DisableShutdownPrivilege() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return;
  // Attributes stays 0 from the initialiser, which disables the privilege without removing it, so
  // the next request can enable it again.
  TOKEN_PRIVILEGES privileges = {};
  privileges.PrivilegeCount = 1;
  LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &privileges.Privileges[0].Luid);
  AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
  CloseHandle(token);
}

BOOL WINAPI RecordExitWindows(UINT flags, DWORD reason) {
  ++g_request.calls;
  g_request.flags = flags;
  g_request.reason = reason;
  g_request.privilegeEnabled = ShutdownPrivilegeEnabled();
  return g_answer;
}

// The real ExitWindowsEx would end the whole Wine session: the requests are
// recorded instead.
TEST(ZNMachineTest, EachRequestEnablesThePrivilegeThenAsksWithItsFlags) {
  const struct {
    const char* what;
    bool (*request)();
    UINT flags;
  } cases[] = {
      {"Logoff", &ZNMachine::Logoff, 0},
      {"Reboot", &ZNMachine::Reboot, 2},
      {"ShutDown", &ZNMachine::ShutDown, 9},
  };
  ZNMachine::SetExitWindowsForTesting(&RecordExitWindows);
  for (const auto& c : cases) {
    for (BOOL answer : {TRUE, FALSE}) {
      SCOPED_TRACE(testing::Message() << c.what << (answer ? " granted" : " refused"));
      // Switched off before each request, so that an enabled state seen by the recorder comes from
      // this request and not from the one before.
      DisableShutdownPrivilege();
      ASSERT_FALSE(ShutdownPrivilegeEnabled());
      g_request = Request();
      g_answer = answer;
      EXPECT_EQ(answer != FALSE, c.request());
      EXPECT_EQ(1, g_request.calls);
      EXPECT_EQ(c.flags, g_request.flags);
      EXPECT_EQ(0u, g_request.reason);
      EXPECT_TRUE(g_request.privilegeEnabled);
    }
  }
  ZNMachine::SetExitWindowsForTesting(nullptr);
}

}  // namespace
