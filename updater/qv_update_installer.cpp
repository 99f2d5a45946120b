#include "updater/qv_update_installer.h"

#include <windows.h>
#include <tlhelp32.h>

#include <cwctype>
#include <utility>

#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_file_system_utils.h"
#include "common/foundation/zn_log.h"
#include "common/foundation/zn_md5_utils.h"
#include "src/client/qv_path_utils.h"

namespace ZnLib {
namespace updater {
namespace {

constexpr wchar_t kTeacherImage[] = L"QVTeacher.exe";
constexpr wchar_t kGuardianImage[] = L"QVTeacherProtect.exe";
constexpr wchar_t kUninstallKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QVTeacher";
constexpr wchar_t kBackupSuffix[] = L".old";
// Beside the installed file, so that the last step is a rename on one volume.
constexpr wchar_t kIncomingSuffix[] = L".new";

bool FileExists(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring FolderOf(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

class HandleCloser {
 public:
  explicit HandleCloser(HANDLE handle) : handle_(handle) {}
  ~HandleCloser() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  HandleCloser(const HandleCloser&) = delete;
  HandleCloser& operator=(const HandleCloser&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

bool InstallOne(const UpdateFileInfo& file) {
  const std::wstring& target = file.installed_path;
  const std::wstring backup = target + kBackupSuffix;
  const std::wstring incoming = target + kIncomingSuffix;

  const std::wstring folder = FolderOf(target);
  if (!folder.empty() && !ZNFilePathUtils::CreateDirectories(folder)) {
    ZN_LOGF_ERROR(L"update: cannot create %s (%lu)", folder.c_str(), GetLastError());
    return false;
  }
  // An earlier run stopped between renaming the old file aside and moving
  // the new one in: the backup is the only copy left.
  if (!FileExists(target) && FileExists(backup)) {
    if (!MoveFileW(backup.c_str(), target.c_str())) {
      ZN_LOGF_ERROR(L"update: cannot restore %s (%lu)", backup.c_str(), GetLastError());
    }
  }
  if (FileExists(backup)) ZNFileSystemUtils::DeleteFileAlways(backup);

  ZNFileSystemUtils::DeleteFileAlways(incoming);
  if (!CopyFileW(file.staged_path.c_str(), incoming.c_str(), FALSE)) {
    ZN_LOGF_ERROR(L"update: cannot copy %s to %s (%lu)", file.staged_path.c_str(),
                  incoming.c_str(), GetLastError());
    ZNFileSystemUtils::DeleteFileAlways(incoming);
    return false;
  }
  if (!SameDigest(FileMd5(incoming), file.md5)) {
    // Changed in the staging folder since it was checked: never install it.
    ZN_LOGF_ERROR(L"update: %s does not match its MD5 %s; deleted", file.staged_path.c_str(),
                  file.md5.c_str());
    ZNFileSystemUtils::DeleteFileAlways(incoming);
    ZNFileSystemUtils::DeleteFileAlways(file.staged_path);
    return false;
  }
  if (!ZNFileSystemUtils::MyMoveFileEx(incoming, target, backup)) {
    ZN_LOGF_ERROR(L"update: cannot move %s onto %s (%lu); it stays staged", incoming.c_str(),
                  target.c_str(), GetLastError());
    ZNFileSystemUtils::DeleteFileAlways(incoming);
    return false;
  }
  ZNFileSystemUtils::DeleteFileAlways(file.staged_path);
  return true;
}

}  // namespace

QVUpdatePaths QVUpdatePaths::FromSystem() {
  QVUpdatePaths paths;
  paths.install_root = QVPathUtils::GetRootDir();
  paths.staging_dir = QVPathUtils::GetUpdatePackageDir();
  paths.config_file = QVPathUtils::GetConfigFilePath();
  paths.teacher_exe = QVPathUtils::GetTeacherExePath();
  paths.teacher_image = kTeacherImage;
  paths.guardian_image = kGuardianImage;
  paths.uninstall_key = kUninstallKey;
  return paths;
}

std::wstring FileMd5(const std::wstring& path) {
  unsigned char digest[16];
  return ZNMD5Utils::GetFileMD5String(path, digest);
}

bool SameDigest(const std::wstring& computed, const std::wstring& expected) {
  if (computed.empty() || computed.size() != expected.size()) return false;
  for (size_t i = 0; i < computed.size(); ++i) {
    if (towupper(computed[i]) != towupper(expected[i])) return false;
  }
  return true;
}

bool KillProcessByImageName(const std::wstring& image_name) {
  HandleCloser snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snapshot.get() == INVALID_HANDLE_VALUE) return true;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == self || _wcsicmp(entry.szExeFile, image_name.c_str()) != 0) {
      continue;
    }
    HandleCloser process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                                     entry.th32ProcessID));
    if (process.get() == nullptr) {
      ZN_LOGF_ERROR(L"update: cannot open %s (%lu, error %lu)", image_name.c_str(),
                    entry.th32ProcessID, GetLastError());
      return false;
    }
    TerminateProcess(process.get(), 0);
    WaitForSingleObject(process.get(), INFINITE);
  }
  return true;
}

bool KillTeacherProcess() { return KillProcessByImageName(kTeacherImage); }

bool RecordNewVersion(const QVUpdatePaths& paths, const std::wstring& version) {
  const std::wstring folder = FolderOf(paths.config_file);
  if (!folder.empty()) ZNFilePathUtils::CreateDirectories(folder);
  if (paths.config_file.empty() ||
      !WritePrivateProfileStringW(L"INTRODUCT", L"ENABLE", L"1", paths.config_file.c_str())) {
    ZN_LOGF_ERROR(L"update: cannot write %s (%lu)", paths.config_file.c_str(), GetLastError());
  }

  // Created in the 32-bit view whatever the build: that is where the
  // installer keeps the entry.
  HKEY key = nullptr;
  const LONG opened = RegCreateKeyExW(HKEY_LOCAL_MACHINE, paths.uninstall_key.c_str(), 0, nullptr,
                                      0, KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_32KEY,
                                      nullptr, &key, nullptr);
  if (opened != ERROR_SUCCESS) {
    ZN_LOGF_ERROR(L"update: cannot open the uninstall key %s (%ld)", paths.uninstall_key.c_str(),
                  opened);
    return false;
  }
  const std::wstring name = L"Artevia老师端" + version;
  for (const auto& value : {std::make_pair(L"DisplayName", &name),
                            std::make_pair(L"DisplayVersion", &version)}) {
    const LONG written = RegSetValueExW(
        key, value.first, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.second->c_str()),
        static_cast<DWORD>((value.second->size() + 1) * sizeof(wchar_t)));
    if (written != ERROR_SUCCESS) {
      ZN_LOGF_ERROR(L"update: cannot write %s of the uninstall entry (%ld)", value.first, written);
    }
  }
  RegCloseKey(key);
  return true;
}

int InstallStagedFiles(const std::vector<UpdateFileInfo>& files) {
  int installed = 0;
  for (const UpdateFileInfo& file : files) {
    if (InstallOne(file)) {
      ++installed;
      ZN_LOGF_INFO(L"update: installed %s", file.installed_path.c_str());
    }
  }
  return installed;
}

bool StartTeacherClient(const std::wstring& teacher_exe) {
  std::wstring command = L"\"" + teacher_exe + L"\"";
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESHOWWINDOW | STARTF_FORCEOFFFEEDBACK;
  startup.wShowWindow = SW_SHOW;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    ZN_LOGF_ERROR(L"update: cannot start %s (%lu)", teacher_exe.c_str(), GetLastError());
    return false;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

}  // namespace updater
}  // namespace ZnLib
