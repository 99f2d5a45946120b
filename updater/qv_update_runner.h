#ifndef UPDATER_QV_UPDATE_RUNNER_H_
#define UPDATER_QV_UPDATE_RUNNER_H_

#include <string>
#include <vector>

#include "updater/qv_update_installer.h"

namespace ZnLib {
namespace updater {

// The updater installs Common.dll and QVUpdate.exe, which it loads itself
// from bin\: Windows refuses to replace a file a running program has
// mapped, and a run stopped part way may leave bin\ a mix of two versions
// that no program of either can load. So the updater works from a copy of
// itself and its libraries taken while bin\ is whole, in the install root's
// runner folder (QVPendingInstall::RunnerDir); that copy installs, and
// settles what a stopped run left. It lies below the install root, which
// only administrators may write, and is made again for every update.

// The running program's module and every library it has loaded from below
// `folder` (the program first).
std::vector<std::wstring> LoadedModulesBelow(const std::wstring& folder);

// Copies `program` and `libraries` into the runner folder, the program last
// (its presence marks the copy whole). False, with the runner not whole,
// when an installation is pending (bin\ may be a mix then), the runner
// folder is a link, or a copy failed (the runner is running, say).
bool PrepareUpdateRunner(const QVUpdatePaths& paths, const std::wstring& program,
                         const std::vector<std::wstring>& libraries);

// True when `module` (a program's path) lies in the runner folder.
bool IsUpdateRunner(const QVUpdatePaths& paths, const std::wstring& module);

// The updater's first step when started from bin\: hands the run, with the
// same arguments, to the runner (made now from this process's modules when
// nothing is pending; the one the stopped run used when something is).
// True when the runner was started and this process should end; false
// when this process does the work itself (it is the runner, or there is no
// whole runner for a pending installation, or none could be made).
bool HandToUpdateRunner(const QVUpdatePaths& paths, const std::wstring& arguments);

// The arguments of a command line: what follows the program's name.
std::wstring ArgumentsOf(const wchar_t* command_line);

}  // namespace updater
}  // namespace ZnLib

#endif  // UPDATER_QV_UPDATE_RUNNER_H_
