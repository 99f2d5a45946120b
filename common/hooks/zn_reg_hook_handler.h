#ifndef COMMON_HOOKS_ZN_REG_HOOK_HANDLER_H_
#define COMMON_HOOKS_ZN_REG_HOOK_HANDLER_H_

#include <windows.h>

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
// once per call. The handlers log nothing. The instance detaches its handlers
// before it dies at library unload (a detach refused then leaves its patch).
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
    std::wstring path;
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
  std::wstring CheckRedirect(const std::wstring& path);
  // The narrow form of a redirect: the caller's own text when no rule applies.
  bool CheckRedirectA(LPCSTR path, std::string& redirected);
  // After an open or create under `parent` handed out `key`: forgets the
  // records of keys that had that handle value before.
  void ForgetEarlierHolders(HKEY parent, HKEY key);
  // Removes the first record of the key, giving its path; false when none.
  bool TakeRecord(HKEY key, std::wstring& path);
  // Puts back a record taken for a close that was refused, while hooked.
  void RestoreRecord(HKEY key, std::wstring path);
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
  // The functions in the order Hook attaches them, RegCloseKey first, and
  // which are attached. RegCloseKey is attached whenever any other is, so
  // closes are seen whenever a handler is in place.
  HookedFunction m_functions[kHookedFunctionCount];
  bool m_isAttached[kHookedFunctionCount] = {};

  decltype(&::RegOpenKeyA) m_pfnRegOpenKeyA;
  decltype(&::RegOpenKeyW) m_pfnRegOpenKeyW;
  decltype(&::RegCreateKeyA) m_pfnRegCreateKeyA;
  decltype(&::RegCreateKeyW) m_pfnRegCreateKeyW;
  decltype(&::RegOpenKeyExA) m_pfnRegOpenKeyExA;
  decltype(&::RegOpenKeyExW) m_pfnRegOpenKeyExW;
  decltype(&::RegCreateKeyExA) m_pfnRegCreateKeyExA;
  decltype(&::RegCreateKeyExW) m_pfnRegCreateKeyExW;
  decltype(&::RegQueryValueA) m_pfnRegQueryValueA;
  decltype(&::RegQueryValueW) m_pfnRegQueryValueW;
  decltype(&::RegQueryValueExA) m_pfnRegQueryValueExA;
  decltype(&::RegQueryValueExW) m_pfnRegQueryValueExW;
  decltype(&::RegSetValueA) m_pfnRegSetValueA;
  decltype(&::RegSetValueW) m_pfnRegSetValueW;
  decltype(&::RegSetValueExA) m_pfnRegSetValueExA;
  decltype(&::RegSetValueExW) m_pfnRegSetValueExW;
  decltype(&::RegCloseKey) m_pfnRegCloseKey;

  static ZNRegHookHandler* sm_regHookHandler;
  // Serialises the handlers' rule lookups; never held across a real call.
  static ZNMutex sm_mutexRegOperation;
};

}  // namespace ZnLib

#endif  // COMMON_HOOKS_ZN_REG_HOOK_HANDLER_H_
