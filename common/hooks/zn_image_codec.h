#ifndef COMMON_HOOKS_ZN_IMAGE_CODEC_H_
#define COMMON_HOOKS_ZN_IMAGE_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// The JPEG and PNG ends of ZNImageConvert, behind error handlers that return
// instead of ending the process. Internal to Common.
namespace ZnLib {
namespace image_codec {

// Rows top first, each `width * components` bytes (RGB or grey).
struct Raster {
  unsigned width = 0;
  unsigned height = 0;
  int components = 0;
  std::vector<uint8_t> pixels;
};

struct JpegOptions {
  int quality = 60;
  // Dots per centimetre; 0 writes the library's default density.
  unsigned density_x = 0;
  unsigned density_y = 0;
};

// Pixels that the encoder reads where they are, such as a bitmap's own
// bottom-up rows: `top` is the top row, and `step` bytes (negative for a
// bottom-up bitmap) lead from a row to the one below it.
enum class PixelOrder { kGrey, kRgb, kBgr, kBgrx };
struct PixelRows {
  unsigned width = 0;
  unsigned height = 0;
  PixelOrder order = PixelOrder::kRgb;
  const uint8_t* top = nullptr;
  std::ptrdiff_t step = 0;
};

// False, and `path` as it was, on any error.
bool WriteJpeg(const std::wstring& path, const Raster& raster, const JpegOptions& options);
// The same for rows the caller has checked: every one of them is read.
bool WriteJpeg(const std::wstring& path, const PixelRows& rows, const JpegOptions& options);
// Whether an image of the size a header declares may be decoded at all.
using FitsRule = bool (*)(unsigned width, unsigned height, int components);
// A decoded JPEG held as a BMP wants it: rows of `width * components` bytes,
// colour as blue, green, red. Each row has its own block, so that they can
// be written bottom row first without another copy of the image.
struct BgrRows {
  unsigned width = 0;
  unsigned height = 0;
  int components = 0;
  std::vector<std::vector<uint8_t>> rows;  // top row first
};
// Decodes a greyscale or colour JPEG; false for CMYK and YCCK, for a damaged
// file (also one libjpeg would only warn about), for a declared size that
// `fits` refuses or that memory cannot hold. Nothing is allocated for the
// pixels before `fits` agreed.
bool ReadJpeg(const std::wstring& path, BgrRows& image, FitsRule fits);
// Rows top first, RGBA; pixels per metre for the pHYs chunk.
bool WritePng(const std::wstring& path, const Raster& rgba, unsigned ppm_x, unsigned ppm_y);

}  // namespace image_codec
}  // namespace ZnLib

#endif  // COMMON_HOOKS_ZN_IMAGE_CODEC_H_
