#include "updater/qv_update_runner.h"

#include <windows.h>
#include <tlhelp32.h>

#include "common/foundation/zn_log.h"
#include "src/client/qv_pending_install.h"

namespace ZnLib {
namespace updater {
namespace {

constexpr wchar_t kRunnerProgram[] = L"QVUpdate.exe";

// Compares without regard to case, as Windows does with paths. The size test comes first, so a
// text shorter than `start` never matches; an empty `start` matches every text.
bool StartsWithText(const std::wstring& text, const std::wstring& start) {
  return text.size() >= start.size() && _wcsnicmp(text.c_str(), start.c_str(), start.size()) == 0;
}

// "C:\Q\bin\Common.dll" gives "Common.dll". Without a separator find_last_of returns npos, npos +
// 1 wraps to 0, and the whole text comes back.
std::wstring NameOf(const std::wstring& path) { return path.substr(path.find_last_of(L"\\/") + 1); }

std::wstring SelfPath() {
  wchar_t path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  // A path too long for the buffer is cut and reported as length MAX_PATH, so that length counts
  // as a failure too and yields an empty text.
  return length > 0 && length < MAX_PATH ? std::wstring(path, length) : std::wstring();
}

}  // namespace

std::vector<std::wstring> LoadedModulesBelow(const std::wstring& folder) {
  std::vector<std::wstring> modules;
  const std::wstring self = SelfPath();
  if (self.empty()) return modules;
  // The program goes in first, before the snapshot can fail: the list is empty only when the
  // program's own path is unknown, and holds at least the program otherwise.
  modules.push_back(self);
  // Process id 0 means the calling process.
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return modules;
  MODULEENTRY32W entry = {};
  // Module32FirstW fails unless the size is filled in beforehand.
  entry.dwSize = sizeof(entry);
  for (BOOL more = Module32FirstW(snapshot, &entry); more;
       more = Module32NextW(snapshot, &entry)) {
    const std::wstring path = entry.szExePath;
    // The snapshot lists the program itself as well; it is skipped here because it already stands
    // first. Modules from elsewhere, such as the system's own libraries, are left out.
    if (StartsWithText(path, folder) && _wcsicmp(path.c_str(), self.c_str()) != 0) {
      modules.push_back(path);
    }
  }
  CloseHandle(snapshot);
  return modules;
}

bool PrepareUpdateRunner(const QVUpdatePaths& paths, const std::wstring& program,
                         const std::vector<std::wstring>& libraries) {
  // Checked before anything is touched: the pending installation may still need the runner that is
  // there.
  if (QVPendingInstall::IsPending(paths.install_root)) return false;
  const std::wstring runner = QVPendingInstall::RunnerDir(paths.install_root);
  const std::wstring folder = runner.substr(0, runner.size() - 1);
  // Not whole from here until the program is copied last.
  const std::wstring runner_program = runner + kRunnerProgram;
  // A runner that was never made is no error. One that is running cannot be deleted, and stopping
  // here keeps its libraries from being overwritten beneath it.
  if (GetFileAttributesW(runner_program.c_str()) != INVALID_FILE_ATTRIBUTES &&
      !DeleteFileW(runner_program.c_str())) {
    ZN_LOGF_ERROR(L"update: the runner %s is in use (%lu)", runner_program.c_str(),
                  GetLastError());
    return false;
  }
  // The folder usually remains from an earlier update. The same error also comes back when a file
  // or a link has that name, which the attributes below tell apart.
  if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    ZN_LOGF_ERROR(L"update: cannot create %s (%lu)", folder.c_str(), GetLastError());
    return false;
  }
  // Programs of this folder run elevated: it must be the folder it names.
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    ZN_LOGF_ERROR(L"update: %s is no folder of its own; no runner", folder.c_str());
    return false;
  }
  for (const std::wstring& library : libraries) {
    // The copy is flat: a library from any subfolder lands beside the program, where Windows looks
    // for its libraries. FALSE lets it replace what an earlier update left.
    const std::wstring copy = runner + NameOf(library);
    if (!CopyFileW(library.c_str(), copy.c_str(), FALSE)) {
      ZN_LOGF_ERROR(L"update: cannot copy %s to %s (%lu)", library.c_str(), copy.c_str(),
                    GetLastError());
      return false;
    }
  }
  // Copied under another name and then renamed, so that a copy cut short leaves a .tmp file and
  // never a partial program under the name that marks the runner whole.
  const std::wstring temporary = runner_program + L".tmp";
  if (!CopyFileW(program.c_str(), temporary.c_str(), FALSE) ||
      !MoveFileExW(temporary.c_str(), runner_program.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ZN_LOGF_ERROR(L"update: cannot copy %s to %s (%lu)", program.c_str(), runner_program.c_str(),
                  GetLastError());
    DeleteFileW(temporary.c_str());
    return false;
  }
  return true;
}

bool IsUpdateRunner(const QVUpdatePaths& paths, const std::wstring& module) {
  return StartsWithText(module, QVPendingInstall::RunnerDir(paths.install_root));
}

bool HandToUpdateRunner(const QVUpdatePaths& paths, const std::wstring& arguments) {
  const std::wstring self = SelfPath();
  // The runner itself stops here; otherwise each copy would start the next one without end.
  if (self.empty() || paths.install_root.empty() || IsUpdateRunner(paths, self)) return false;
  const std::wstring runner = QVPendingInstall::RunnerDir(paths.install_root);
  if (QVPendingInstall::IsPending(paths.install_root)) {
    // The copy the stopped run used is whole, unlike bin\ perhaps. Without
    // one (a journal of an older updater) the work is done here.
    if (GetFileAttributesW((runner + kRunnerProgram).c_str()) == INVALID_FILE_ATTRIBUTES) {
      return false;
    }
  } else {
    const std::vector<std::wstring> modules = LoadedModulesBelow(paths.install_root);
    // The first module is the program, the rest are its libraries, in the order LoadedModulesBelow
    // gives them.
    if (!PrepareUpdateRunner(paths, modules.front(),
                             std::vector<std::wstring>(modules.begin() + 1, modules.end()))) {
      return false;
    }
  }
  // Quoted because the install path may hold spaces; ArgumentsOf skips such a quoted name.
  std::wstring command = L"\"" + runner + kRunnerProgram + L"\"";
  if (!arguments.empty()) command += L" " + arguments;
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  const std::wstring folder = runner.substr(0, runner.size() - 1);
  // CreateProcessW may write into the command line, so it gets the string's own buffer and not a
  // constant. The working directory is the runner folder and not the one this process was started
  // in.
  if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(),
                      &startup, &process)) {
    ZN_LOGF_ERROR(L"update: cannot start the runner %s (%lu)", command.c_str(), GetLastError());
    return false;
  }
  // Closing the handles does not end the runner; nothing here waits for it.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  ZN_LOGF_INFO(L"update: handed to the runner %s", command.c_str());
  return true;
}

// `"C:\Q\bin\QVUpdate.exe" -pid=4` gives `-pid=4`. A quoted name ends at the next quote, a plain
// one at the first space or tab; a null line, or a name with nothing after it, gives an empty
// text.
std::wstring ArgumentsOf(const wchar_t* command_line) {
  if (command_line == nullptr) return std::wstring();
  const wchar_t* at = command_line;
  while (*at == L' ' || *at == L'\t') ++at;
  if (*at == L'"') {
    ++at;
    while (*at != L'\0' && *at != L'"') ++at;
    if (*at == L'"') ++at;
  } else {
    while (*at != L'\0' && *at != L' ' && *at != L'\t') ++at;
  }
  while (*at == L' ' || *at == L'\t') ++at;
  return at;
}

}  // namespace updater
}  // namespace ZnLib
