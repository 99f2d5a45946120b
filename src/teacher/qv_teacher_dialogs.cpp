#include "src/teacher/qv_teacher_dialogs.h"

#include <utility>

namespace ZnLib {
namespace {

// Built on first use, so the table exists whenever it is asked for, with empty entries until
// SetTeacherDialogHooks replaces it whole.
QVTeacherDialogHooks& Hooks() {
  static QVTeacherDialogHooks hooks;
  return hooks;
}

}  // namespace

void SetTeacherDialogHooks(QVTeacherDialogHooks hooks) { Hooks() = std::move(hooks); }

const QVTeacherDialogHooks& GetTeacherDialogHooks() { return Hooks(); }

}  // namespace ZnLib
