#ifndef COMMON_ARCHIVE_ZN_READ_SOME_H_
#define COMMON_ARCHIVE_ZN_READ_SOME_H_

#include <windows.h>

#include "common/foundation/zn_file.h"

namespace ZnLib {
namespace internal {

// One read that tells the end of the file (true, got 0) from a failure
// (false): ZNFile::Read answers false for both, and the end of the file
// leaves ERROR_HANDLE_EOF, or nothing where the system sets no error.
inline bool ReadSome(ZNFile& file, void* buffer, DWORD count, DWORD& got) {
  got = 0;
  SetLastError(0);
  if (file.Read(buffer, count, got)) return true;
  const DWORD error = GetLastError();
  return got == 0 && (error == 0 || error == ERROR_HANDLE_EOF);
}

}  // namespace internal
}  // namespace ZnLib

#endif  // COMMON_ARCHIVE_ZN_READ_SOME_H_
