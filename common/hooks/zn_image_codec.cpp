#include "common/hooks/zn_image_codec.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <limits>
#include <new>
#include <utility>

#include <windows.h>

// libjpeg's headers need FILE and size_t first; its `boolean` is the one
// the Windows headers already declare.
#include <jpeglib.h>
#include <png.h>

#include "common/foundation/zn_staged_file.h"

namespace ZnLib {
namespace image_codec {

namespace {

struct JpegError {
  jpeg_error_mgr manager;
  jmp_buf jump;
};

void JpegFail(j_common_ptr info) {
  longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}

void JpegQuiet(j_common_ptr) {}

// A warning is damaged data that libjpeg would make up for and go on: such
// a file is refused anyway, and going on may cost the whole declared image.
// A progressive frame cut short had every one of its blocks filled in, its
// coefficients for all of them taken, before the first row came out.
void JpegWarningEnds(j_common_ptr info, int level) {
  if (level < 0) {
    ++info->err->num_warnings;
    longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
  }
}

// What libjpeg may take for one image beside our own rows: a progressive
// colour photo of 40 million pixels, or twice that with its colour sampled
// at half the size, as most cameras store it.
const long kMaxDecoderMemory = 256L << 20;

void PngFail(png_structp png, png_const_charp) { png_longjmp(png, 1); }

void PngQuiet(png_structp, png_const_charp) {}

}  // namespace

bool WriteJpeg(const std::wstring& path, const Raster& raster, const JpegOptions& options) {
  if (raster.width == 0 || raster.height == 0 ||
      (raster.components != 1 && raster.components != 3) ||
      raster.pixels.size() <
          static_cast<uint64_t>(raster.width) * raster.height * raster.components) {
    return false;
  }
  PixelRows rows;
  rows.width = raster.width;
  rows.height = raster.height;
  rows.order = raster.components == 1 ? PixelOrder::kGrey : PixelOrder::kRgb;
  rows.top = raster.pixels.data();
  rows.step = static_cast<std::ptrdiff_t>(raster.width) * raster.components;
  return WriteJpeg(path, rows, options);
}

bool WriteJpeg(const std::wstring& path, const PixelRows& rows, const JpegOptions& options) {
  if (rows.width == 0 || rows.height == 0 || rows.top == nullptr) return false;
  ZNStagedFile target(path);
  FILE* file = target.Open();
  if (file == nullptr) return false;
  jpeg_compress_struct info;
  JpegError error;
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = &JpegFail;
  error.manager.output_message = &JpegQuiet;
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, file);
  info.image_width = rows.width;
  info.image_height = rows.height;
  // libjpeg-turbo takes a bitmap's blue, green, red (and unused) bytes as
  // they are, converting them as it converts red, green, blue.
  switch (rows.order) {
    case PixelOrder::kGrey:
      info.input_components = 1;
      info.in_color_space = JCS_GRAYSCALE;
      break;
    case PixelOrder::kRgb:
      info.input_components = 3;
      info.in_color_space = JCS_RGB;
      break;
    case PixelOrder::kBgr:
      info.input_components = 3;
      info.in_color_space = JCS_EXT_BGR;
      break;
    case PixelOrder::kBgrx:
      info.input_components = 4;
      info.in_color_space = JCS_EXT_BGRX;
      break;
  }
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, options.quality, TRUE);
  if (options.density_x > 0 && options.density_y > 0) {
    info.density_unit = 2;  // dots per centimetre
    info.X_density = static_cast<UINT16>(options.density_x);
    info.Y_density = static_cast<UINT16>(options.density_y);
  }
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(
        rows.top + rows.step * static_cast<std::ptrdiff_t>(info.next_scanline));
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return target.Commit();
}

bool ReadJpeg(const std::wstring& path, BgrRows& image, FitsRule fits) {
  FILE* file = _wfopen(path.c_str(), L"rb");
  if (file == nullptr) return false;
  uint64_t fileSize = 0;
  {
    const bool measured = _fseeki64(file, 0, SEEK_END) == 0;
    const int64_t end = measured ? _ftelli64(file) : -1;
    if (end < 0 || _fseeki64(file, 0, SEEK_SET) != 0) {
      std::fclose(file);
      return false;
    }
    fileSize = static_cast<uint64_t>(end);
  }
  jpeg_decompress_struct info;
  JpegError error;
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = &JpegFail;
  error.manager.output_message = &JpegQuiet;
  error.manager.emit_message = &JpegWarningEnds;
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    std::fclose(file);
    return false;
  }
  jpeg_create_decompress(&info);
  // Beyond this libjpeg refuses the image rather than take more: a file
  // whose components are stored in scans of their own (a progressive one)
  // is held whole as coefficients, two bytes a sample, before its first
  // row comes out.
  info.mem->max_memory_to_use = kMaxDecoderMemory;
  jpeg_stdio_src(&info, file);
  jpeg_read_header(&info, TRUE);
  // Only what a BMP holds: one grey or three colour components.
  if (info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK ||
      (info.num_components != 1 && info.num_components != 3)) {
    jpeg_destroy_decompress(&info);
    std::fclose(file);
    return false;
  }
  // A header of a few bytes may declare 65500 x 65500 pixels: the caller's
  // rule decides before anything is sized by it, in 64 bits. Past half the
  // address space (2 GiB on 32 bits, where the rule lets 4 GiB through) the
  // rows before would have taken what memory there is for nothing.
  const int components = info.num_components == 1 ? 1 : 3;
  // Such a file codes every block of every component at least once, in at
  // least one bit (the shortest Huffman code): blocks past eight a byte of
  // the file are not all there, and would have been held for nothing.
  // Its coefficients are held whole, 128 bytes a block padded to the
  // component's sampling, and libjpeg sizes them in its own size_t: on 32
  // bits 4 GiB and more wrap to a small figure that passes its memory cap,
  // and it then asks for the real size piece by piece. They are measured
  // here in 64 bits and held to the same cap, arithmetic coding included.
  if (jpeg_has_multiple_scans(&info)) {
    uint64_t blocks = 0, coefficientBytes = 0;
    for (int i = 0; i < info.num_components; ++i) {
      const jpeg_component_info& component = info.comp_info[i];
      blocks += static_cast<uint64_t>(component.width_in_blocks) * component.height_in_blocks;
      const auto roundUp = [](uint64_t value, uint64_t step) {
        return step == 0 ? value : (value + step - 1) / step * step;
      };
      coefficientBytes += roundUp(component.width_in_blocks, component.h_samp_factor) *
                          roundUp(component.height_in_blocks, component.v_samp_factor) * 128;
    }
    if ((!info.arith_code && blocks > 8 * fileSize) ||
        coefficientBytes > static_cast<uint64_t>(kMaxDecoderMemory)) {
      jpeg_destroy_decompress(&info);
      std::fclose(file);
      return false;
    }
  }
  const uint64_t bytes =
      static_cast<uint64_t>(info.image_width) * info.image_height * components;
  if (info.image_width == 0 || info.image_height == 0 ||
      (fits != nullptr && !fits(info.image_width, info.image_height, components)) ||
      bytes > std::vector<uint8_t>().max_size()) {
    jpeg_destroy_decompress(&info);
    std::fclose(file);
    return false;
  }
  // libjpeg-turbo converts colour straight to a BMP's order; three
  // components it does not take for colour come out as they are stored,
  // as red, green, blue, and are turned about here.
  const bool bgr = info.out_color_space == JCS_RGB;
  if (bgr) info.out_color_space = JCS_EXT_BGR;
  jpeg_start_decompress(&info);
  if (info.output_width != info.image_width || info.output_height != info.image_height ||
      info.output_components != components) {
    jpeg_destroy_decompress(&info);
    std::fclose(file);
    return false;
  }
  image.width = info.output_width;
  image.height = info.output_height;
  image.components = info.output_components;
  const size_t stride = static_cast<size_t>(image.width) * image.components;
  // The rows are taken as they arrive: a short file declaring 4 GiB is
  // refused after its last row, not after 4 GiB were taken.
  image.rows.clear();
  while (info.output_scanline < info.output_height) {
    try {
      image.rows.emplace_back(stride);
    } catch (const std::bad_alloc&) {
      image.rows = std::vector<std::vector<uint8_t>>();
      jpeg_destroy_decompress(&info);
      std::fclose(file);
      return false;
    }
    JSAMPROW row = image.rows.back().data();
    jpeg_read_scanlines(&info, &row, 1);
    if (components == 3 && !bgr) {
      for (size_t x = 0; x < stride; x += 3) std::swap(row[x], row[x + 2]);
    }
    // A header that declares more rows than the data holds would otherwise
    // have libjpeg make up every missing row.
    if (error.manager.num_warnings != 0) break;
  }
  if (info.output_scanline == info.output_height) jpeg_finish_decompress(&info);
  // libjpeg only warns about damaged data (a file cut short, a bad marker)
  // and fills in what it could not read: that is no image to hand on.
  const bool whole = error.manager.num_warnings == 0;
  jpeg_destroy_decompress(&info);
  std::fclose(file);
  return whole;
}

bool WritePng(const std::wstring& path, const Raster& rgba, unsigned ppm_x, unsigned ppm_y) {
  if (rgba.components != 4 || rgba.width == 0 || rgba.height == 0 ||
      rgba.pixels.size() < static_cast<uint64_t>(rgba.width) * rgba.height * 4) {
    return false;
  }
  std::vector<png_bytep> rows(rgba.height);
  for (unsigned y = 0; y < rgba.height; ++y) {
    rows[y] = const_cast<png_bytep>(&rgba.pixels[static_cast<size_t>(y) * rgba.width * 4]);
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, &PngFail, &PngQuiet);
  if (png == nullptr) return false;
  png_infop header = png_create_info_struct(png);
  if (header == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  ZNStagedFile target(path);
  FILE* file = target.Open();
  if (file == nullptr) {
    png_destroy_write_struct(&png, &header);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &header);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, header, rgba.width, rgba.height, 8, PNG_COLOR_TYPE_RGB_ALPHA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_pHYs(png, header, ppm_x, ppm_y, PNG_RESOLUTION_METER);
  png_set_rows(png, header, rows.data());
  png_write_png(png, header, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &header);
  return target.Commit();
}

}  // namespace image_codec
}  // namespace ZnLib
