#include "common/hooks/zn_image_convert.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "common/foundation/zn_staged_file.h"
#include "common/foundation/zn_string_convert.h"
#include "common/hooks/zn_image_codec.h"

namespace ZnLib {

namespace {

using image_codec::Raster;

const uint64_t kMaxBytes = 0xFFFFFFFFull;  // a BMP past 4 GiB is not one

std::wstring Wide(const char* path) {
  return path ? ZNStringConvert::MultiByteToUnicodeString(path, 0) : std::wstring();
}

uint64_t Stride(uint64_t width, unsigned bytesPerPixel) {
  return (width * bytesPerPixel + 3) / 4 * 4;
}

// The whole file; false when it cannot be opened or read, or is too large.
bool ReadWholeFile(const std::wstring& path, std::vector<uint8_t>& bytes, bool& opened) {
  FILE* file = _wfopen(path.c_str(), L"rb");
  opened = file != nullptr;
  if (!file) return false;
  bool ok = _fseeki64(file, 0, SEEK_END) == 0;
  const int64_t size = ok ? _ftelli64(file) : -1;
  // A vector holds at most half the address space: 2 GiB on 32 bits.
  ok = ok && size >= 0 && static_cast<uint64_t>(size) <= kMaxBytes &&
       static_cast<uint64_t>(size) <= bytes.max_size() &&
       _fseeki64(file, 0, SEEK_SET) == 0;
  if (ok) {
    try {
      bytes.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
      ok = false;
    }
  }
  ok = ok && (bytes.empty() || std::fread(bytes.data(), 1, bytes.size(), file) == bytes.size());
  std::fclose(file);
  return ok;
}

// A bottom-up 8- or 24-bit BMP file, checked against its own size.
struct BmpFile {
  unsigned width = 0;
  unsigned height = 0;
  unsigned bits = 0;
  size_t stride = 0;
  const uint8_t* palette = nullptr;  // 256 entries of blue, green, red, 0
  const uint8_t* rows = nullptr;     // bottom row first
};

bool ParseBmpFile(const std::vector<uint8_t>& bytes, BmpFile& bmp) {
  BITMAPFILEHEADER file;
  BITMAPINFOHEADER info;
  static_assert(sizeof(file) == 14 && sizeof(info) == 40, "the file layouts are fixed");
  if (bytes.size() < sizeof(file) + sizeof(info)) return false;
  std::memcpy(&file, bytes.data(), sizeof(file));
  std::memcpy(&info, bytes.data() + sizeof(file), sizeof(info));
  if (file.bfType != 0x4D42 || info.biSize < sizeof(info) || info.biWidth <= 0 ||
      info.biHeight <= 0 || info.biCompression != BI_RGB ||
      (info.biBitCount != 8 && info.biBitCount != 24)) {
    return false;
  }
  const uint64_t stride = Stride(static_cast<uint64_t>(info.biWidth), info.biBitCount / 8);
  const uint64_t offset = file.bfOffBits;
  // Pixels that start inside the headers would be the headers themselves.
  if (offset < sizeof(file) + sizeof(info)) return false;
  if (info.biBitCount == 8) {
    // The colour table sits right before the pixels and must not reach into
    // the headers.
    if (offset < 1024 || offset - 1024 < 54) return false;
    bmp.palette = bytes.data() + (offset - 1024);
  }
  if (offset + stride * static_cast<uint64_t>(info.biHeight) > bytes.size()) return false;
  bmp.width = static_cast<unsigned>(info.biWidth);
  bmp.height = static_cast<unsigned>(info.biHeight);
  bmp.bits = info.biBitCount;
  bmp.stride = static_cast<size_t>(stride);
  bmp.rows = bytes.data() + offset;
  return true;
}

// The raster's pixel count times `components`, when it can be held.
bool SizeRaster(Raster& raster, unsigned width, unsigned height, int components) {
  const uint64_t bytes = static_cast<uint64_t>(width) * height * components;
  if (bytes > kMaxBytes || bytes > raster.pixels.max_size()) return false;
  try {
    raster.pixels.assign(static_cast<size_t>(bytes), 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  raster.width = width;
  raster.height = height;
  raster.components = components;
  return true;
}

// The rows of a bottom-up bitmap as the encoder reads them in place.
image_codec::PixelRows BottomUpRows(const uint8_t* rows, unsigned width, unsigned height,
                                    size_t stride, image_codec::PixelOrder order) {
  image_codec::PixelRows view;
  view.width = width;
  view.height = height;
  view.order = order;
  view.top = rows + (height - 1) * stride;
  view.step = -static_cast<std::ptrdiff_t>(stride);
  return view;
}

// An 8-bit BMP's pixels through its colour table, or as grey levels; top
// row first: raster row n is BMP row height - 1 - n.
void FillFromBmp(const BmpFile& bmp, bool applyPalette, Raster& raster) {
  uint8_t* out = raster.pixels.data();
  for (unsigned n = 0; n < bmp.height; ++n) {
    const uint8_t* in = bmp.rows + static_cast<size_t>(bmp.height - 1 - n) * bmp.stride;
    for (unsigned x = 0; x < bmp.width; ++x) {
      if (applyPalette) {
        const uint8_t* entry = bmp.palette + 4 * in[x];
        *out++ = entry[2];
        *out++ = entry[1];
        *out++ = entry[0];
      } else {
        *out++ = in[x];
      }
    }
  }
}

void BmpFileToJpeg(const std::wstring& source, const std::wstring& target, bool always24) {
  std::vector<uint8_t> bytes;
  bool opened = false;
  if (!ReadWholeFile(source, bytes, opened)) {
    if (!opened) std::printf("Open file error!\n");
    return;
  }
  BmpFile bmp;
  if (!ParseBmpFile(bytes, bmp)) return;
  // A 24-bit image is encoded from the file's own rows: a copy of them
  // would cost as much again as the encoding.
  if (bmp.bits == 24) {
    image_codec::WriteJpeg(
        target,
        BottomUpRows(bmp.rows, bmp.width, bmp.height, bmp.stride, image_codec::PixelOrder::kBgr),
        image_codec::JpegOptions());
    return;
  }
  const bool grey = !always24;
  Raster raster;
  if (!SizeRaster(raster, bmp.width, bmp.height, grey ? 1 : 3)) return;
  FillFromBmp(bmp, !grey, raster);
  image_codec::WriteJpeg(target, raster, image_codec::JpegOptions());
}

// The header fields of a bitmap in memory, read at BITMAPINFOHEADER offsets.
bool ReadInfoHeader(const void* data, unsigned size, BITMAPINFOHEADER& info) {
  if (data == nullptr || size < sizeof(info)) return false;
  std::memcpy(&info, data, sizeof(info));
  return true;
}

// The BMP a decoded JPEG becomes: headers, a grey colour table for one
// component, padded rows; all of it within what a BMP's size field holds.
uint64_t BmpBytes(unsigned width, unsigned height, unsigned components) {
  const uint64_t offset = components == 1 ? 1078 : 54;
  return offset + Stride(width, components) * height;
}

bool FitsABmp(unsigned width, unsigned height, int components) {
  return components > 0 && BmpBytes(width, height, static_cast<unsigned>(components)) <= kMaxBytes;
}

bool RowsFit(uint64_t start, uint64_t stride, uint64_t height, unsigned size) {
  return start + stride * height <= size;
}

}  // namespace

void ZNImageConvert::BMPToJPG24(const char* source, const char* target) {
  BMPToJPG24(Wide(source), Wide(target));
}

void ZNImageConvert::BMPToJPG24(const std::wstring& source, const std::wstring& target) {
  BmpFileToJpeg(source, target, true);
}

void ZNImageConvert::BMPToJPG(const char* source, const char* target) {
  BMPToJPG(Wide(source), Wide(target));
}

void ZNImageConvert::BMPToJPG(const std::wstring& source, const std::wstring& target) {
  BmpFileToJpeg(source, target, false);
}

void ZNImageConvert::JPGToBMP(const char* source, const char* target) {
  JPGToBMP(Wide(source), Wide(target));
}

void ZNImageConvert::JPGToBMP(const std::wstring& source, const std::wstring& target) {
  FILE* probe = _wfopen(source.c_str(), L"rb");
  if (!probe) {
    std::printf("Open file error!\n");
    return;
  }
  std::fclose(probe);
  image_codec::BgrRows image;
  if (!image_codec::ReadJpeg(source, image, &FitsABmp)) return;
  const unsigned components = static_cast<unsigned>(image.components);
  const uint64_t stride = Stride(image.width, components);
  const uint32_t offset = components == 1 ? 1078 : 54;
  const uint64_t imageSize = stride * image.height;
  if (BmpBytes(image.width, image.height, components) > kMaxBytes) return;

  BITMAPFILEHEADER file = {};
  file.bfType = 0x4D42;
  file.bfOffBits = offset;
  file.bfSize = static_cast<DWORD>(offset + imageSize);
  BITMAPINFOHEADER info = {};
  info.biSize = sizeof(info);
  info.biWidth = static_cast<LONG>(image.width);
  info.biHeight = static_cast<LONG>(image.height);
  info.biPlanes = 1;
  info.biBitCount = static_cast<WORD>(8 * components);
  info.biCompression = BI_RGB;
  info.biSizeImage = static_cast<DWORD>(imageSize);
  uint8_t headers[1078] = {};
  std::memcpy(headers, &file, sizeof(file));
  std::memcpy(headers + sizeof(file), &info, sizeof(info));
  if (components == 1) {
    for (int i = 0; i < 256; ++i) {
      uint8_t* entry = headers + 54 + 4 * i;
      entry[0] = entry[1] = entry[2] = static_cast<uint8_t>(i);
    }
  }

  // The rows go out bottom first, straight from the decoder's blocks: a
  // second copy of a large image would cost as much again as decoding it.
  ZNStagedFile staged(target);
  FILE* out = staged.Open();
  if (!out) return;
  std::setvbuf(out, nullptr, _IOFBF, 1 << 20);
  const uint8_t padding[3] = {};
  const size_t pad = static_cast<size_t>(stride) - static_cast<size_t>(image.width) * components;
  bool ok = std::fwrite(headers, 1, offset, out) == offset;
  for (size_t n = image.rows.size(); ok && n-- > 0;) {
    const std::vector<uint8_t>& row = image.rows[n];
    ok = std::fwrite(row.data(), 1, row.size(), out) == row.size() &&
         (pad == 0 || std::fwrite(padding, 1, pad, out) == pad);
  }
  // Nothing to report to: a failed commit leaves the target as it was.
  if (ok && !staged.Commit()) return;
}

bool ZNImageConvert::ConvertBmpToJpeg(const void* data, unsigned size, const std::wstring& path) {
  BITMAPINFOHEADER info;
  if (!ReadInfoHeader(data, size, info)) return false;
  const uint32_t headerSize = info.biSize;
  if (headerSize < 12 || headerSize > 64 || headerSize >= size || info.biCompression != BI_RGB ||
      info.biWidth <= 0 || info.biHeight <= 0 || (info.biBitCount != 24 && info.biBitCount != 32)) {
    return false;
  }
  const unsigned bytesPerPixel = info.biBitCount / 8;
  const uint64_t stride = Stride(static_cast<uint64_t>(info.biWidth), bytesPerPixel);
  if (!RowsFit(headerSize, stride, static_cast<uint64_t>(info.biHeight), size)) return false;
  // The pixels start right after the header: blue, green, red, and an
  // unused fourth byte for 32 bits.
  const image_codec::PixelRows rows = BottomUpRows(
      static_cast<const uint8_t*>(data) + headerSize, static_cast<unsigned>(info.biWidth),
      static_cast<unsigned>(info.biHeight), static_cast<size_t>(stride),
      info.biBitCount == 24 ? image_codec::PixelOrder::kBgr : image_codec::PixelOrder::kBgrx);
  image_codec::JpegOptions options;
  options.quality = 95;
  if (info.biXPelsPerMeter > 0 && info.biYPelsPerMeter > 0) {
    options.density_x = static_cast<unsigned>(info.biXPelsPerMeter) / 100;
    options.density_y = static_cast<unsigned>(info.biYPelsPerMeter) / 100;
  }
  return image_codec::WriteJpeg(path, rows, options);
}

bool ZNImageConvert::ConvertBmpToPng(const void* data, unsigned size, const std::wstring& path) {
  BITMAPINFOHEADER info;
  if (!ReadInfoHeader(data, size, info)) return false;
  // Only 24-bit bitmaps are converted: another depth writes nothing, and a
  // caller told it succeeded would take a file that is not there (or an
  // older one) for the picture.
  if (info.biBitCount != 24) return false;
  if (info.biSize < 12 || info.biSize > 64 || info.biSize >= size ||
      info.biCompression != BI_RGB || info.biWidth <= 0 || info.biHeight <= 0) {
    return false;
  }
  // The pixels are read 40 bytes in, whatever the header says.
  const uint64_t stride = Stride(static_cast<uint64_t>(info.biWidth), 3);
  if (!RowsFit(40, stride, static_cast<uint64_t>(info.biHeight), size)) return false;
  Raster raster;
  if (!SizeRaster(raster, static_cast<unsigned>(info.biWidth),
                  static_cast<unsigned>(info.biHeight), 4)) {
    return false;
  }
  const uint8_t* pixels = static_cast<const uint8_t*>(data) + 40;
  uint8_t* out = raster.pixels.data();
  for (unsigned n = 0; n < raster.height; ++n) {
    const uint8_t* in = pixels + (raster.height - 1 - n) * static_cast<size_t>(stride);
    for (unsigned x = 0; x < raster.width; ++x, in += 3) {
      *out++ = in[2];
      *out++ = in[1];
      *out++ = in[0];
      *out++ = 255;
    }
  }
  const unsigned ppmX = info.biXPelsPerMeter > 0 ? static_cast<unsigned>(info.biXPelsPerMeter) : 0;
  const unsigned ppmY = info.biYPelsPerMeter > 0 ? static_cast<unsigned>(info.biYPelsPerMeter) : 0;
  return image_codec::WritePng(path, raster, ppmX, ppmY);
}

}  // namespace ZnLib
