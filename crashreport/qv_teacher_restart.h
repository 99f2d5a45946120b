#ifndef CRASHREPORT_QV_TEACHER_RESTART_H_
#define CRASHREPORT_QV_TEACHER_RESTART_H_

#include <string>

namespace ZnLib {

// Starts the teacher client of this installation again (QVTeacher.exe in the
// bin folder under the install root) and does not wait for it. True when the
// process was created; a failure is logged and changes nothing else.
bool RestartTeacherClient();

// The same start for a given program path: quoted on its command line, shown,
// without the busy cursor, no handles inherited.
bool StartTeacherProgram(const std::wstring& exe_path);

}  // namespace ZnLib

#endif  // CRASHREPORT_QV_TEACHER_RESTART_H_
