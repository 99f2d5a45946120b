#ifndef COMMON_SYSTEM_ZN_MACHINE_H_
#define COMMON_SYSTEM_ZN_MACHINE_H_

#include <windows.h>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Logs the user off, restarts or shuts the machine down: the process's
// shutdown privilege is enabled, then the system is asked. True when both
// steps succeeded. Static.
class ZN_API ZNMachine {
 public:
  ZNMachine() {}
  ZNMachine& operator=(const ZNMachine&) { return *this; }

  static bool Logoff();
  static bool Reboot();
  static bool ShutDown();

  // Replaces ExitWindowsEx, so that tests see the request without ending
  // their session; null restores it.
  typedef BOOL(WINAPI* ExitWindowsFunction)(UINT flags, DWORD reason);
  static void SetExitWindowsForTesting(ExitWindowsFunction exitWindows);

 private:
  static bool ExitOperate(unsigned flags);
};

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_MACHINE_H_
