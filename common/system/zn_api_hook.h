#ifndef COMMON_SYSTEM_ZN_API_HOOK_H_
#define COMMON_SYSTEM_ZN_API_HOOK_H_

#include <windows.h>

#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

namespace internal {
struct APIHookRecord;
}  // namespace internal

// Redirects one function that the modules of this process import from a DLL
// to a replacement, by rewriting import address table slots, and puts the
// slots back. The replacement reaches the real function through GetOrgProc.
//
//   ZNAPIHook hook(L"winmm.dll", L"timeGetTime", reinterpret_cast<PROC>(&MyTime), false, true);
//   hook.Hook();
//
// Hook looks the function up in the DLL as already loaded (it never loads
// it); nothing is patched when the DLL or the function is missing. With
// `patchOwnModule` false the module holding this library keeps its slot, so
// the library's own calls reach the real function. With `followLoads` true,
// every load made through an import slot of the four LoadLibrary functions
// of kernel32.dll (data-file loads included) patches every module of the
// process: the library loaded, the libraries it brought in as its imports,
// and those loaded meanwhile where no slot of ours sees it (through COM, or
// a loader imported from another DLL name such as an api set), which are
// therefore patched only at the next load that is seen. A DLL loaded after
// Hook supplies the real function then.
//
// Only calls through import slots are redirected: a caller that took the
// address with GetProcAddress, or code that keeps an import's address in a
// register, still reaches the real function. Only the first matching slot of
// a module is patched.
//
// Hook and UnHook of different objects may run on different threads and
// beside module loads; one object belongs to one thread. The replacement may
// run on any thread, and after UnHook a call already past the slot can still
// arrive: GetOrgProc stays valid until the object is destroyed.
class ZN_API ZNAPIHook {
 public:
  ZNAPIHook(const std::wstring& moduleName, const std::wstring& functionName, PROC replacement,
            bool patchOwnModule, bool followLoads);
  // UnHook, then frees the record.
  ~ZNAPIHook();
  ZNAPIHook(const ZNAPIHook&) = delete;
  ZNAPIHook& operator=(const ZNAPIHook&) = delete;

  // Acts only while the real function is unknown: a hooked and then unhooked
  // object keeps the real function, so a second Hook does nothing.
  void Hook();
  // Restores the slots this hook patched and stops following loads. While
  // another object hooks the same function with the same replacement, the
  // slots holding it are that object's too and stay; a second UnHook does
  // nothing.
  void UnHook();
  // The real function; null before a successful Hook.
  PROC GetOrgProc() const;

  // Runs `callback` inside each load fix-up, after its patch and before it
  // takes back what an UnHook meanwhile left; null for none.
  static void SetAfterLoadPatchForTesting(void (*callback)());
  // Runs `callback` inside each load fix-up once it has decided what to take
  // back, before it writes the slots; null for none.
  static void SetBeforeLoadUndoForTesting(void (*callback)());
  // Runs `callback` inside Hook once the slots are patched, before Hook
  // returns, with the hook being installed; null for none.
  static void SetAfterHookPatchForTesting(void (*callback)(const ZNAPIHook* hooking));

 private:
  internal::APIHookRecord* record_;
};

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_API_HOOK_H_
