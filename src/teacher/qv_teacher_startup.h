#ifndef SRC_TEACHER_QV_TEACHER_STARTUP_H_
#define SRC_TEACHER_QV_TEACHER_STARTUP_H_

#include <windows.h>

#include <string>

namespace ZnLib {

// The steps of the teacher client's start-up that run before its main window
// exists. The edition file is read by src/client/qv_platform_file.h, as in
// the other programs.

// The process search path the teacher client runs with: its install root's
// "oss" folder, the install root, its own folder, then the old value.
// `root` ends with a backslash, so the first entry carries two in a row.
std::wstring BuildSearchPath(const std::wstring& root, const std::wstring& module_dir,
                             const std::wstring& old_path);
// Reads "path", prepends the program's folders and stores it back.
void SetupEnvironmentPath();

// A second instance's part of the single-instance check: finds the running
// instance's window by its title, shows it when hidden and brings it to the
// front. False when no such window exists.
bool ActivateRunningInstance(const std::wstring& title);

}  // namespace ZnLib

#endif  // SRC_TEACHER_QV_TEACHER_STARTUP_H_
