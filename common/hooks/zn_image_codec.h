#ifndef COMMON_HOOKS_ZN_IMAGE_CODEC_H_
#define COMMON_HOOKS_ZN_IMAGE_CODEC_H_

#include <cstdint>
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

// False, and no file left at `path`, on any error.
bool WriteJpeg(const std::wstring& path, const Raster& raster, const JpegOptions& options);
// Decodes a greyscale or RGB JPEG; false for CMYK and YCCK, and for a
// damaged file (also one libjpeg would only warn about).
bool ReadJpeg(const std::wstring& path, Raster& raster);
// Rows top first, RGBA; pixels per metre for the pHYs chunk.
bool WritePng(const std::wstring& path, const Raster& rgba, unsigned ppm_x, unsigned ppm_y);

}  // namespace image_codec
}  // namespace ZnLib

#endif  // COMMON_HOOKS_ZN_IMAGE_CODEC_H_
