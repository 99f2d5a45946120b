#ifndef SRC_TEACHER_QV_TEACHER_STARTUP_H_
#define SRC_TEACHER_QV_TEACHER_STARTUP_H_

#include <windows.h>

#include <string>

namespace ZnLib {

// The steps of the teacher client's start-up that run before its main window
// exists. The guardian and the crash report sender read the edition file the
// same way.

// Edition file (platform.txt): ANSI lines separated by LF; lines beginning
// with "#" (any case) are comments; the last other line selects the inner
// (test) edition when it equals "inner" without regard to case. Nothing is
// trimmed, so "inner" followed by CR LF selects the normal edition. A missing
// file is created empty where the folder allows it; an unreadable one gives
// the normal edition.
bool IsInnerPlatform(const std::wstring& path);
// The same decision on text already read.
bool IsInnerPlatformText(const std::string& ansi_text);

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
