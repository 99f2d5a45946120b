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

// The file's MD5 as 32 upper-case hexadecimal digits; empty when the file
// is missing, empty or unreadable.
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

// Moves each staged file over its installed file, in order, keeping the
// install startable at every step:
//  - the staged bytes are first copied into a temporary file beside the
//    installed one and checked against the list's MD5 there (the staging
//    folder is writable by the user; the install folder is not), then
//    renamed into place with a backup (installed path + ".old") on the
//    same volume, so each file is either the old or the new version;
//  - a backup left by an earlier run that stopped between its two renames
//    (the installed file is missing) is put back before anything else;
//  - a file that fails stays staged and keeps its old installed copy; the
//    others are still installed.
// Returns the number of files installed.
int InstallStagedFiles(const std::vector<UpdateFileInfo>& files);

// Starts the teacher client (quoted path, shown normally, busy cursor off).
bool StartTeacherClient(const std::wstring& teacher_exe);

}  // namespace updater
}  // namespace ZnLib

#endif  // UPDATER_QV_UPDATE_INSTALLER_H_
