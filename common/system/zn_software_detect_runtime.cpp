// The runtime-file checks of ZNSoftwareDetect: the side-by-side folders of
// the 2005 and 2008 runtimes and the system-folder files of 2010 and 2012.
#include <windows.h>

#include <shlobj.h>

#include <mutex>
#include <string>

#include "common/foundation/zn_file_path_utils.h"
#include "common/system/zn_reported_os_version.h"
#include "common/system/zn_software_detect.h"
#include "common/system/zn_wow_fs_redirection_helper.h"

namespace ZnLib {

namespace {

// Guards the three test values below. The readers lock separately for each value, so a layout
// should be set before a check starts and not changed while one runs.
std::mutex g_layoutLock;
std::wstring g_windowsForTesting;
std::wstring g_systemX86ForTesting;
unsigned g_majorForTesting = 0;

// On failure `folder` is left as it was. An empty path counts as failure too, because a name such
// as "\WinSxS\..." appended to it would be looked up from the root of the current drive.
bool ShellFolder(int csidl, std::wstring& folder) {
  wchar_t path[MAX_PATH] = {0};
  if (FAILED(SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path))) return false;
  folder = path;
  return !folder.empty();
}

// A test folder wins without being checked for existence. The inner block releases the lock before
// the shell is asked, so the lock covers no system call.
bool WindowsFolder(std::wstring& folder) {
  {
    std::lock_guard<std::mutex> hold(g_layoutLock);
    if (!g_windowsForTesting.empty()) {
      folder = g_windowsForTesting;
      return true;
    }
  }
  return ShellFolder(CSIDL_WINDOWS, folder);
}

// The folder of 32-bit system files: System32 on 32-bit Windows, SysWOW64 on
// 64-bit Windows, for either build of this library.
bool SystemX86Folder(std::wstring& folder) {
  {
    std::lock_guard<std::mutex> hold(g_layoutLock);
    if (!g_systemX86ForTesting.empty()) {
      folder = g_systemX86ForTesting;
      return true;
    }
  }
  return ShellFolder(CSIDL_SYSTEMX86, folder);
}

// Gives 0 when the version can't be read. SideBySideInstalled compares with 5 only, so an unknown
// version is treated like the later Windows versions.
unsigned WindowsMajor() {
  {
    std::lock_guard<std::mutex> hold(g_layoutLock);
    if (g_majorForTesting != 0) return g_majorForTesting;
  }
  OSVERSIONINFOW version;
  if (!ReadReportedOsVersion(&version)) return 0;
  return version.dwMajorVersion;
}

// One naming scheme's places for one runtime and architecture. The folders are relative to the
// Windows folder and begin with a backslash but don't end with one, since the file names bring
// their own. The CRT and MFC file names are the same for all schemes and so live in the arrays
// below.
struct SideBySide {
  const wchar_t* atlLibrary;
  const wchar_t* atlFolder;
  const wchar_t* crtFolder;
  const wchar_t* mfcFolder;
};

const wchar_t* const k80Crt[] = {L"\\msvcm80.dll", L"\\msvcp80.dll", L"\\msvcr80.dll"};
const wchar_t* const k80Mfc[] = {L"\\mfc80.dll", L"\\mfc80u.dll", L"\\mfcm80.dll", L"\\mfcm80u.dll"};
const wchar_t* const k90Crt[] = {L"\\msvcm90.dll", L"\\msvcp90.dll", L"\\msvcr90.dll"};
const wchar_t* const k90Mfc[] = {L"\\mfc90.dll", L"\\mfc90u.dll", L"\\mfcm90.dll", L"\\mfcm90u.dll"};

// Windows XP and Server 2003 name side-by-side folders "x-ww", later
// versions "none"; the same rule for both architectures.
bool SideBySideInstalled(const SideBySide& xpNames, const SideBySide& laterNames,
                         const wchar_t* const (&crt)[3], const wchar_t* const (&mfc)[4]) {
  // Eight files must exist: one ATL, three CRT and four MFC; the first absent one settles the
  // answer. No file version is read, because the version is part of the folder names, so only that
  // exact build is found.
  std::wstring windows;
  if (!WindowsFolder(windows)) return false;
  const SideBySide& names = WindowsMajor() == 5 ? xpNames : laterNames;
  if (!ZNFilePathUtils::IsExistsFile(windows + names.atlFolder + names.atlLibrary)) return false;
  for (const wchar_t* file : crt) {
    if (!ZNFilePathUtils::IsExistsFile(windows + names.crtFolder + file)) return false;
  }
  for (const wchar_t* file : mfc) {
    if (!ZNFilePathUtils::IsExistsFile(windows + names.mfcFolder + file)) return false;
  }
  return true;
}

// All seven files must exist, but only `mfc` has its version read. It is one of the seven, given
// with its leading backslash. The version is a lower bound, so a later update of the same runtime
// still passes, unlike with the fixed side-by-side folder names.
bool SystemFilesInstalled(const std::wstring& folder, const wchar_t* const (&files)[7],
                          const wchar_t* mfc, const wchar_t* minimum) {
  for (const wchar_t* file : files) {
    if (!ZNFilePathUtils::IsExistsFile(folder + file)) return false;
  }
  return ZNSoftwareDetect::CheckVersion(folder + mfc, minimum);
}

const wchar_t* const k100Files[] = {L"\\atl100.dll",  L"\\msvcp100.dll", L"\\msvcr100.dll",
                                    L"\\mfc100.dll",  L"\\mfc100u.dll",  L"\\mfcm100.dll",
                                    L"\\mfcm100u.dll"};
const wchar_t* const k110Files[] = {L"\\atl110.dll",  L"\\msvcp110.dll", L"\\msvcr110.dll",
                                    L"\\mfc110.dll",  L"\\mfc110u.dll",  L"\\mfcm110.dll",
                                    L"\\mfcm110u.dll"};

// Needs no redirection helper, since the folder of 32-bit files is asked for by its own identifier
// and not reached through system32.
bool X86SystemFiles(const wchar_t* const (&files)[7], const wchar_t* mfc, const wchar_t* minimum) {
  std::wstring folder;
  return SystemX86Folder(folder) && SystemFilesInstalled(folder, files, mfc, minimum);
}

bool X64SystemFiles(const wchar_t* const (&files)[7], const wchar_t* mfc, const wchar_t* minimum) {
  if (!ZNSoftwareDetect::Is64BitSystem()) return false;
  // In a 32-bit build on 64-bit Windows, system32 would lead to the 32-bit files, and the x86
  // runtime would pass for the x64 one. The helper has to live until the last file is found and
  // the version is read, so it is declared ahead of the whole test.
  ZNWowFsRedirectionHelper redirection;
  std::wstring windows;
  return WindowsFolder(windows) &&
         SystemFilesInstalled(windows + L"\\system32", files, mfc, minimum);
}

}  // namespace

// Every call replaces all three values, so setting one and leaving the others empty or 0 resets
// those. The x86 file checks use systemX86Folder, while the x64 ones use system32 below
// windowsFolder and the side-by-side checks use WinSxS below it.
void ZNSoftwareDetect::SetRuntimeLayoutForTesting(const std::wstring& windowsFolder,
                                                  const std::wstring& systemX86Folder,
                                                  unsigned windowsMajor) {
  std::lock_guard<std::mutex> hold(g_layoutLock);
  g_windowsForTesting = windowsFolder;
  g_systemX86ForTesting = systemX86Folder;
  g_majorForTesting = windowsMajor;
}

// The hexadecimal ending differs between the two schemes and between the components, so a folder
// name can't be made from another by swapping "x-ww" for "none"; each has to be given in full.
bool ZNSoftwareDetect::IsInstalled_VC2005() {
  static const SideBySide kXp = {
      L"\\ATL80.dll", L"\\WinSxS\\x86_Microsoft.VC80.ATL_1fc8b3b9a1e18e3b_8.0.50727.6195_x-ww_a4c618fa",
      L"\\WinSxS\\x86_Microsoft.VC80.CRT_1fc8b3b9a1e18e3b_8.0.50727.6195_x-ww_44262b86",
      L"\\WinSxS\\x86_Microsoft.VC80.MFC_1fc8b3b9a1e18e3b_8.0.50727.6195_x-ww_150c9e8b"};
  static const SideBySide kLater = {
      L"\\ATL80.dll", L"\\WinSxS\\x86_microsoft.vc80.atl_1fc8b3b9a1e18e3b_8.0.50727.6195_none_d1cb102c435421de",
      L"\\WinSxS\\x86_microsoft.vc80.crt_1fc8b3b9a1e18e3b_8.0.50727.6195_none_d09154e044272b9a",
      L"\\WinSxS\\x86_microsoft.vc80.mfc_1fc8b3b9a1e18e3b_8.0.50727.6195_none_cbf5e994470a1a8f"};
  return SideBySideInstalled(kXp, kLater, k80Crt, k80Mfc);
}

// Both architectures share the WinSxS folder and are told apart by the "amd64" and "x86" prefixes.
// File redirection acts on the system folder, not on WinSxS, so unlike X64SystemFiles this needs
// no helper.
bool ZNSoftwareDetect::IsInstalled_VC2005_X64() {
  static const SideBySide kXp = {
      L"\\ATL80.dll", L"\\WinSxS\\amd64_Microsoft.VC80.ATL_1fc8b3b9a1e18e3b_8.0.50727.6195_x-ww_d6cffeda",
      L"\\WinSxS\\amd64_Microsoft.VC80.CRT_1fc8b3b9a1e18e3b_8.0.50727.6195_x-ww_76301166",
      L"\\WinSxS\\amd64_Microsoft.VC80.MFC_1fc8b3b9a1e18e3b_8.0.50727.6195_x-ww_4716846b"};
  static const SideBySide kLater = {
      L"\\ATL80.dll", L"\\WinSxS\\amd64_microsoft.vc80.atl_1fc8b3b9a1e18e3b_8.0.50727.6195_none_8a1dd9552ed7f8d8",
      L"\\WinSxS\\amd64_microsoft.vc80.crt_1fc8b3b9a1e18e3b_8.0.50727.6195_none_88e41e092fab0294",
      L"\\WinSxS\\amd64_microsoft.vc80.mfc_1fc8b3b9a1e18e3b_8.0.50727.6195_none_8448b2bd328df189"};
  return SideBySideInstalled(kXp, kLater, k80Crt, k80Mfc);
}

bool ZNSoftwareDetect::IsInstalled_VC2008() {
  static const SideBySide kXp = {
      L"\\atl90.dll", L"\\WinSxS\\x86_Microsoft.VC90.ATL_1fc8b3b9a1e18e3b_9.0.30729.6161_x-ww_92453bb7",
      L"\\WinSxS\\x86_Microsoft.VC90.CRT_1fc8b3b9a1e18e3b_9.0.30729.6161_x-ww_31a54e43",
      L"\\WinSxS\\x86_Microsoft.VC90.MFC_1fc8b3b9a1e18e3b_9.0.30729.6161_x-ww_028bc148"};
  static const SideBySide kLater = {
      L"\\atl90.dll", L"\\WinSxS\\x86_microsoft.vc90.atl_1fc8b3b9a1e18e3b_9.0.30729.6161_none_51cd0a7abbe4e19b",
      L"\\WinSxS\\x86_microsoft.vc90.crt_1fc8b3b9a1e18e3b_9.0.30729.6161_none_50934f2ebcb7eb57",
      L"\\WinSxS\\x86_microsoft.vc90.mfc_1fc8b3b9a1e18e3b_9.0.30729.6161_none_4bf7e3e2bf9ada4c"};
  return SideBySideInstalled(kXp, kLater, k90Crt, k90Mfc);
}

// The ATL file is spelled in capitals here and in small letters in the x86 check; Windows ignores
// case when it looks up file names.
bool ZNSoftwareDetect::IsInstalled_VC2008_X64() {
  static const SideBySide kXp = {
      L"\\ATL90.dll", L"\\WinSxS\\amd64_Microsoft.VC90.ATL_1fc8b3b9a1e18e3b_9.0.30729.6161_x-ww_c44f2197",
      L"\\WinSxS\\amd64_Microsoft.VC90.CRT_1fc8b3b9a1e18e3b_9.0.30729.6161_x-ww_63af3423",
      L"\\WinSxS\\amd64_Microsoft.VC90.MFC_1fc8b3b9a1e18e3b_9.0.30729.6161_x-ww_3495a728"};
  static const SideBySide kLater = {
      L"\\ATL90.dll", L"\\WinSxS\\amd64_microsoft.vc90.atl_1fc8b3b9a1e18e3b_9.0.30729.6161_none_0a1fd3a3a768b895",
      L"\\WinSxS\\amd64_microsoft.vc90.crt_1fc8b3b9a1e18e3b_9.0.30729.6161_none_08e61857a83bc251",
      L"\\WinSxS\\amd64_microsoft.vc90.mfc_1fc8b3b9a1e18e3b_9.0.30729.6161_none_044aad0bab1eb146"};
  return SideBySideInstalled(kXp, kLater, k90Crt, k90Mfc);
}

// The parts are compared from the left, so an MFC library of 10.0.30319.1 fails on its third part,
// 30319 against 40219, even when all seven files are there.
bool ZNSoftwareDetect::IsInstalled_VC2010() {
  return X86SystemFiles(k100Files, L"\\mfc100.dll", L"10.0.40219.325");
}

bool ZNSoftwareDetect::IsInstalled_VC2010_X64() {
  return X64SystemFiles(k100Files, L"\\mfc100.dll", L"10.0.40219.325");
}

// A library of 11.0.50727.1 is too old here, since 50727 is below 51106.
bool ZNSoftwareDetect::IsInstalled_VC2012() {
  return X86SystemFiles(k110Files, L"\\mfc110.dll", L"11.0.51106.1");
}

bool ZNSoftwareDetect::IsInstalled_VC2012_X64() {
  return X64SystemFiles(k110Files, L"\\mfc110.dll", L"11.0.51106.1");
}

}  // namespace ZnLib
