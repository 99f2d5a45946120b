#ifndef COMMON_ARCHIVE_ZN_OUTPUT_ATTRIBUTES_H_
#define COMMON_ARCHIVE_ZN_OUTPUT_ATTRIBUTES_H_

#include <windows.h>

namespace ZnLib {
namespace internal {

// The stored attributes that may reach CreateFileW or SetFileAttributesW:
// never flag bits such as FILE_FLAG_DELETE_ON_CLOSE, which an archive could
// otherwise smuggle in.
inline DWORD OutputAttributes(DWORD stored) {
  return stored & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                   FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_TEMPORARY |
                   FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
}

}  // namespace internal
}  // namespace ZnLib

#endif  // COMMON_ARCHIVE_ZN_OUTPUT_ATTRIBUTES_H_
