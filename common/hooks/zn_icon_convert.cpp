/*
 * Builds an .ico file from GDI bitmaps in two passes. The first reads each bitmap into its own
 * block of header, pixels and mask and fills in a directory entry. The second gives the entries
 * their offsets, which need the block sizes, and writes header, directory and blocks in that order
 * through a staged file. A failed read or write returns false without reaching Commit.
 */
#include "common/hooks/zn_icon_convert.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/foundation/zn_staged_file.h"
#include "common/hooks/zn_icon_types.h"

namespace ZnLib {

namespace {

// The directory entry keeps each side in one byte, so a side of 257 would be stored as 1.
const LONG kMaxSide = 256;

// The bitmap as a 32-bit icon image block: header (height doubled), pixels,
// and an all-zero mask.
bool ImageOf(HBITMAP bitmap, HDC screen, std::vector<BYTE>& block, LONG& width, LONG& height) {
  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  // With no pixel buffer and a zero bit count, GDI only fills in the bitmap's header, which gives
  // the size to allocate.
  if (bitmap == nullptr || !GetDIBits(screen, bitmap, 0, 0, nullptr, &info, DIB_RGB_COLORS)) {
    return false;
  }
  width = info.bmiHeader.biWidth;
  height = info.bmiHeader.biHeight < 0 ? -info.bmiHeader.biHeight : info.bmiHeader.biHeight;
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return false;
  // GDI converts to this format whatever the source depth; at 32 bits no colour table follows the
  // header and rows need no padding.
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  info.bmiHeader.biHeight = height;  // bottom-up
  info.bmiHeader.biSizeImage = 0;
  const size_t pixels = static_cast<size_t>(width) * height * 4;
  // One bit per pixel, each row padded to 4 bytes: 48 pixels take 8 bytes a row.
  const size_t mask = static_cast<size_t>((width + 31) / 32) * 4 * height;
  block.assign(sizeof(BITMAPINFOHEADER) + pixels + mask, 0);
  if (GetDIBits(screen, bitmap, 0, static_cast<UINT>(height), block.data() + sizeof(BITMAPINFOHEADER),
                &info, DIB_RGB_COLORS) != height) {
    return false;
  }
  // Doubled only after the read, since GDI needs the true height; a 48-pixel image is stored as
  // 96.
  info.bmiHeader.biHeight = height * 2;
  info.bmiHeader.biSizeImage = 0;
  std::memcpy(block.data(), &info.bmiHeader, sizeof(BITMAPINFOHEADER));
  return true;
}

}  // namespace

bool ZNIconConvert::MultiBitmapToIcon(const HBITMAP* bitmaps, unsigned count,
                                      const std::wstring& path) {
  if (bitmaps == nullptr || count == 0 || count > 0xFFFF) return false;
  std::vector<std::vector<BYTE>> blocks(count);
  std::vector<ICONDIRENTRY> entries(count);
  HDC screen = GetDC(nullptr);
  bool ok = true;
  // Failure leaves the loop rather than the function, so the screen DC is released on both
  // outcomes.
  for (unsigned i = 0; i < count && ok; ++i) {
    LONG width = 0, height = 0;
    ok = ImageOf(bitmaps[i], screen, blocks[i], width, height);
    if (!ok) break;
    BITMAPINFOHEADER header;
    std::memcpy(&header, blocks[i].data(), sizeof(header));
    ICONDIRENTRY& entry = entries[i];
    entry.bWidth = static_cast<BYTE>(width & 0xFF);
    entry.bHeight = static_cast<BYTE>(height & 0xFF);
    entry.bColorCount = static_cast<BYTE>(header.biClrUsed);
    entry.bReserved = 0;
    entry.wPlanes = 1;
    entry.wBitCount = 32;
    entry.dwBytesInRes = static_cast<DWORD>(blocks[i].size());
  }
  ReleaseDC(nullptr, screen);
  if (!ok) return false;

  const WORD header[3] = {0, 1, static_cast<WORD>(count)};
  // Images start right after the directory: with two bitmaps the first is at 6 + 2 * 16 = 38.
  DWORD offset = sizeof(header) + count * sizeof(ICONDIRENTRY);
  for (unsigned i = 0; i < count; ++i) {
    entries[i].dwImageOffset = offset;
    offset += entries[i].dwBytesInRes;
  }
  // Written beside the path and put in place once whole: the bitmaps may
  // have been read from the very file they replace.
  ZNStagedFile file(path);
  ok = file.OpenForWrites() && file.Write(header, sizeof(header)) &&
       file.Write(entries.data(), entries.size() * sizeof(ICONDIRENTRY));
  for (unsigned i = 0; i < count && ok; ++i) {
    ok = file.Write(blocks[i].data(), blocks[i].size());
  }
  ok = ok && file.Commit();
  return ok;
}

bool ZNIconConvert::BitmapToIcon(HBITMAP bitmap, const std::wstring& path) {
  return MultiBitmapToIcon(&bitmap, 1, path);
}

}  // namespace ZnLib
