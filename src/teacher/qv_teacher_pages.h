#ifndef SRC_TEACHER_QV_TEACHER_PAGES_H_
#define SRC_TEACHER_QV_TEACHER_PAGES_H_

namespace ZnLib {

// Hands the main window its dialogs, the updater launch and the log sending
// (SetTeacherDialogHooks). The program calls it once at start-up, before the
// main window exists.
void RegisterTeacherPages();

}  // namespace ZnLib

#endif  // SRC_TEACHER_QV_TEACHER_PAGES_H_
