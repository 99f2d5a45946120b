/*
 * Load finds a resource and hands out a pointer into the module with its size, Parse copies a
 * group's header and entries out of such bytes, and Measure sizes one image, using IsPng to choose
 * between bitmap header and group entry.
 */
#include "common/hooks/zn_icon_group.h"

#include <cstdint>
#include <cstring>

namespace ZnLib {
namespace icon_group {

// On a count that is too large, header is already overwritten but entries is untouched.
bool Parse(const void* data, DWORD size, MEMICONDIR& header, std::vector<MEMICONDIRENTRY>& entries) {
  const size_t kHeader = offsetof(MEMICONDIR, idEntries);
  if (data == nullptr || size < kHeader) return false;
  std::memcpy(&header, data, kHeader);
  // Summed in 64 bits: a count of 5 in a 20-byte resource needs 6 + 5 * 14 = 76, so it is refused.
  const uint64_t needed = kHeader + static_cast<uint64_t>(header.idCount) * sizeof(MEMICONDIRENTRY);
  if (needed > size) return false;
  entries.resize(header.idCount);
  if (header.idCount > 0) {
    std::memcpy(entries.data(), static_cast<const BYTE*>(data) + kHeader,
                header.idCount * sizeof(MEMICONDIRENTRY));
  }
  return true;
}

const BYTE* Load(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language, DWORD& size,
                 bool anyLanguage) {
  size = 0;
  if (module == nullptr) return nullptr;
  // The two calls take name and type in opposite order.
  HRSRC found = anyLanguage ? FindResourceW(module, name, type)
                            : FindResourceExW(module, type, name, language);
  if (found == nullptr) return nullptr;
  HGLOBAL loaded = LoadResource(module, found);
  const BYTE* bytes = loaded ? static_cast<const BYTE*>(LockResource(loaded)) : nullptr;
  if (bytes != nullptr) size = SizeofResource(module, found);
  return bytes;
}

bool IsPng(const BYTE* image, DWORD size) {
  static const BYTE kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  return image != nullptr && size >= sizeof(kSignature) &&
         std::memcmp(image, kSignature, sizeof(kSignature)) == 0;
}

bool Measure(const BYTE* image, DWORD size, const MEMICONDIRENTRY& entry, DWORD& width,
             DWORD& height, DWORD& colors) {
  if (IsPng(image, size)) {
    // A byte cannot hold 256, so the entry stores it as 0.
    width = entry.bWidth ? entry.bWidth : 256;
    height = entry.bHeight ? entry.bHeight : 256;
    colors = static_cast<DWORD>(entry.wPlanes ? entry.wPlanes : 1) * entry.wBitCount;
    return true;
  }
  BITMAPINFOHEADER header;
  if (image == nullptr || size < sizeof(header)) return false;
  std::memcpy(&header, image, sizeof(header));
  if (header.biSize < sizeof(header) || header.biWidth <= 0 || header.biHeight <= 0) return false;
  width = static_cast<DWORD>(header.biWidth);
  // The header counts colour and mask rows together: 64 means a 32-pixel icon.
  height = static_cast<DWORD>(header.biHeight) / 2;
  // Even 65,535 * 65,535 fits in a DWORD.
  colors = static_cast<DWORD>(header.biPlanes) * header.biBitCount;
  return true;
}

}  // namespace icon_group
}  // namespace ZnLib
