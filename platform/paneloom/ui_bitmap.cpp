/*
 * Builds premultiplied 32-bit DIB sections from decoded pixels, caches those that come from
 * resources, and makes rotated copies. FromResource decodes a PNG and passes it to FromPixels;
 * both FromPixels and Rotated get their memory from CreateDib and hand it to a UIBitmap, which
 * frees it. Cached images are shared, so Rotated writes to a new bitmap and leaves its source
 * unchanged.
 */
#include "platform/paneloom/ui_bitmap.h"

#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "platform/paneloom/ui_resource.h"

namespace Paneloom {
namespace {

// At 32 bits a pixel the rows need no padding, so pixel (x, y) sits at byte (y * width + x) * 4.
// The memory behind `bits` belongs to the bitmap and goes away with it.
HBITMAP CreateDib(int width, int height, BYTE** bits) {
  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* pixels = nullptr;
  HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &pixels, nullptr, 0);
  *bits = static_cast<BYTE*>(pixels);
  return bitmap;
}

std::wstring UpperType(const wchar_t* type) {
  std::wstring result = type != nullptr ? type : L"";
  for (wchar_t& c : result) c = static_cast<wchar_t>(towupper(c));
  return result;
}

}  // namespace

// Takes over the bitmap; the destructor deletes it.
UIBitmap::UIBitmap(HBITMAP bitmap, BYTE* bits, int width, int height)
    : bitmap_(bitmap), bits_(bits), width_(width), height_(height) {}

UIBitmap::~UIBitmap() {
  if (bitmap_ != nullptr) DeleteObject(bitmap_);
}

std::shared_ptr<UIBitmap> UIBitmap::FromPixels(const UIPixels& pixels) {
  // The exact size check keeps the copy loop inside the buffer; widening to size_t first keeps the
  // product from overflowing an int.
  if (pixels.width <= 0 || pixels.height <= 0 ||
      pixels.rgba.size() != static_cast<size_t>(pixels.width) * pixels.height * 4) {
    return nullptr;
  }
  BYTE* bits = nullptr;
  HBITMAP bitmap = CreateDib(pixels.width, pixels.height, &bits);
  if (bitmap == nullptr || bits == nullptr) {
    if (bitmap != nullptr) DeleteObject(bitmap);
    return nullptr;
  }
  const size_t count = static_cast<size_t>(pixels.width) * pixels.height;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* in = &pixels.rgba[i * 4];
    BYTE* out = bits + i * 4;
    // Swaps RGBA to BGRA and scales each colour by alpha, rounding down: 200, 100, 50 at alpha 128
    // is stored as 25, 50, 100, 128.
    const unsigned a = in[3];
    out[0] = static_cast<BYTE>(in[2] * a / 255);
    out[1] = static_cast<BYTE>(in[1] * a / 255);
    out[2] = static_cast<BYTE>(in[0] * a / 255);
    out[3] = static_cast<BYTE>(a);
  }
  GdiFlush();
  return std::shared_ptr<UIBitmap>(new UIBitmap(bitmap, bits, pixels.width, pixels.height));
}

std::shared_ptr<UIBitmap> UIBitmap::FromResource(HINSTANCE instance, UINT id, const wchar_t* type) {
  using Key = std::tuple<HINSTANCE, UINT, std::wstring>;
  static std::mutex mutex;
  static std::map<Key, std::shared_ptr<UIBitmap>> cache;
  Key key(instance, id, UpperType(type));
  // Held while decoding too, so one image is not decoded by two threads at once.
  std::lock_guard<std::mutex> lock(mutex);
  auto found = cache.find(key);
  if (found != cache.end()) return found->second;
  const BYTE* data = nullptr;
  DWORD size = 0;
  if (!LoadResourceBytes(instance, id, std::get<2>(key).c_str(), &data, &size)) return nullptr;
  UIPixels pixels;
  if (!UIPngCodec::Decode(data, size, &pixels)) return nullptr;
  std::shared_ptr<UIBitmap> bitmap = FromPixels(pixels);
  // Failures are not stored, so a later call tries again. The cache keeps its own reference, which
  // holds the image for the life of the process.
  if (bitmap != nullptr) cache[key] = bitmap;
  return bitmap;
}

std::shared_ptr<UIBitmap> UIBitmap::Rotated(double degrees) const {
  BYTE* bits = nullptr;
  HBITMAP bitmap = CreateDib(width_, height_, &bits);
  if (bitmap == nullptr || bits == nullptr) {
    if (bitmap != nullptr) DeleteObject(bitmap);
    return nullptr;
  }
  // Finishes batched GDI work before the pixels are accessed directly.
  GdiFlush();
  const double radians = degrees * 3.14159265358979323846 / 180.0;
  const double cos_a = std::cos(radians);
  const double sin_a = std::sin(radians);
  // The centre in pixel indexes: a width of 4 gives 1.5, midway between columns 1 and 2.
  const double cx = (width_ - 1) / 2.0;
  const double cy = (height_ - 1) / 2.0;
  for (int y = 0; y < height_; ++y) {
    for (int x = 0; x < width_; ++x) {
      // Inverse mapping: where in the source this target pixel comes from.
      const double dx = x - cx;
      // At 90 degrees the target one pixel right of the centre reads the source one pixel above
      // it, so the picture turns clockwise.
      const double dy = y - cy;
      const double sx = cos_a * dx + sin_a * dy + cx;
      const double sy = -sin_a * dx + cos_a * dy + cy;
      // A plain cast would round -0.3 up to 0 and make the fraction negative; floor gives -1 and
      // 0.7.
      const int x0 = static_cast<int>(std::floor(sx));
      const int y0 = static_cast<int>(std::floor(sy));
      const double fx = sx - x0;
      const double fy = sy - y0;
      double channel[4] = {0, 0, 0, 0};
      for (int j = 0; j < 2; ++j) {
        for (int i = 0; i < 2; ++i) {
          const int px = x0 + i;
          const int py = y0 + j;
          // Neighbours outside the source add nothing, so the edges fade into transparency.
          if (px < 0 || py < 0 || px >= width_ || py >= height_) continue;
          // The four weights add up to 1: fractions 0.25 and 0.5 give 0.375, 0.125, 0.375 and
          // 0.125. Colours can be averaged just like alpha because they are premultiplied.
          const double weight = (i ? fx : 1 - fx) * (j ? fy : 1 - fy);
          const BYTE* in = bits_ + (static_cast<size_t>(py) * width_ + px) * 4;
          for (int c = 0; c < 4; ++c) channel[c] += in[c] * weight;
        }
      }
      BYTE* out = bits + (static_cast<size_t>(y) * width_ + x) * 4;
      for (int c = 0; c < 4; ++c) out[c] = static_cast<BYTE>(channel[c] + 0.5);
    }
  }
  return std::shared_ptr<UIBitmap>(new UIBitmap(bitmap, bits, width_, height_));
}

}  // namespace Paneloom
