/*
 * Names the running Windows version and gives the system's install time and the current time as
 * local-time text. The version is read through RtlGetVersion, and GetWindowsVersion tries the rows
 * of kVersions against it one by one with IsVersionAtLeast. Both times go through LocalTimeText,
 * so they share one form of fourteen digits.
 */
#include "common/system/zn_system_info.h"

#include <windows.h>

#include <time.h>

#include <mutex>

#include "common/foundation/zn_string_utils.h"

namespace ZnLib {

namespace {

typedef LONG(WINAPI* RtlGetVersionFn)(OSVERSIONINFOEXW*);

// ntdll is loaded in every Windows process, so its handle is fetched without taking a reference
// and nothing has to be freed. The lookup runs once; a null result is kept as well, and
// IsVersionAtLeast then answers false.
RtlGetVersionFn RtlGetVersionAddress() {
  static std::once_flag once;
  static RtlGetVersionFn address = nullptr;
  std::call_once(once, [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll != nullptr) {
      address = reinterpret_cast<RtlGetVersionFn>(
          reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
    }
  });
  return address;
}

struct VersionRow {
  unsigned major;
  unsigned minor;
  unsigned servicePack;
  const wchar_t* name;
};

// Newest first, and within a version the highest service pack first, because GetWindowsVersion
// stops at the first row the system reaches. Windows 7 SP1 also satisfies the plain Windows 7 row,
// which would hide the SP1 row if it came earlier.
const VersionRow kVersions[] = {
    {10, 0, 0, L"Microsoft Windows 10"},
    {6, 3, 0, L"Microsoft Windows 8.1"},
    {6, 2, 0, L"Microsoft Windows 8"},
    {6, 1, 1, L"Microsoft Windows 7 SP1"},
    {6, 1, 0, L"Microsoft Windows 7"},
    {6, 0, 2, L"Microsoft Windows Vista SP2"},
    {6, 0, 1, L"Microsoft Windows Vista SP1"},
    {6, 0, 0, L"Microsoft Windows Vista"},
    {5, 1, 3, L"Microsoft Windows XP Professional SP3"},
    {5, 1, 2, L"Microsoft Windows XP Professional SP2"},
    {5, 1, 1, L"Microsoft Windows XP Professional SP1"},
    {5, 1, 0, L"Microsoft Windows XP Professional"},
};

// Gives empty text if the time can't be converted. tm_year counts from 1900 and tm_mon from 0, so
// 5 March 2020, 07:08:09, becomes "20200305070809".
std::wstring LocalTimeText(__time64_t seconds) {
  struct tm local = {};
  if (_localtime64_s(&local, &seconds) != 0) return std::wstring();
  std::wstring text;
  ZNStringUtils::Format(text, L"%04d%02d%02d%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
                        local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

}  // namespace

bool ZNSystemInfo::IsVersionAtLeast(unsigned major, unsigned minor, unsigned servicePack) {
  RtlGetVersionFn getVersion = RtlGetVersionAddress();
  if (getVersion == nullptr) return false;
  OSVERSIONINFOEXW info;
  ZeroMemory(&info, sizeof(info));
  info.dwOSVersionInfoSize = sizeof(info);
  if (getVersion(&info) != 0) return false;
  // A lower part counts only when those above it are equal: 6.2 without a service pack is at least
  // 6.1 SP1, as the minor version already decides.
  if (info.dwMajorVersion != major) return info.dwMajorVersion > major;
  if (info.dwMinorVersion != minor) return info.dwMinorVersion > minor;
  return info.wServicePackMajor >= servicePack;
}

// On true, the numbers are those of the matched row; on false, the three outputs are left
// unchanged.
bool ZNSystemInfo::GetWindowsVersion(std::wstring& name, unsigned& major, unsigned& minor) {
  for (const VersionRow& row : kVersions) {
    if (IsVersionAtLeast(row.major, row.minor, row.servicePack)) {
      name = row.name;
      major = row.major;
      minor = row.minor;
      return true;
    }
  }
  return false;
}

std::wstring ZNSystemInfo::GetSystemInstallTime() {
  DWORD installDate = 0;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
                    KEY_READ, &key) == ERROR_SUCCESS) {
    DWORD type = 0;
    DWORD value = 0;
    DWORD size = sizeof(value);
    if (RegQueryValueExW(key, L"InstallDate", nullptr, &type, reinterpret_cast<BYTE*>(&value),
                         &size) == ERROR_SUCCESS &&
        type == REG_DWORD && size == sizeof(value)) {
      installDate = value;
    }
    RegCloseKey(key);
  }
  std::wstring text = LocalTimeText(static_cast<__time64_t>(installDate));
  // Keeps the result at fourteen characters: if the conversion gave empty text, the caller gets
  // fourteen zeros.
  if (text.size() < 14) text.append(14 - text.size(), L'0');
  return text.substr(0, 14);
}

std::wstring ZNSystemInfo::GetSystemCurrentTime() { return LocalTimeText(_time64(nullptr)); }

}  // namespace ZnLib
