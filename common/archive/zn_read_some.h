#ifndef COMMON_ARCHIVE_ZN_READ_SOME_H_
#define COMMON_ARCHIVE_ZN_READ_SOME_H_

#include <windows.h>

#include "common/foundation/zn_file.h"

namespace ZnLib {
namespace internal {

// One read that tells the end of the file (true, got 0) from a failure
// (false): ZNFile::Read answers false for both.
inline bool ReadSome(ZNFile& file, void* buffer, DWORD count, DWORD& got) {
  got = 0;
  SetLastError(0);
  if (file.Read(buffer, count, got)) return true;
  return got == 0 && GetLastError() == 0;
}

}  // namespace internal
}  // namespace ZnLib

#endif  // COMMON_ARCHIVE_ZN_READ_SOME_H_
