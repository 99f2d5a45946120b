#include "platform/paneloom/ui_png_codec.h"

#include <png.h>

#include <cstdint>
#include <cstring>

namespace Paneloom {
namespace {

constexpr png_uint_32 kMaxSide = 8192;
// Deflate expands a byte to at most 1032 (8256 bits); a pixel takes one bit
// at the least and four bytes once decoded. A header that declares more
// than its file can hold would size the pixels without the data to fill
// them.
constexpr uint64_t kMaxRgbaPerFileByte = 1032ull * 8 * 4;

}  // namespace

bool UIPngCodec::Decode(const uint8_t* data, size_t size, UIPixels* out) {
  *out = UIPixels();
  if (data == nullptr || size == 0) return false;
  png_image image;
  std::memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data, size)) return false;
  if (image.width == 0 || image.height == 0 || image.width > kMaxSide || image.height > kMaxSide ||
      static_cast<uint64_t>(image.width) * image.height * 4 / kMaxRgbaPerFileByte > size) {
    png_image_free(&image);
    return false;
  }
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return false;
  }
  out->width = static_cast<int>(image.width);
  out->height = static_cast<int>(image.height);
  out->rgba.swap(pixels);
  return true;
}

bool UIPngCodec::Encode(const UIPixels& pixels, std::vector<uint8_t>* out) {
  out->clear();
  if (pixels.width <= 0 || pixels.height <= 0 ||
      pixels.rgba.size() != static_cast<size_t>(pixels.width) * pixels.height * 4) {
    return false;
  }
  png_image image;
  std::memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(pixels.width);
  image.height = static_cast<png_uint_32>(pixels.height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t length = 0;
  // The first call measures, the second writes.
  if (!png_image_write_to_memory(&image, nullptr, &length, 0, pixels.rgba.data(), 0, nullptr)) {
    return false;
  }
  out->resize(length);
  if (!png_image_write_to_memory(&image, out->data(), &length, 0, pixels.rgba.data(), 0, nullptr)) {
    out->clear();
    return false;
  }
  out->resize(length);
  return true;
}

}  // namespace Paneloom
