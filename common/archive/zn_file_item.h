#ifndef COMMON_ARCHIVE_ZN_FILE_ITEM_H_
#define COMMON_ARCHIVE_ZN_FILE_ITEM_H_

#include <windows.h>

namespace ZnLib {

// One entry of a UIZ container, stored exactly as held here (568 bytes,
// little-endian). Paths are relative to the packed folder, "\" separated,
// zero-terminated within 260 code units.
#pragma pack(push, 1)
struct ZNFileItem {
  static constexpr unsigned TYPE_FILE = 0;
  static constexpr unsigned TYPE_FOLDER = 1;
  static constexpr unsigned PATH_UNITS = 260;

  unsigned int type = TYPE_FILE;
  wchar_t relativePath[PATH_UNITS] = {};
  unsigned long long dataOffset = 0;
  unsigned long long size = 0;
  unsigned int attributes = 0xFFFFFFFF;
  FILETIME creationTime = {};
  FILETIME lastAccessTime = {};
  FILETIME lastWriteTime = {};
};
#pragma pack(pop)
static_assert(sizeof(ZNFileItem) == 568, "a UIZ entry is 568 bytes on disk");

}  // namespace ZnLib

#endif  // COMMON_ARCHIVE_ZN_FILE_ITEM_H_
