#ifndef COMMON_SYSTEM_ZN_SHELL_UTILS_H_
#define COMMON_SYSTEM_ZN_SHELL_UTILS_H_

#include <windows.h>

#include <string>
#include <vector>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// The Windows shell for the programs: special folders, the default browser,
// elevation and UAC state, ending a process by its window, folder icons, the
// embedded browser's emulation level and ShellExecuteEx. Stateless; any
// thread may call. Failures give an empty text or false and are not logged.
class ZN_API ZNShellUtils {
 public:
  ZNShellUtils() {}
  ZNShellUtils& operator=(const ZNShellUtils&) { return *this; }

  // SHGetSpecialFolderPathW of `csidl` without creating it; empty on failure.
  static std::wstring GetSpecialFolderPath(int csidl);
  // Special folders, without a trailing delimiter; empty on failure.
  static std::wstring GetAUDesktopDirectory();
  static std::wstring GetAUQuickLaunchDirectory();
  static std::wstring GetAUStartProgramsDirectory();
  // The base of every program's per-user data and log folders.
  static std::wstring GetCUAppDataDirectory();
  static std::wstring GetCUCookiesDirectory();
  static std::wstring GetCUDesktopDirectory();
  static std::wstring GetCUFavoritesDirectory();
  // The folder above the local application-data folder.
  static std::wstring GetCULocalSettingsDirectory();
  static std::wstring GetCUQuickLaunchDirectory();
  static std::wstring GetCURecentDirectory();
  static std::wstring GetCUStartProgramsDirectory();

  // ChangeWindowMessageFilter add or remove; false where the system lacks it.
  static bool AllowMeesageForNT6(unsigned message, bool allow);
  // Gives `folder` (created when missing) the icon through its desktop.ini.
  static bool CreateIconFolder(const std::wstring& folder, const std::wstring& iconFile);
  // The default web browser's executable, Internet Explorer when that is
  // unregistered or missing, else empty.
  static std::wstring GetSystemDefaultBrowerPath();
  // Opens `url` in the default browser, or through the shell when there is
  // none. The address always reaches the browser as one quoted argument; an
  // address holding a double quote could break out of it and is refused.
  static void OpenUrl(const std::wstring& url);
  static bool IsRunAsAdministrator();
  // False before Vista or when EnableLUA is 0; a missing value counts as on.
  static bool IsUACOpend();
  // Ends the process of `window`: with `sendClose`, a WM_CLOSE that is
  // answered within `timeout` ms is enough; otherwise (or when it is not
  // answered) the process is terminated. A null window is nothing to end
  // (true); a window without process, or a process that can't be opened or
  // terminated, gives false.
  static bool KillProcessByHwnd(HWND window, bool sendClose, unsigned timeout, unsigned wParam,
                                long lParam);
  // Open-file dialog hook: centres the dialog and hides its control 1040.
  static UINT_PTR CALLBACK OFNCenterWindow(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  // Sets the embedded browser emulation level of `exeName` in the machine's
  // FEATURE_BROWSER_EMULATION key: a name without a value yet gets 9999
  // whatever `value` says; an existing value that differs gets `value`.
  static void SetIEEmulation(const std::wstring& exeName, unsigned value);
  // ShellExecuteExW. With `process` given, the started process's handle is
  // stored there and the caller owns it (null when none was started). On
  // failure the Windows error goes to `error` when given.
  // The environment members, kept here for the callers that know them under
  // this class; ZNEnvironmentVariable does the work.
  static std::wstring GetEnvironmentRealPath(const std::wstring& path);
  static bool RefreshProcessEnvironment(std::wstring name);
  static bool RefreshSystemEnvironment();

  static bool WinShellExecuteEx(const wchar_t* verb, const wchar_t* file, const wchar_t* parameters,
                                const wchar_t* folder, void** process, unsigned long* error,
                                unsigned long mask, HWND owner, int showCommand);

  // Pins `item` of `folder` to the taskbar by running the shell's own pin
  // verb, found by its text in the system's language (accelerator mark
  // included). False for an empty argument, when the item does not offer
  // the verb (already pinned) and on any failure. COM is initialised for the
  // call.
  static bool PinToTaskBar(const std::wstring& folder, const std::wstring& item);
  // Takes a program off the pinned list. False for an empty path or one that
  // is not an existing file (the shell is not asked), and on any failure.
  static bool UnPinFromTaskBar(const std::wstring& path);
};

// Index of the first element equal to `text` (case-sensitive), -1 when none.
ZN_API int IndexOfString(const std::vector<std::wstring>& list, const std::wstring& text);

}  // namespace ZnLib

#endif  // COMMON_SYSTEM_ZN_SHELL_UTILS_H_
