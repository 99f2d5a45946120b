/*
 * Saves the thread's last error code when constructed and restores it when destroyed.
 */
#include "common/foundation/zn_kept_error.h"

#include <windows.h>

namespace ZnLib {

KeptError::KeptError() : error_(GetLastError()) {}

KeptError::~KeptError() { Restore(); }

void KeptError::Restore() const { SetLastError(error_); }

}  // namespace ZnLib
