/*
 * Logs off, restarts or powers off Windows through one helper, which enables the shutdown
 * privilege and then calls a replaceable function pointer.
 */
#include "common/system/zn_machine.h"

namespace ZnLib {

namespace {

ZNMachine::ExitWindowsFunction g_exitWindows = &ExitWindowsEx;

}  // namespace

void ZNMachine::SetExitWindowsForTesting(ExitWindowsFunction exitWindows) {
  // Null restores the real function, so ExitOperate never calls a null pointer.
  g_exitWindows = exitWindows != nullptr ? exitWindows : &ExitWindowsEx;
}

bool ZNMachine::Logoff() { return ExitOperate(EWX_LOGOFF); }

bool ZNMachine::Reboot() { return ExitOperate(EWX_REBOOT); }

bool ZNMachine::ShutDown() { return ExitOperate(EWX_SHUTDOWN | EWX_POWEROFF); }

bool ZNMachine::ExitOperate(unsigned flags) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return false;
  TOKEN_PRIVILEGES privileges = {};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  // The privilege's LUID can change between restarts, so it is looked up by name.
  const bool enabled = LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &privileges.Privileges[0].Luid) &&
                       AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
  CloseHandle(token);
  if (!enabled) return false;
  // ExitWindowsEx works asynchronously: true means the exit has started, not finished.
  return g_exitWindows(flags, 0) != FALSE;
}

}  // namespace ZnLib
