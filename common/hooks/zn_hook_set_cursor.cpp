/*
 * Redirects SetCursor within the process through Detours. Hook attaches MySetCursor in one
 * transaction, after which calls to SetCursor arrive there and go on to the real function through
 * csm_orgSetcursorProc; DeHook, which the destructor also calls, detaches it. The pointer and the
 * flag are static, so all instances share one hook.
 */
#include "common/hooks/zn_hook_set_cursor.h"

#include <type_traits>

#include "platform/detours/detours.h"

namespace ZnLib {

static_assert(std::is_same<decltype(&::SetCursor), HCURSOR(WINAPI*)(HCURSOR)>::value,
              "the replacement must have SetCursor's exact type");

// Attaching rewrites this pointer to lead to the original code past the patch, so a call through
// it from MySetCursor does not come back to MySetCursor.
decltype(&::SetCursor) ZNHookSetCursor::csm_orgSetcursorProc = &::SetCursor;
bool ZNHookSetCursor::sm_ishooked = false;

ZNHookSetCursor::ZNHookSetCursor() = default;

ZNHookSetCursor::~ZNHookSetCursor() { DeHook(); }

bool ZNHookSetCursor::Hook() {
  if (sm_ishooked) return true;
  if (DetourTransactionBegin() != NO_ERROR) return false;
  if (DetourUpdateThread(GetCurrentThread()) != NO_ERROR ||
      DetourAttach(reinterpret_cast<PVOID*>(&csm_orgSetcursorProc), reinterpret_cast<PVOID>(&MySetCursor)) !=
          NO_ERROR) {
    DetourTransactionAbort();
    return false;
  }
  if (DetourTransactionCommit() != NO_ERROR) return false;
  sm_ishooked = true;
  return true;
}

bool ZNHookSetCursor::DeHook() {
  if (csm_orgSetcursorProc == nullptr) return false;
  sm_ishooked = false;
  if (DetourTransactionBegin() != NO_ERROR) return false;
  // A failed step closes the transaction, so later hooks of the process can
  // still open theirs.
  if (DetourUpdateThread(GetCurrentThread()) != NO_ERROR ||
      DetourDetach(reinterpret_cast<PVOID*>(&csm_orgSetcursorProc), reinterpret_cast<PVOID>(&MySetCursor)) !=
          NO_ERROR) {
    DetourTransactionAbort();
    return false;
  }
  return DetourTransactionCommit() == NO_ERROR;
}

HCURSOR WINAPI ZNHookSetCursor::MySetCursor(HCURSOR cursor) {
  if (csm_orgSetcursorProc == nullptr) return cursor;
  // LoadCursorW returns the same shared handle for a system cursor each time, so comparing handles
  // is enough.
  if (cursor == LoadCursorW(nullptr, IDC_APPSTARTING) || cursor == LoadCursorW(nullptr, IDC_WAIT)) {
    return csm_orgSetcursorProc(LoadCursorW(nullptr, IDC_ARROW));
  }
  return csm_orgSetcursorProc(cursor);
}

}  // namespace ZnLib
