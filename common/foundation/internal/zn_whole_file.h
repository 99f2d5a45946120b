#ifndef COMMON_FOUNDATION_INTERNAL_ZN_WHOLE_FILE_H_
#define COMMON_FOUNDATION_INTERNAL_ZN_WHOLE_FILE_H_

#include <windows.h>

#include <new>
#include <string>
#include <vector>

#include "common/foundation/zn_file.h"

namespace ZnLib {
namespace internal {

// Reads a whole file for the ciphers, which work on it in one piece. False for
// an unreadable or empty file, and for one of 4 GiB or more: its size would
// wrap, and ciphering only a part must not pass for success.
inline bool ReadWholeFile(const std::wstring& path, DWORD share,
                          std::vector<unsigned char>& bytes) {
  ZNFile file;
  if (!file.Create(path, GENERIC_READ, share, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL)) return false;
  unsigned long long size = 0;
  if (!file.GetSize(size) || size == 0 || size > 0xFFFFFFFFull) return false;
  try {
    bytes.assign(static_cast<size_t>(size), 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD got = 0;
    if (!file.Read(bytes.data() + done, static_cast<DWORD>(bytes.size() - done), got)) {
      return false;
    }
    done += got;
  }
  return true;
}

}  // namespace internal
}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_INTERNAL_ZN_WHOLE_FILE_H_
