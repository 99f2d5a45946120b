#ifndef COMMON_HOOKS_ZN_IMAGE_CONVERT_H_
#define COMMON_HOOKS_ZN_IMAGE_CONVERT_H_

#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Converts Windows bitmaps to and from JPEG, and a bitmap held in memory (a
// BITMAPINFOHEADER and its bottom-up rows) to JPEG or PNG.
//
// Narrow paths are in the ANSI code page; the wide overloads take any path.
// Input is checked before anything is allocated or created, and a decoder
// or encoder error never ends the process: the conversion stops and leaves
// no partial target behind. The file-to-file functions report nothing to
// the caller (a source that cannot be opened prints "Open file error!\n" on
// standard output); input they do not handle (bit counts other than 8 and
// 24, CMYK JPEG) is skipped silently.
class ZN_API ZNImageConvert {
 public:
  // Always a three-component RGB JPEG (8-bit images through their colour
  // table), quality 60.
  static void BMPToJPG24(const char* source, const char* target);
  static void BMPToJPG24(const std::wstring& source, const std::wstring& target);
  // 8-bit images as greyscale JPEG (the indices are the grey levels, the
  // colour table is not applied), 24-bit ones as RGB; quality 60.
  static void BMPToJPG(const char* source, const char* target);
  static void BMPToJPG(const std::wstring& source, const std::wstring& target);
  // Greyscale JPEG gives an 8-bit BMP with a grey colour table, RGB JPEG a
  // 24-bit one.
  static void JPGToBMP(const char* source, const char* target);
  static void JPGToBMP(const std::wstring& source, const std::wstring& target);
  // A bottom-up 24- or 32-bit bitmap (pixels right after its header) to an
  // RGB JPEG of quality 95, with the bitmap's resolution as dots per
  // centimetre. False, and no file, for any other bitmap or data that does
  // not hold every row; false when the target cannot be written.
  static bool ConvertBmpToJpeg(const void* data, unsigned size, const std::wstring& path);
  // A bottom-up 24-bit bitmap (pixels 40 bytes after its start) to an RGBA
  // PNG with the bitmap's resolution in a pHYs chunk. Other bit counts give
  // true and write nothing. False for a bad header, data that does not hold
  // every row, or a target that cannot be written.
  static bool ConvertBmpToPng(const void* data, unsigned size, const std::wstring& path);
};

}  // namespace ZnLib

#endif  // COMMON_HOOKS_ZN_IMAGE_CONVERT_H_
