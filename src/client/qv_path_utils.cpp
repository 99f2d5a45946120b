/*
 * Composes paths by adding fixed tails to one of three bases: the running program's folder, the
 * user's application-data folder or the temporary folder. The functions build on each other, so a
 * change to a base reaches everything below it. The flags and the test override are plain globals
 * read without a lock, which is why they must be set before other threads ask for paths.
 * SetupPathEnvironment stands apart: it finds the program folder itself and changes the process's
 * PATH.
 */
#include "src/client/qv_path_utils.h"

#include <windows.h>
#include <shlobj.h>

#include "common/foundation/zn_file_name.h"
#include "common/foundation/zn_file_system_utils.h"
#include "common/foundation/zn_shared_library.h"

namespace ZnLib {

namespace {

bool g_use_parent_dir = true;
bool g_inner_platform = false;

// Kept apart from the string, so that an empty override can stand for an unknown folder instead of
// meaning no override.
bool g_appdata_overridden = false;
std::wstring g_appdata_override;

std::wstring UserAppDataFolder() {
  if (g_appdata_overridden) return g_appdata_override;
  wchar_t folder[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder))) {
    return std::wstring();
  }
  return folder;
}

// A data place under the per-user folder; empty with it, so that nobody
// writes or removes relative to the current folder.
std::wstring UnderAppData(const std::wstring& tail) {
  // The folder already ends with a backslash, so the tail must not begin with one.
  const std::wstring data = QVPathUtils::GetAppDataDir();
  if (data.empty()) return std::wstring();
  return data + tail;
}

std::wstring UnderLogFolder(const std::wstring& name) {
  std::wstring temp;
  if (!ZNFileSystemUtils::MyGetTempPath(temp) || temp.empty()) return std::wstring();
  if (temp.back() != L'\\') temp += L'\\';
  return temp + L"QuaveraLog\\" + name;
}

}  // namespace

void QVPathUtils::SetUseParentDir(bool use_parent) { g_use_parent_dir = use_parent; }

void QVPathUtils::SetInnerPlatform(bool inner) { g_inner_platform = inner; }

bool QVPathUtils::IsInnerPlatform() { return g_inner_platform; }

std::wstring QVPathUtils::GetModuleDir() {
  const std::wstring module = ZNSharedLibrary::GetModuleFullName(nullptr);
  std::wstring folder;
  // The folder keeps its trailing backslash; GetSysDbPath and others append names to it directly.
  if (module.empty() || !ZNFileSystemUtils::GetOnlyDirPrefix(module, folder)) {
    return std::wstring();
  }
  return folder;
}

std::wstring QVPathUtils::GetRootDir() {
  const std::wstring module_dir = GetModuleDir();
  if (module_dir.empty() || !g_use_parent_dir) return module_dir;
  return ZNFileName::GetParentDirectory(module_dir);
}

std::wstring QVPathUtils::GetBinDir() { return GetRootDir() + L"bin\\"; }

std::wstring QVPathUtils::GetAgentDir() { return GetRootDir() + L"agent\\"; }

std::wstring QVPathUtils::GetAgentConfDir() { return GetAgentDir() + L"conf\\"; }

std::wstring QVPathUtils::GetAudioDir() { return GetRootDir() + L"Audio\\"; }

std::wstring QVPathUtils::GetGuardianExePath() {
  return GetRootDir() + L"QVTeacherProtect.exe";
}

std::wstring QVPathUtils::GetTeacherExePath() { return GetBinDir() + L"QVTeacher.exe"; }

std::wstring QVPathUtils::GetUpdaterExePath() { return GetBinDir() + L"QVUpdate.exe"; }

std::wstring QVPathUtils::GetAgentExePath() { return GetAgentDir() + L"QVAgent.exe"; }

std::wstring QVPathUtils::GetPlatformFilePath() { return GetBinDir() + L"platform.txt"; }

std::wstring QVPathUtils::GetSysDbPath() { return GetModuleDir() + L"sys.db"; }

namespace {

// Takes the edition as an argument instead of reading g_inner_platform, so GetConfigFilePathOf can
// name the other edition's folder without switching the process.
std::wstring AppDataDirOf(bool inner_platform) {
  std::wstring folder = UserAppDataFolder();
  if (folder.empty()) return std::wstring();
  if (folder.back() != L'\\') folder += L'\\';
  return folder + L"Quavera\\" + (inner_platform ? L"Teacher_Inner\\" : L"Teacher\\");
}

}  // namespace

std::wstring QVPathUtils::GetAppDataDir() { return AppDataDirOf(g_inner_platform); }

std::wstring QVPathUtils::GetConfigFilePath() { return UnderAppData(L"config.cfg"); }

std::wstring QVPathUtils::GetConfigFilePathOf(bool inner_platform) {
  // UnderAppData would use the process's own edition, so the empty check is repeated here.
  const std::wstring data = AppDataDirOf(inner_platform);
  if (data.empty()) return std::wstring();
  return data + L"config.cfg";
}

std::wstring QVPathUtils::GetUserDbPath() { return UnderAppData(L"user.db"); }

std::wstring QVPathUtils::GetDownloadDir() { return UnderAppData(L"Download\\"); }

std::wstring QVPathUtils::GetExamResultDir() { return UnderAppData(L"ExamResult\\"); }

std::wstring QVPathUtils::GetUpdatePackageDir() { return UnderAppData(L"UpdatePackage\\"); }

std::wstring QVPathUtils::GetAppDataAgentConfDir() { return UnderAppData(L"agent-conf\\"); }

std::wstring QVPathUtils::GetNginxConfPath() {
  const std::wstring folder = GetAppDataAgentConfDir();
  // Without this check the bare file name would be returned, which is relative to the current
  // folder.
  if (folder.empty()) return std::wstring();
  return folder + (g_inner_platform ? L"nginx-inner.conf" : L"nginx.conf");
}

std::wstring QVPathUtils::GetLogFilePath() { return UnderLogFolder(L"qv.log"); }

std::wstring QVPathUtils::GetAccessLogPath() { return UnderLogFolder(L"access.log"); }

std::wstring QVPathUtils::GetProxyAccessLogPath() {
  return UnderLogFolder(L"proxy.access.log");
}

std::wstring QVPathUtils::GetClientVersion() {
  wchar_t text[64] = {};
  // _snwprintf writes no terminator when the text fills its limit; stopping at 63 keeps the last
  // zero of the array in place.
  _snwprintf(text, 63, L"%d.%d.%d.%d", 1, 6, 4, 1084);
  return text;
}

void QVPathUtils::SetAppDataForTesting(const std::wstring& folder) {
  g_appdata_overridden = true;
  g_appdata_override = folder;
}

void QVPathUtils::ClearAppDataForTesting() {
  g_appdata_overridden = false;
  g_appdata_override.clear();
}

void SetupPathEnvironment() {
  std::wstring old_path;
  const DWORD size = GetEnvironmentVariableW(L"path", nullptr, 0);
  if (size > 0) {
    // The first call counts the terminator, the second doesn't: for C:\old;D:\other, size is 16
    // and got is 15. A count not below size means the value didn't fit, so the buffer's contents
    // aren't used.
    old_path.resize(size);
    const DWORD got = GetEnvironmentVariableW(L"path", &old_path[0], size);
    old_path.resize(got < size ? got : 0);
  }

  wchar_t module[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, module, MAX_PATH);
  // A length of MAX_PATH means the path was cut. It is treated as empty, so no backslash is found
  // and PATH stays unchanged.
  std::wstring folder(module, length < MAX_PATH ? length : 0);
  const size_t slash = folder.rfind(L'\\');
  // Without the program's own folder the entries would be relative to the
  // current folder, a place libraries must never bind from.
  if (slash == std::wstring::npos) return;
  folder = folder.substr(0, slash + 1);

  const std::wstring value = folder + L"bin;" + folder + L";" + old_path;
  SetEnvironmentVariableW(L"path", value.c_str());
}

}  // namespace ZnLib
