#ifndef SRC_CLIENT_QV_PENDING_INSTALL_H_
#define SRC_CLIENT_QV_PENDING_INSTALL_H_

#include <windows.h>

#include <string>

namespace ZnLib {

// An installation of the updater's that stopped part way (power lost, the
// process ended, the user logged off) leaves its journal in the install
// root, and a copy of the updater with its libraries that does not depend
// on the files being installed (the runner). Every program of the
// installation that finds the journal at its start has it settled before
// it goes on, by the runner: the files in bin\ may be a mix of the two
// versions until then. Windows API only, so that any program can ask
// before it binds a library of the system.
class QVPendingInstall {
 public:
  QVPendingInstall() = delete;

  // "QVUpdate.journal" and the runner's folder "QVUpdate.journal.runner":
  // named after the journal, so that an update list can name neither.
  static const wchar_t kJournalName[];
  static const wchar_t kRunnerFolderName[];
  // The switch that has an updater settle the journal and start the teacher
  // client again, and the one it starts the teacher client with (which then
  // goes on whatever the journal says: the settling was tried).
  static const wchar_t kSettleSwitch[];
  static const wchar_t kSettledSwitch[];

  // `root` ends with a backslash.
  static std::wstring JournalPath(const std::wstring& root);
  // Ends with a backslash.
  static std::wstring RunnerDir(const std::wstring& root);
  static bool IsPending(const std::wstring& root);
  // The runner's QVUpdate.exe when the runner is whole (the program is
  // copied last), else bin\QVUpdate.exe.
  static std::wstring SettlerPath(const std::wstring& root);
  // Starts the settler with kSettleSwitch, elevated as its manifest asks
  // (the user may refuse). True when it started; `process` (may be null)
  // then receives its handle, which the caller closes.
  static bool StartSettler(const std::wstring& root, HANDLE* process);
  // True when `command_line` carries kSettledSwitch as an argument.
  static bool StartedBySettler(const wchar_t* command_line);
  // The first step of a program of the installation: an update that
  // stopped part way in `root` is settled before the program goes on, its
  // files may be a mix of two versions until then. True when the settler
  // was started and the program should end (the settler starts the teacher
  // client again, with kSettledSwitch); false when nothing is pending,
  // `command_line` carries kSettledSwitch, or the settler did not start (the
  // user refused to elevate it, say). `process` as for StartSettler.
  static bool HandToSettler(const std::wstring& root, const wchar_t* command_line,
                            HANDLE* process = nullptr);
};

}  // namespace ZnLib

#endif  // SRC_CLIENT_QV_PENDING_INSTALL_H_
