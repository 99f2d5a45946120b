/*
 * Lets a program that is starting find the journal of an unfinished installation and launch an
 * updater to settle it. HandToSettler looks for the journal, then at the command line, and only
 * then has StartSettler launch the program that SettlerPath picks. No state is kept between calls:
 * the answers come from the disk and the command line.
 */
#include "src/client/qv_pending_install.h"

#include <shellapi.h>

namespace ZnLib {

const wchar_t QVPendingInstall::kJournalName[] = L"QVUpdate.journal";
const wchar_t QVPendingInstall::kRunnerFolderName[] = L"QVUpdate.journal.runner";
const wchar_t QVPendingInstall::kSettleSwitch[] = L"-settle";
const wchar_t QVPendingInstall::kSettledSwitch[] = L"-settled";

namespace {

bool IsFile(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

std::wstring QVPendingInstall::JournalPath(const std::wstring& root) { return root + kJournalName; }

std::wstring QVPendingInstall::RunnerDir(const std::wstring& root) {
  return root + kRunnerFolderName + L"\\";
}

bool QVPendingInstall::IsPending(const std::wstring& root) {
  // With an empty root the path would be the bare journal name, looked up in the current
  // directory.
  return !root.empty() && IsFile(JournalPath(root));
}

std::wstring QVPendingInstall::SettlerPath(const std::wstring& root) {
  const std::wstring runner = RunnerDir(root) + L"QVUpdate.exe";
  return IsFile(runner) ? runner : root + L"bin\\QVUpdate.exe";
}

bool QVPendingInstall::StartSettler(const std::wstring& root, HANDLE* process) {
  if (process != nullptr) *process = nullptr;
  const std::wstring program = SettlerPath(root);
  // Cut before the last backslash: "C:\App\bin\QVUpdate.exe" gives "C:\App\bin".
  const std::wstring folder = program.substr(0, program.rfind(L'\\'));
  SHELLEXECUTEINFOW info = {};
  info.cbSize = sizeof(info);
  // The full path: a bare name would be searched for.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
  info.lpFile = program.c_str();
  info.lpParameters = kSettleSwitch;
  info.lpDirectory = folder.c_str();
  info.nShow = SW_HIDE;
  if (!ShellExecuteExW(&info)) return false;
  // The shell can succeed without handing back a process, so a true result may come with a null
  // `*process`.
  if (info.hProcess != nullptr) {
    if (process != nullptr) {
      *process = info.hProcess;
    } else {
      CloseHandle(info.hProcess);
    }
  }
  return true;
}

bool QVPendingInstall::StartedBySettler(const wchar_t* command_line) {
  if (command_line == nullptr) return false;
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(command_line, &count);
  if (arguments == nullptr) return false;
  bool found = false;
  // The first is the program.
  for (int i = 1; i < count && !found; ++i) found = _wcsicmp(arguments[i], kSettledSwitch) == 0;
  // The array and its strings are one block, freed by one call.
  LocalFree(arguments);
  return found;
}

bool QVPendingInstall::HandToSettler(const std::wstring& root, const wchar_t* command_line,
                                     HANDLE* process) {
  if (process != nullptr) *process = nullptr;
  // Without the switch check, a client started again while the journal remains would launch the
  // settler again, round and round.
  if (!IsPending(root) || StartedBySettler(command_line)) return false;
  return StartSettler(root, process);
}

}  // namespace ZnLib
