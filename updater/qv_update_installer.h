#ifndef UPDATER_QV_UPDATE_INSTALLER_H_
#define UPDATER_QV_UPDATE_INSTALLER_H_

#include <string>
#include <vector>

#include "updater/update_file_info.h"

namespace ZnLib {
namespace updater {

// Where an update run reads and writes. FromSystem gives the installation's
// own places; tests give temporary ones.
struct QVUpdatePaths {
  std::wstring install_root;   // ends with a backslash
  std::wstring staging_dir;    // ends with a backslash
  std::wstring config_file;    // config.cfg
  std::wstring teacher_exe;    // started again after the update
  std::wstring teacher_image;  // ended before the files move
  std::wstring guardian_image;
  // Below HKEY_LOCAL_MACHINE, in the 32-bit view.
  std::wstring uninstall_key;

  static QVUpdatePaths FromSystem();
};

// The file's MD5 as 32 upper-case hexadecimal digits (an empty file's is
// the empty message's); empty when the file is missing or unreadable.
std::wstring FileMd5(const std::wstring& path);

// True when `expected` (a digest from the update list) names the same bytes
// as `computed`: hexadecimal digits compare without regard to case, since
// lists may carry either. An empty digest matches nothing.
bool SameDigest(const std::wstring& computed, const std::wstring& expected);

// Ends every process whose image name equals `image_name` without regard to
// case, waiting for each to end. True when none was left running that could
// be opened; false as soon as one cannot be opened (the search stops there).
// A failed snapshot counts as nothing to end.
bool KillProcessByImageName(const std::wstring& image_name);
// "QVTeacher.exe".
bool KillTeacherProcess();

// Records the new version: INTRODUCT/ENABLE=1 in config.cfg and the uninstall
// entry's DisplayName and DisplayVersion. False when the uninstall key could
// not be opened (config.cfg is written regardless).
bool RecordNewVersion(const QVUpdatePaths& paths, const std::wstring& version);

// Installs the staged files as one: afterwards either every file is the
// new one and the version is recorded (RecordNewVersion), or every file is
// the old one and nothing is recorded. Each staged file is first copied
// beside its installed file and checked against the list's MD5 there (the
// staging folder is writable by the user; the install folder is not); only
// when all are in place, checked and on the disk do they go in, the
// programs last and `paths.teacher_image` very last. Each goes in by one
// replacing move after the installed file got a second name
// "<file>.old" (a copy on the disk), kept until the version is
// recorded: every installed name holds its old or its new file at every
// moment, so a stop anywhere leaves no program without a library. A copy,
// check or move that fails puts every file back; the staged files then stay
// for the next run. Once every file is in, the installation only goes
// forward: a version that cannot be recorded is recorded by the next
// settling (false meanwhile).
// A journal in the install root lets FinishPendingInstall settle a run that
// stopped part way; it names the folders the run makes too, before they
// are made, so that an undo takes them away. InstallUpdate calls it first.
// While one installation runs (or is settled) in an install root, another
// fails at once without touching anything. A list that names one of the
// installer's own files (another entry in any spelling, another entry's
// "<file>.old" or "<file>.new", the journal's names, or a folder of such a
// name) is refused before anything changes, in one pass over the list, and
// so is one that leads through a folder link below the install root
// (junction, symbolic link): the folders on the way are opened without
// following links and held open while the installation works in them.
// Names compare as the file system compares them (case over the whole of
// Unicode); a path with an empty part or a part shaped as a short name
// ("QVTEAC~1.EXE"), which the system may read as another name, is refused
// too. Every installed path must lie below `paths.install_root`, spelt
// with "\" alone (the folders held are those between "\"), every
// staged one below `paths.staging_dir` at the same place. A list whose
// journal would be longer than a journal is read back (4 MiB) is refused
// too. True when the new version is in.
bool InstallUpdate(const QVUpdatePaths& paths, const std::wstring& version,
                   const std::vector<UpdateFileInfo>& files);
// Settles an installation that an earlier run left part way (killed, power
// lost, logged off): one whose every new copy was in place and checked is
// finished and its version recorded; any other is undone, with the folders
// it made. A journal that leads through a folder link below the install
// root is not settled at all (nothing is done through the link; it stays).
// True when none was pending or it was finished; false also while another
// updater holds the installation.
bool FinishPendingInstall(const QVUpdatePaths& paths);
// Tests: `hook` is called with a running count before each change the
// installation makes to the disk; false has that change fail as the disk
// would refuse it (nullptr: none; setting it restarts the count).
void SetInstallStepHook(bool (*hook)(int step));

// Starts the teacher client (quoted path, then `arguments`, shown normally,
// busy cursor off) as the desktop's user without the updater's elevation
// (StartAsDesktopUser).
bool StartTeacherClient(const std::wstring& teacher_exe, const std::wstring& arguments = L"");

}  // namespace updater
}  // namespace ZnLib

#endif  // UPDATER_QV_UPDATE_INSTALLER_H_
