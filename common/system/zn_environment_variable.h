#ifndef COMMON_SYSTEM_ZN_ENVIRONMENT_VARIABLE_H_
#define COMMON_SYSTEM_ZN_ENVIRONMENT_VARIABLE_H_

#include <windows.h>

#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Environment variables of the calling process: reading one, expanding the
// %VARIABLE% references of a text, reloading variables from the registry's
// machine and user environment keys, and telling the desktop's windows that
// the environment changed.
//
// The process environment is process-wide and nothing here locks it: callers
// that change variables from several threads order those calls themselves.
// Nothing throws or logs.
class ZN_API ZNEnvironmentVariable {
 public:
  // Empty when the variable does not exist or is empty.
  static std::wstring GetEnvironmentVar(const wchar_t* name);

  // The text with its %VARIABLE% references expanded; unchanged when it holds
  // no '%' or the expansion fails. References to unknown variables stay.
  static std::wstring GetEnvironmentRealPath(const std::wstring& path);

  // Sets the named variable of this process from the machine environment key
  // (for "Path", in any case, the user's Path goes in front, joined by ';').
  // REG_EXPAND_SZ texts are expanded first: a PATH holding a literal
  // "%SystemRoot%" would break the program search. An empty name reloads
  // every value of the machine key, stopping at the first that fails.
  // False when the machine key or value cannot be read, the value is neither
  // REG_SZ nor REG_EXPAND_SZ, or the variable cannot be set.
  static bool RefreshProcessEnvironment(std::wstring name);

  // Broadcasts WM_WININICHANGE "Environment" (abort if hung, 1 s per
  // window); true when the broadcast went out.
  static bool RefreshSystemEnvironment();

  // Points RefreshProcessEnvironment at other keys, so that tests never touch
  // the environment every process of the machine starts with.
  static void SetEnvironmentKeysForTesting(HKEY machineRoot, const std::wstring& machineKey,
                                           HKEY userRoot, const std::wstring& userKey);
  static void ResetEnvironmentKeysForTesting();
};

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_ENVIRONMENT_VARIABLE_H_
