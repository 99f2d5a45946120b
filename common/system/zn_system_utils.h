#ifndef COMMON_SYSTEM_ZN_SYSTEM_UTILS_H_
#define COMMON_SYSTEM_ZN_SYSTEM_UTILS_H_

#include <windows.h>

#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Adds a program to the Windows firewall's allowed programs. From Windows
// Vista on it runs the system's netsh directly (no shell, no window) and
// counts only its exit code 0 as success; on older systems it writes the
// program into the firewall policy's four authorised-application lists.
//
// A path or name holding a double quote or a control character, or ending
// in a backslash, is refused: each would let the text step out of its
// quoted argument. Static and
// stateless; any thread may call.
class ZN_API ZNSystemUtils {
 public:
  static bool AddAppToFirewall(const std::wstring& path, const std::wstring& name);

  // netsh is started from `path` instead of the system folder and given
  // `timeoutMs` to end; an empty path restores both.
  static void SetNetshForTesting(const std::wstring& path, DWORD timeoutMs);
  // The registry way alone, under HKEY_LOCAL_MACHINE\`keyPath`.
  static bool WriteAppToFirewallByRegForTesting(const std::wstring& path, const std::wstring& name,
                                                const std::wstring& keyPath) {
    return WriteAppToFilewallByReg(path, name, keyPath);
  }

 private:
  // True when a value named by the path already exists (whatever its data)
  // or was written.
  static bool WriteAppToFilewallByReg(const std::wstring& path, const std::wstring& name,
                                      const std::wstring& keyPath);
};

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_SYSTEM_UTILS_H_
