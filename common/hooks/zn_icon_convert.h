#ifndef COMMON_HOOKS_ZN_ICON_CONVERT_H_
#define COMMON_HOOKS_ZN_ICON_CONVERT_H_

#include <windows.h>

#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Writes GDI bitmaps as a 32-bit .ico file, one image per bitmap, every
// pixel opaque in the mask. Bitmaps up to 256 pixels a side (256 is stored
// as 0, as the format has it); a larger one, a bitmap GDI cannot read, or a
// write error gives false and leaves the path as it was (the file is written
// beside it and put in place once whole).
class ZN_API ZNIconConvert {
 public:
  static bool MultiBitmapToIcon(const HBITMAP* bitmaps, unsigned count, const std::wstring& path);
  static bool BitmapToIcon(HBITMAP bitmap, const std::wstring& path);
};

}  // namespace ZnLib

#endif  // COMMON_HOOKS_ZN_ICON_CONVERT_H_
