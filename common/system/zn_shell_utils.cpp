/*
 * Wraps shell, registry, token and window calls in static functions that keep nothing between
 * calls. The folder getters all go through GetSpecialFolderPath, whose empty text on failure is
 * passed on as it is. OpenUrl takes the program from GetSystemDefaultBrowerPath and its parameter
 * from QuoteArgument, while the environment members just forward to ZNEnvironmentVariable.
 * Registry keys, the SID and the process handle opened here are released before returning; the
 * handle from WinShellExecuteEx goes to its caller instead.
 */
#include "common/system/zn_shell_utils.h"

#include <windows.h>

#include <shellapi.h>
#include <shlobj.h>

#include <vector>

#include "common/foundation/zn_file_name.h"
#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_log.h"
#include "common/foundation/zn_shared_library.h"
#include "common/foundation/zn_string_utils.h"
#include "common/system/zn_environment_variable.h"
#include "common/system/zn_window_utils.h"

namespace ZnLib {

namespace {

// Begins with a backslash because it is appended to folders that have no trailing delimiter.
const wchar_t kQuickLaunchTail[] = L"\\Microsoft\\Internet Explorer\\Quick Launch";
const wchar_t kEmulationKey[] =
    L"SOFTWARE\\Microsoft\\Internet Explorer\\Main\\FeatureControl\\FEATURE_BROWSER_EMULATION";
// Written by SetIEEmulation in place of the caller's value when the program has no usable value
// yet.
const DWORD kUnsetEmulation = 9999;

// The text of a REG_SZ or REG_EXPAND_SZ value (unexpanded); false when the
// key or value is missing or of another type.
bool ReadRegText(HKEY root, const wchar_t* path, const wchar_t* name, std::wstring& text) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD type = 0;
  DWORD size = 0;
  // The first query passes no buffer and only learns the type and the size in bytes.
  LONG result = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
  bool ok = false;
  if (result == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ)) {
    // The size is in bytes, so 10 bytes give 10 / 2 + 1 = 6 characters. The extra zero ends the
    // text even when the value was stored without a terminator, which the registry allows.
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = size;
    // `got` limits the read to the size measured before; a value that has grown since then makes
    // this call fail and the function return false.
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &got) ==
        ERROR_SUCCESS) {
      // Copies up to the first null, which drops the stored terminator and the spare zeros.
      text.assign(buffer.data());
      ok = true;
    }
  }
  RegCloseKey(key);
  return ok;
}

// An empty folder stays empty, so a failed lookup does not turn into a path that starts at the
// root of the current drive.
std::wstring WithTail(std::wstring folder, const wchar_t* tail) {
  if (!folder.empty()) folder += tail;
  return folder;
}

// One argument for a command line that CommandLineToArgvW reads back
// unchanged; false when the text holds a double quote.
bool QuoteArgument(const std::wstring& text, std::wstring& quoted) {
  if (text.find(L'"') != std::wstring::npos) return false;
  quoted = L"\"" + text;
  // Backslashes right before the closing quote would escape it.
  size_t trailing = 0;
  while (trailing < text.size() && text[text.size() - 1 - trailing] == L'\\') ++trailing;
  quoted.append(trailing, L'\\');
  quoted += L"\"";
  return true;
}

}  // namespace

std::wstring ZNShellUtils::GetSpecialFolderPath(int csidl) {
  wchar_t buffer[MAX_PATH] = {0};
  if (!SHGetSpecialFolderPathW(nullptr, buffer, csidl, FALSE)) return std::wstring();
  return buffer;
}

std::wstring ZNShellUtils::GetAUDesktopDirectory() {
  return GetSpecialFolderPath(CSIDL_COMMON_DESKTOPDIRECTORY);
}

std::wstring ZNShellUtils::GetAUQuickLaunchDirectory() {
  return WithTail(GetSpecialFolderPath(CSIDL_COMMON_APPDATA), kQuickLaunchTail);
}

std::wstring ZNShellUtils::GetAUStartProgramsDirectory() {
  return GetSpecialFolderPath(CSIDL_COMMON_PROGRAMS);
}

std::wstring ZNShellUtils::GetCUAppDataDirectory() { return GetSpecialFolderPath(CSIDL_APPDATA); }

std::wstring ZNShellUtils::GetCUCookiesDirectory() { return GetSpecialFolderPath(CSIDL_COOKIES); }

// CSIDL_DESKTOPDIRECTORY is the folder on disk, whereas CSIDL_DESKTOP stands for the virtual root
// of the shell.
std::wstring ZNShellUtils::GetCUDesktopDirectory() {
  return GetSpecialFolderPath(CSIDL_DESKTOPDIRECTORY);
}

std::wstring ZNShellUtils::GetCUFavoritesDirectory() {
  return GetSpecialFolderPath(CSIDL_FAVORITES);
}

std::wstring ZNShellUtils::GetCULocalSettingsDirectory() {
  const std::wstring local = GetSpecialFolderPath(CSIDL_LOCAL_APPDATA);
  // Cuts the last path part: C:\Users\me\AppData\Local gives C:\Users\me\AppData. An empty text
  // from a failed lookup has no backslash and ends in the empty result below.
  const size_t slash = local.rfind(L'\\');
  if (slash == std::wstring::npos) return std::wstring();
  return local.substr(0, slash);
}

std::wstring ZNShellUtils::GetCUQuickLaunchDirectory() {
  return WithTail(GetSpecialFolderPath(CSIDL_APPDATA), kQuickLaunchTail);
}

std::wstring ZNShellUtils::GetCURecentDirectory() { return GetSpecialFolderPath(CSIDL_RECENT); }

std::wstring ZNShellUtils::GetCUStartProgramsDirectory() {
  return GetSpecialFolderPath(CSIDL_PROGRAMS);
}

bool ZNShellUtils::AllowMeesageForNT6(unsigned message, bool allow) {
  typedef BOOL(WINAPI * ChangeFilterFn)(UINT, DWORD);
  ZNSharedLibrary user32;
  if (!user32.LoadSharedLib(L"user32.dll")) return false;
  // Looked up at run time so that the program still loads on a system whose user32.dll lacks the
  // function.
  ChangeFilterFn change = reinterpret_cast<ChangeFilterFn>(
      reinterpret_cast<void*>(user32.GetSharedLibProc("ChangeWindowMessageFilter")));
  if (change == nullptr) return false;
  // The filter set this way applies to the whole process, not to a single window.
  return change(message, allow ? 1 /* MSGFLT_ADD */ : 2 /* MSGFLT_REMOVE */) != FALSE;
}

bool ZNShellUtils::CreateIconFolder(const std::wstring& folder, const std::wstring& iconFile) {
  if (!ZNFilePathUtils::IsDirectory(folder)) ZNFilePathUtils::CreateDirectories(folder);
  const std::wstring settings = ZNFileName::JoinFileName(folder, L"desktop.ini");
  bool current = false;
  if (ZNFilePathUtils::IsExistsFile(settings)) {
    wchar_t icon[MAX_PATH] = {0};
    GetPrivateProfileStringW(L".ShellClassInfo", L"IconFile", L"", icon, MAX_PATH,
                             settings.c_str());
    // An entry that already names this icon, in any case, leaves desktop.ini unwritten; a missing
    // entry reads as empty text.
    current = ZNStringUtils::CompareNoCase(icon, iconFile) == 0;
  }
  if (!current) {
    // The profile call creates the file when it is missing and leaves its other entries alone.
    WritePrivateProfileStringW(L".ShellClassInfo", L"IconFile", iconFile.c_str(), settings.c_str());
    WritePrivateProfileStringW(L".ShellClassInfo", L"IconIndex", L"0", settings.c_str());
    const DWORD attributes = GetFileAttributesW(settings.c_str());
    // The failure value has all bits set, so it must not reach the OR below as if it were a set of
    // attributes.
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      SetFileAttributesW(settings.c_str(), attributes | FILE_ATTRIBUTE_HIDDEN);
    }
  }
  // The shell reads desktop.ini only in folders marked as system folders.
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  // Done even when desktop.ini was already current, so a folder that has lost the attribute gets
  // it back.
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    SetFileAttributesW(folder.c_str(), attributes | FILE_ATTRIBUTE_SYSTEM);
  }
  return true;
}

std::wstring ZNShellUtils::GetSystemDefaultBrowerPath() {
  std::wstring command;
  std::wstring path;
  // The null name reads the key's default value, which holds the command line registered for http
  // addresses.
  if (ReadRegText(HKEY_CLASSES_ROOT, L"http\\shell\\open\\command", nullptr, command) &&
      !command.empty()) {
    if (command[0] == L'"') {
      const size_t close = command.find(L'"', 1);
      // For "C:\b.exe" "%1" the closing quote is at index 9, and 8 characters from index 1 give
      // C:\b.exe. Without a closing quote the rest of the text is taken.
      path = close == std::wstring::npos ? command.substr(1) : command.substr(1, close - 1);
    } else {
      // With no space in the command, find gives npos and the whole text is the path.
      path = command.substr(0, command.find(L' '));
    }
    // Clearing a path whose file is gone lets the fallback below run, as it does when nothing is
    // registered.
    if (!ZNFilePathUtils::IsExistsFile(path)) path.clear();
  }
  if (path.empty()) {
    const std::wstring programs = GetSpecialFolderPath(CSIDL_PROGRAM_FILES);
    if (!programs.empty()) {
      const std::wstring ie =
          ZNFileName::JoinFileName(programs, L"Internet Explorer\\IEXPLORE.EXE");
      if (ZNFilePathUtils::IsExistsFile(ie)) path = ie;
    }
  }
  return path;
}

void ZNShellUtils::OpenUrl(const std::wstring& url) {
  const std::wstring browser = GetSystemDefaultBrowerPath();
  if (browser.empty()) {
    ShellExecuteW(nullptr, L"open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    return;
  }
  // Unquoted, an address such as "x --flag" would hand the browser switches.
  std::wstring parameter;
  if (!QuoteArgument(url, parameter)) {
    ZN_LOG_WARN(L"ZNShellUtils: address with a double quote not opened");
    return;
  }
  // The browser is the file to open and the address only its parameter, so the shell does not
  // choose a program by the address.
  ShellExecuteW(nullptr, L"open", browser.c_str(), parameter.c_str(), nullptr, SW_SHOWNORMAL);
}

bool ZNShellUtils::IsRunAsAdministrator() {
  SID_IDENTIFIER_AUTHORITY authority = SECURITY_NT_AUTHORITY;
  PSID administrators = nullptr;
  // Builds S-1-5-32-544, the built-in Administrators group, from its two sub-authorities; the
  // remaining zeros are unused slots.
  if (!AllocateAndInitializeSid(&authority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS,
                                0, 0, 0, 0, 0, 0, &administrators)) {
    return false;
  }
  BOOL member = FALSE;
  // A null token means the calling thread's own identity. Only an enabled group counts, so an
  // administrator's program that runs without elevation under UAC gets false.
  const bool ok = CheckTokenMembership(nullptr, administrators, &member) != FALSE;
  FreeSid(administrators);
  return ok && member != FALSE;
}

bool ZNShellUtils::IsUACOpend() {
  const DWORD version = GetVersion();
  // The low byte of the low word is the major version, and 6 is Vista, the first system with UAC.
  if (LOBYTE(LOWORD(version)) < 6) return false;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System", 0, KEY_READ,
                    &key) != ERROR_SUCCESS) {
    return true;
  }
  DWORD type = 0;
  DWORD value = 1;
  DWORD size = sizeof(value);
  const LONG result =
      RegQueryValueExW(key, L"EnableLUA", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  // Only a DWORD of the full four bytes is believed; anything else counts as UAC being on, as does
  // a key that can't be opened.
  if (result != ERROR_SUCCESS || type != REG_DWORD || size != sizeof(value)) return true;
  return value != 0;
}

bool ZNShellUtils::KillProcessByHwnd(HWND window, bool sendClose, unsigned timeout, unsigned wParam,
                                     long lParam) {
  if (window == nullptr) return true;
  if (sendClose) {
    DWORD_PTR answer = 0;
    // Non-zero means that the window procedure returned in time, not that the window has closed or
    // its process ended. Zero, from a timeout or an error, falls through to termination.
    if (SendMessageTimeoutW(window, WM_CLOSE, wParam, lParam, SMTO_NORMAL, timeout, &answer)) {
      return true;
    }
  }
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  // The id keeps its initial 0 when the handle no longer belongs to a window.
  if (pid == 0) return false;
  HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  if (process == nullptr) return false;
  // Termination is only started here: the call may return before the process is gone, so a caller
  // that needs it gone has to wait. The exit code it leaves is 0.
  const bool ended = TerminateProcess(process, 0) != FALSE;
  CloseHandle(process);
  return ended;
}

UINT_PTR CALLBACK ZNShellUtils::OFNCenterWindow(HWND window, UINT message, WPARAM, LPARAM) {
  if (message == WM_INITDIALOG) {
    // An Explorer-style dialog passes its hook a child window, so the dialog to move is that
    // window's parent.
    HWND dialog = GetParent(window);
    ZNWindowUtils::CenterWindow(dialog);
    HWND control = GetDlgItem(dialog, 0x410);
    if (control != nullptr) ShowWindow(control, SW_HIDE);
  }
  // Zero leaves the message to the default dialog processing.
  return 0;
}

void ZNShellUtils::SetIEEmulation(const std::wstring& exeName, unsigned value) {
  HKEY key = nullptr;
  // Opens the key or creates it when missing. Writing under HKEY_LOCAL_MACHINE normally needs
  // elevation; without it the function returns here and changes nothing.
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kEmulationKey, 0, nullptr, 0,
                      KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return;
  }
  DWORD type = 0;
  DWORD current = 0;
  DWORD size = sizeof(current);
  // A value of another type or size counts as not known, the same as a missing one.
  const bool known = RegQueryValueExW(key, exeName.c_str(), nullptr, &type,
                                      reinterpret_cast<BYTE*>(&current), &size) == ERROR_SUCCESS &&
                     type == REG_DWORD && size == sizeof(current);
  if (!known || current != value) {
    // With `value` 11000 and nothing stored, the first call writes 9999, the second finds a
    // different known value and writes 11000, and a third writes nothing.
    const DWORD written = known ? value : kUnsetEmulation;
    RegSetValueExW(key, exeName.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&written),
                   sizeof(written));
  }
  RegCloseKey(key);
}

std::wstring ZNShellUtils::GetEnvironmentRealPath(const std::wstring& path) {
  return ZNEnvironmentVariable::GetEnvironmentRealPath(path);
}

bool ZNShellUtils::RefreshProcessEnvironment(std::wstring name) {
  return ZNEnvironmentVariable::RefreshProcessEnvironment(name);
}

bool ZNShellUtils::RefreshSystemEnvironment() {
  return ZNEnvironmentVariable::RefreshSystemEnvironment();
}

bool ZNShellUtils::WinShellExecuteEx(const wchar_t* verb, const wchar_t* file,
                                     const wchar_t* parameters, const wchar_t* folder,
                                     void** process, unsigned long* error, unsigned long mask,
                                     HWND owner, int showCommand) {
  SHELLEXECUTEINFOW info;
  ZeroMemory(&info, sizeof(info));
  info.cbSize = sizeof(info);
  // Without an owner the calling thread's active window is used, which may itself be null.
  info.hwnd = owner != nullptr ? owner : GetActiveWindow();
  info.lpVerb = verb;
  info.lpFile = file;
  info.lpParameters = parameters;
  info.lpDirectory = folder;
  info.nShow = showCommand;
  // The shell fills hProcess only when this flag is set. The output is cleared first, so a failed
  // start leaves the caller with null and not an old handle.
  if (process != nullptr) {
    *process = nullptr;
    mask |= SEE_MASK_NOCLOSEPROCESS;
  }
  info.fMask = mask;
  if (!ShellExecuteExW(&info)) {
    // Read straight after the failure, before another call can replace the thread's last error.
    if (error != nullptr) *error = GetLastError();
    return false;
  }
  // May be null even on success, for instance when a running program took over the request.
  if (process != nullptr) *process = info.hProcess;
  // The shell reports success in hInstApp as a value above 32; lower ones are error codes.
  return reinterpret_cast<INT_PTR>(info.hInstApp) > 32;
}

// Searches from the front, so the lowest index wins among equal elements: looking for b in a, b, b
// gives 1.
int IndexOfString(const std::vector<std::wstring>& list, const std::wstring& text) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == text) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace ZnLib
