/*
 * Puts a program on the Windows firewall's allowed list by one of two ways, chosen by the Windows
 * version. AddAppToFirewall first checks both texts, then either has RunNetsh start netsh and
 * judge its exit code, or writes one registry value into each of four policy lists. The state
 * shared between calls is the test override of netsh's path and timeout, kept under a lock.
 */
#include "common/system/zn_system_utils.h"

#include <mutex>

#include "common/foundation/zn_reg_file.h"
#include "common/system/zn_system_info.h"

namespace ZnLib {

namespace {

const DWORD kNetshTimeoutMs = 30000;

// Guards the two values below, which are set and read as a pair, so a path is not combined with
// another setting's timeout.
std::mutex g_netshLock;
std::wstring g_netshForTesting;
DWORD g_netshTimeoutForTesting = 0;

// Text that goes between two quotes of netsh's command line. A trailing
// backslash would escape the closing quote and let the rest of the line
// reach netsh as switches.
bool SafeArgument(const std::wstring& text) {
  for (wchar_t c : text) {
    if (c == L'"' || c < 0x20 || c == 0x7f) return false;
  }
  // Empty text passes, and testing for it first keeps back() off an empty string.
  return text.empty() || text.back() != L'\\';
}

bool NetshPath(std::wstring& path, DWORD& timeoutMs) {
  {
    std::lock_guard<std::mutex> hold(g_netshLock);
    if (!g_netshForTesting.empty()) {
      path = g_netshForTesting;
      timeoutMs = g_netshTimeoutForTesting;
      return true;
    }
  }
  wchar_t folder[MAX_PATH] = {0};
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  // GetSystemDirectoryW returns 0 on failure and the size it needs when the buffer is too small;
  // in neither case does the buffer hold a usable path.
  if (length == 0 || length >= MAX_PATH) return false;
  path = folder;
  if (path.back() != L'\\') path += L'\\';
  path += L"netsh.exe";
  timeoutMs = kNetshTimeoutMs;
  return true;
}

bool RunNetsh(const std::wstring& program, const std::wstring& name) {
  std::wstring netsh;
  DWORD timeoutMs = 0;
  if (!NetshPath(netsh, timeoutMs)) return false;
  std::wstring commandLine = L"\"" + netsh + L"\" firewall add allowedprogram program=\"" + program +
                             L"\" name=\"" + name + L"\" mode=ENABLE scope=ALL";
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION process = {};
  // The program is named by its full path, so Windows doesn't have to work it out from the command
  // line. CreateProcessW may write into the command line, which is why it is a modifiable string.
  if (!CreateProcessW(netsh.c_str(), &commandLine[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                      nullptr, nullptr, &startup, &process)) {
    return false;
  }
  bool added = false;
  if (WaitForSingleObject(process.hProcess, timeoutMs) == WAIT_OBJECT_0) {
    DWORD exitCode = 1;
    added = GetExitCodeProcess(process.hProcess, &exitCode) && exitCode == 0;
  } else {
    // A netsh that doesn't end is not left behind.
    TerminateProcess(process.hProcess, 1);
    // TerminateProcess only starts the ending, so this waits up to 5 seconds for it. The result
    // stays false.
    WaitForSingleObject(process.hProcess, 5000);
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return added;
}

}  // namespace

void ZNSystemUtils::SetNetshForTesting(const std::wstring& path, DWORD timeoutMs) {
  std::lock_guard<std::mutex> hold(g_netshLock);
  g_netshForTesting = path;
  g_netshTimeoutForTesting = timeoutMs;
}

bool ZNSystemUtils::AddAppToFirewall(const std::wstring& path, const std::wstring& name) {
  if (path.empty() || name.empty()) return false;
  if (!SafeArgument(path) || !SafeArgument(name)) return false;
  std::wstring windows;
  unsigned major = 0;
  unsigned minor = 0;
  // An unknown version counts as 0 and takes the registry way, as 5.1 does; 6.0 and 10.0 go to
  // netsh.
  if (!ZNSystemInfo::GetWindowsVersion(windows, major, minor)) major = 0;
  if (major >= 6) return RunNetsh(path, name);
  static const wchar_t* const kLists[] = {
      L"SYSTEM\\ControlSet001\\Services\\SharedAccess\\Parameters\\FirewallPolicy"
      L"\\DomainProfile\\AuthorizedApplications\\List",
      L"SYSTEM\\ControlSet001\\Services\\SharedAccess\\Parameters\\FirewallPolicy"
      L"\\StandardProfile\\AuthorizedApplications\\List",
      L"SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy"
      L"\\DomainProfile\\AuthorizedApplications\\List",
      L"SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy"
      L"\\StandardProfile\\AuthorizedApplications\\List",
  };
  // Stops at the first list that fails, and lists already written keep their entry. A repeated
  // call passes over those, since an existing value counts as success. The same holds where
  // CurrentControlSet leads to ControlSet001 and a list is reached twice.
  for (const wchar_t* list : kLists) {
    if (!WriteAppToFilewallByReg(path, name, list)) return false;
  }
  return true;
}

bool ZNSystemUtils::WriteAppToFilewallByReg(const std::wstring& path, const std::wstring& name,
                                            const std::wstring& keyPath) {
  ZNRegFile key;
  if (!key.OpenKey(HKEY_LOCAL_MACHINE, keyPath.c_str(), KEY_QUERY_VALUE | KEY_SET_VALUE, true)) {
    return false;
  }
  DWORD size = 0;
  // With no data buffer this asks only whether the value exists. An entry already there is not
  // overwritten, even if its text differs.
  const LONG existing = RegQueryValueExW(key.GetKey(), path.c_str(), nullptr, nullptr, nullptr, &size);
  if (existing == ERROR_SUCCESS || existing == ERROR_MORE_DATA) return true;
  return key.SetValue(path.c_str(), (path + L":*:Enabled:" + name).c_str());
}

}  // namespace ZnLib
