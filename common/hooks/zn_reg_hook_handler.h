#ifndef COMMON_HOOKS_ZN_REG_HOOK_HANDLER_H_
#define COMMON_HOOKS_ZN_REG_HOOK_HANDLER_H_

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "common/foundation/zn_export.h"
#include "common/foundation/zn_mutex.h"

namespace ZnLib {

// Lets this process see a registry that differs from the real one without
// touching the real one. Once hooked it sits in front of seventeen registry
// functions and applies two kinds of rules:
// - redirect rules rewrite the sub key text of every open and create call by
//   a case-insensitive prefix (no separator test: Software\A also matches
//   Software\AB);
// - value rules answer value queries on keys opened under a rule's path (the
//   text the caller passed, not the parent key) with a configured text, and
//   can make writes to those values succeed without writing.
// Keys opened before Hook, predefined roots and keys under other paths are
// never controlled.
//
// The handlers go in all or none, RegCloseKey first and out last: an open
// recorded while closes go unseen would keep a closed key controlled, and
// the next key handed the same handle value would answer with a rule's text.
//
// A hooked call made from inside a handler on the same thread (RegOpenKeyW
// calls RegOpenKeyExW) goes straight to the real function, so a rule applies
// once per call. The handlers log nothing and let no exception out (their
// callers are C code): a handler that runs out of memory, or finds the
// system without the memory to tell a key's name, fails its call with
// ERROR_NOT_ENOUGH_MEMORY, as the real function does, rather than let a call
// past a rule (a write a rule ignores would land in the real registry).
//
// A value rule answers only while the recorded handle still names the key
// recorded for it: a key closed past RegCloseKey whose handle value a
// function we do not cover (NtOpenKey, NtOpenKeyEx) hands to another key
// loses its record at the next query or write of that handle.
//
// Hook and UnHook may be called on any thread; one waits for another's to
// end. The instance detaches its handlers before it dies at library unload.
// A detach refused then leaves its patch, and the handler behind it passes
// every call to the real function; a call already inside a handler on
// another thread at that moment is not waited for.
//
//   auto& handler = ZNRegHookHandler::Instance();
//   handler.AddModifyPathInfo({L"Software\\Vendor", L"Software\\Vendor\\Sandbox"});
//   if (!handler.Hook()) { /* the registry is seen as it is */ }
class ZN_API ZNRegHookHandler {
 public:
  struct ZNRegPathToModifyInfo {
    std::wstring strSrcPath;   // prefix looked for at the start of a sub key text
    std::wstring strDestPath;  // text that takes its place
  };

  struct ZNRegToModifyInfo {
    std::wstring strRegPath;    // sub key text, whole and without case
    std::wstring strValueName;  // value name, whole and without case
    std::wstring strValue;      // text returned in place of the stored data
    bool bIgnoreWrite = false;  // writes of the value report success and write nothing
  };

  static ZNRegHookHandler& Instance();

  ZNRegHookHandler(const ZNRegHookHandler&) = delete;
  ZNRegHookHandler& operator=(const ZNRegHookHandler&) = delete;

  // Nothing to prepare; true.
  bool Init();
  void AddModifyPathInfo(ZNRegPathToModifyInfo info);
  void AddModifyInfo(ZNRegToModifyInfo info);
  // Attaches the handlers, one transaction per function, RegCloseKey first.
  // When RegCloseKey cannot be attached (another hook holds it, another
  // thread's transaction is open) nothing is, and false comes back. Any
  // other function that cannot be attached (a failed lookup among them)
  // stays unhooked while the others work, and false comes back too; a later
  // Hook tries what is missing. True when every handler is attached.
  [[nodiscard]] bool Hook();
  // Detaches them, RegCloseKey last, and forgets the keys opened meanwhile
  // (their closes go unseen from now on, and their handle values are given
  // out again): after a new Hook they are not controlled. True when nothing
  // is hooked any more. A handler that cannot be detached stays, with
  // RegCloseKey and every handler attached before it, and the keys stay
  // recorded, as closes are still seen: false, and a later UnHook tries
  // again.
  bool UnHook();

  // Test seams. `afterEachChange` runs inside Hook and UnHook after each
  // function's handler went in or out, before that is noted; `beforeWaiting`
  // runs on a thread whose Hook or UnHook finds another thread's under way,
  // just before it waits for it. Empty functions remove them.
  static void SetStateStepsForTesting(std::function<void()> afterEachChange, std::function<void()> beforeWaiting);
  // What the instance's end runs at library unload, its members left alive.
  // Once run, the instance is no more to be used: for a process that ends
  // right after.
  void EndForTesting();

  // Whether the key has a record (a value rule may answer for it).
  bool IsKeyControlled(HKEY key);
  // Records an opened key whose path names a value rule, while hooked;
  // always true.
  bool OnOpenReg(HKEY key, const std::wstring& path);
  void OnCloseKey(HKEY key);
  bool GetRegToModifyInfo(ZNRegToModifyInfo& out, HKEY key, const std::wstring& valueName);
  // Fill a query's output from a value rule: ERROR_NOT_FOUND (1168) without
  // a rule, ERROR_MORE_DATA (234) with the needed size when the given size is
  // smaller, else 0. A null name means the default value. Without a size
  // pointer nothing is written: 0 without a buffer (an existence check),
  // ERROR_INVALID_PARAMETER with one.
  LONG ReplaceRegValueA(HKEY key, LPCSTR valueName, LPBYTE data, LPDWORD size);
  LONG ReplaceRegValueW(HKEY key, LPCWSTR valueName, LPBYTE data, LPDWORD size);

  static LONG WINAPI ApiHandlerRegOpenKeyA(HKEY key, LPCSTR subKey, PHKEY result);
  static LONG WINAPI ApiHandlerRegOpenKeyW(HKEY key, LPCWSTR subKey, PHKEY result);
  static LONG WINAPI ApiHandlerRegCreateKeyA(HKEY key, LPCSTR subKey, PHKEY result);
  static LONG WINAPI ApiHandlerRegCreateKeyW(HKEY key, LPCWSTR subKey, PHKEY result);
  static LONG WINAPI ApiHandlerRegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM sam, PHKEY result);
  static LONG WINAPI ApiHandlerRegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM sam, PHKEY result);
  static LONG WINAPI ApiHandlerRegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR className,
                                               DWORD options, REGSAM sam, LPSECURITY_ATTRIBUTES security,
                                               PHKEY result, LPDWORD disposition);
  static LONG WINAPI ApiHandlerRegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR className,
                                               DWORD options, REGSAM sam, LPSECURITY_ATTRIBUTES security,
                                               PHKEY result, LPDWORD disposition);
  static LONG WINAPI ApiHandlerRegQueryValueA(HKEY key, LPCSTR subKey, LPSTR data, PLONG size);
  static LONG WINAPI ApiHandlerRegQueryValueW(HKEY key, LPCWSTR subKey, LPWSTR data, PLONG size);
  static LONG WINAPI ApiHandlerRegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type,
                                                LPBYTE data, LPDWORD size);
  static LONG WINAPI ApiHandlerRegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type,
                                                LPBYTE data, LPDWORD size);
  static LONG WINAPI ApiHandlerRegSetValueA(HKEY key, LPCSTR subKey, DWORD type, LPCSTR data, DWORD size);
  static LONG WINAPI ApiHandlerRegSetValueW(HKEY key, LPCWSTR subKey, DWORD type, LPCWSTR data, DWORD size);
  static LONG WINAPI ApiHandlerRegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type,
                                              const BYTE* data, DWORD size);
  static LONG WINAPI ApiHandlerRegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type,
                                              const BYTE* data, DWORD size);
  static LONG WINAPI ApiHandlerRegCloseKey(HKEY key);

 private:
  struct OpenedKey {
    HKEY key;
    std::wstring path;        // the value rule's path
    std::wstring objectName;  // the key's own full name when it was opened
  };

  ZNRegHookHandler();
  ~ZNRegHookHandler();

  // A real-function pointer and the handler that takes its place.
  struct HookedFunction {
    PVOID* real;
    PVOID handler;
  };
  static const size_t kHookedFunctionCount = 17;

  bool HookApi(PVOID* function, PVOID handler);
  bool UnHookApi(PVOID* function, PVOID handler);
  // Detaches the attached handlers, last first, stopping at one that will
  // not go; once none is left, stops recording and forgets the keys.
  bool DetachAttached();
  // The instance's end: detaches, and where a handler stays, lets every
  // handler pass its calls through from now on.
  void End();
  // Whether `key` has a record and still names the key recorded for it; a
  // record whose handle value now names another key (or none) is dropped.
  bool ControlsLiveKey(HKEY key);
  std::wstring CheckRedirect(const std::wstring& path);
  // The narrow form of a redirect: the caller's own text when no rule applies.
  bool CheckRedirectA(LPCSTR path, std::string& redirected);
  // After an open or create under `parent` handed out `key`: forgets the
  // records of keys that had that handle value before.
  void ForgetEarlierHolders(HKEY parent, HKEY key);
  // Removes the first record of the key, giving its path; false when none.
  bool TakeRecord(HKEY key, OpenedKey& record);
  // Puts back a record taken for a close that was refused, while hooked.
  void RestoreRecord(OpenedKey record);
  // A value rule of a controlled key that ignores writes.
  bool IgnoresWrite(HKEY key, const std::wstring& valueName);

  std::vector<OpenedKey> m_openedKeys;
  // Whether an open is recorded: set before the handlers are attached and
  // cleared, with the list, once they are detached, both under the key list
  // lock, so an open still under way at UnHook records nothing afterwards.
  bool m_recordingOpens = false;
  ZNMutex m_keyListLock;
  std::vector<ZNRegToModifyInfo> m_valueRules;
  std::vector<ZNRegPathToModifyInfo> m_redirectRules;
  ZNMutex m_ruleLock;
  // Hook and UnHook hold it across their whole change of what is attached;
  // no handler takes it.
  ZNMutex m_stateLock;
  // The functions in the order Hook attaches them, RegCloseKey first, and
  // which are attached. RegCloseKey is attached whenever any other is, so
  // closes are seen whenever a handler is in place.
  HookedFunction m_functions[kHookedFunctionCount];
  bool m_isAttached[kHookedFunctionCount] = {};

  // The real functions (trampolines while attached). Static and trivially
  // destroyed: a handler left attached by the instance's end still reaches
  // them.
  static decltype(&::RegOpenKeyA) sm_pfnRegOpenKeyA;
  static decltype(&::RegOpenKeyW) sm_pfnRegOpenKeyW;
  static decltype(&::RegCreateKeyA) sm_pfnRegCreateKeyA;
  static decltype(&::RegCreateKeyW) sm_pfnRegCreateKeyW;
  static decltype(&::RegOpenKeyExA) sm_pfnRegOpenKeyExA;
  static decltype(&::RegOpenKeyExW) sm_pfnRegOpenKeyExW;
  static decltype(&::RegCreateKeyExA) sm_pfnRegCreateKeyExA;
  static decltype(&::RegCreateKeyExW) sm_pfnRegCreateKeyExW;
  static decltype(&::RegQueryValueA) sm_pfnRegQueryValueA;
  static decltype(&::RegQueryValueW) sm_pfnRegQueryValueW;
  static decltype(&::RegQueryValueExA) sm_pfnRegQueryValueExA;
  static decltype(&::RegQueryValueExW) sm_pfnRegQueryValueExW;
  static decltype(&::RegSetValueA) sm_pfnRegSetValueA;
  static decltype(&::RegSetValueW) sm_pfnRegSetValueW;
  static decltype(&::RegSetValueExA) sm_pfnRegSetValueExA;
  static decltype(&::RegSetValueExW) sm_pfnRegSetValueExW;
  static decltype(&::RegCloseKey) sm_pfnRegCloseKey;

  // The live instance; null once it has ended, and the handlers then pass
  // every call through.
  static ZNRegHookHandler* volatile sm_regHookHandler;
  static ZNRegHookHandler* Live();
  // Serialises the handlers' rule lookups; never held across a real call.
  static ZNMutex sm_mutexRegOperation;
};

}  // namespace ZnLib

#endif  // COMMON_HOOKS_ZN_REG_HOOK_HANDLER_H_
