#ifndef PLATFORM_PANELOOM_UI_BITMAP_H_
#define PLATFORM_PANELOOM_UI_BITMAP_H_

#include <windows.h>

#include <memory>

#include "platform/paneloom/ui_png_codec.h"

namespace Paneloom {

// A decoded image as a 32-bit top-down DIB section with premultiplied alpha,
// ready for AlphaBlend. Owns its GDI bitmap.
class UIBitmap {
 public:
  ~UIBitmap();
  UIBitmap(const UIBitmap&) = delete;
  UIBitmap& operator=(const UIBitmap&) = delete;

  // Null when the pixels are empty or the DIB can't be made.
  static std::shared_ptr<UIBitmap> FromPixels(const UIPixels& pixels);

  // A PNG (or other custom-typed) resource of `instance`, decoded once per
  // process and shared afterwards; null when missing or not a PNG.
  static std::shared_ptr<UIBitmap> FromResource(HINSTANCE instance, UINT id, const wchar_t* type);

  // A copy turned clockwise by `degrees` around its centre, same size; what
  // falls outside is cut off. Bilinear, so a spinner stays smooth.
  std::shared_ptr<UIBitmap> Rotated(double degrees) const;

  int width() const { return width_; }
  int height() const { return height_; }
  HBITMAP handle() const { return bitmap_; }
  // BGRA premultiplied, rows top down.
  const BYTE* bits() const { return bits_; }

 private:
  UIBitmap(HBITMAP bitmap, BYTE* bits, int width, int height);

  HBITMAP bitmap_;
  BYTE* bits_;
  int width_;
  int height_;
};

}  // namespace Paneloom

#endif  // PLATFORM_PANELOOM_UI_BITMAP_H_
