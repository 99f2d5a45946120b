#ifndef COMMON_HOOKS_ZN_HOOK_SET_CURSOR_H_
#define COMMON_HOOKS_ZN_HOOK_SET_CURSOR_H_

#include <windows.h>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Keeps the busy cursors from ever showing in this process: while hooked,
// SetCursor with the wait or app-starting cursor sets the arrow instead;
// every other cursor passes unchanged. The hook is process-wide: destroying
// any instance removes it.
class ZN_API ZNHookSetCursor {
 public:
  ZNHookSetCursor();
  ~ZNHookSetCursor();

  // True when the hook is in place afterwards (also when it already was).
  bool Hook();
  // True when the replacement was detached; false when nothing was hooked.
  bool DeHook();

 private:
  static HCURSOR WINAPI MySetCursor(HCURSOR cursor);

  static decltype(&::SetCursor) csm_orgSetcursorProc;
  static bool sm_ishooked;
};

}  // namespace ZnLib

#endif  // COMMON_HOOKS_ZN_HOOK_SET_CURSOR_H_
