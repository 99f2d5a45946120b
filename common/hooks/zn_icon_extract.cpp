/*
 * Reads icon groups from a module's resources, hands them out as icon handles or as an allocated
 * ICON_RESOURCE, and writes that structure as an .ico file. The constructor maps the module as
 * data, and the object holds it until destroyed or assigned over. Groups are listed on the first
 * query that needs them, and the first one listed serves GetDefultIcon and SaveIcon. Saving runs
 * ReadIcon, SaveFile, then FreeIconResource; whoever calls ReadIcon owns the result and must
 * release it the same way.
 */
#include "common/hooks/zn_icon_extract.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/foundation/zn_staged_file.h"
#include "common/hooks/zn_icon_group.h"

namespace ZnLib {

namespace {

HMODULE OpenAsData(const std::wstring& path) {
  // Mapped as data, the module runs no code and resolves no imports; the handle serves for reading
  // resources. Failure gives null, which IsOpen reports.
  return LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
}

// Entries of the colour table in front of the pixels.
DWORD TableEntries(const BITMAPINFOHEADER& header) {
  // An explicit count in the header wins over the depth's default. Depths above 8 bits hold colour
  // in the pixels, so they default to no table.
  if (header.biClrUsed != 0) return header.biClrUsed;
  switch (header.biBitCount) {
    case 1: return 2;
    case 4: return 16;
    case 8: return 256;
    default: return 0;
  }
}

// Rows of `bitsPerPixel` padded to 32 bits, `height` of them, when they fit
// in the `room` bytes left: the product of a header's sizes may pass 2^64.
bool RowsFit(uint64_t width, uint64_t bitsPerPixel, uint64_t height, uint64_t room,
             uint64_t& bytes) {
  // Width below 2^31 and bits below 2^32: the row's bits stay below 2^63.
  const uint64_t rowBytes = (width * bitsPerPixel + 31) / 32 * 4;
  // Dividing the room avoids a product that could overflow; the zero test guards the division.
  if (rowBytes != 0 && height > room / rowBytes) return false;
  bytes = rowBytes * height;
  return true;
}

// Where the colour pixels and the mask after them start, when both lie
// inside the image's `size` bytes.
bool ImageLayout(const BITMAPINFOHEADER& header, DWORD width, DWORD height, DWORD bits,
                 DWORD size, uint64_t& colorsAt, uint64_t& maskAt) {
  // Widened before adding, because both fields come from the file. A 32x32 image at 4 bits with a
  // 40-byte header and biClrUsed 0 has colours at 40 + 16 * 4 = 104, and its mask at 104 + 16 * 32
  // = 616.
  colorsAt = static_cast<uint64_t>(header.biSize) + static_cast<uint64_t>(TableEntries(header)) * 4;
  if (colorsAt > size) return false;
  uint64_t colorBytes = 0;
  if (!RowsFit(width, bits, height, size - colorsAt, colorBytes)) return false;
  maskAt = colorsAt + colorBytes;
  uint64_t maskBytes = 0;
  // The subtraction cannot wrap: the check above proved that the colour rows end within size.
  return RowsFit(width, 1, height, size - maskAt, maskBytes);
}

}  // namespace

ZNIconExtract::ZNIconExtract(const std::wstring& path)
    : m_path(path), m_module(OpenAsData(path)), m_firstKind(kNone) {}

ZNIconExtract::~ZNIconExtract() {
  if (m_module != nullptr) FreeLibrary(m_module);
}

ZNIconExtract::ZNIconExtract(const ZNIconExtract& other)
    : m_path(other.m_path),
      m_names(other.m_names),
      m_ids(other.m_ids),
      m_module(other.m_module ? OpenAsData(other.m_path) : nullptr),
      m_firstKind(other.m_firstKind) {}

ZNIconExtract& ZNIconExtract::operator=(const ZNIconExtract& other) {
  // Self-assignment keeps the current handle and lists as they are.
  if (this == &other) return *this;
  if (m_module != nullptr) FreeLibrary(m_module);
  m_path = other.m_path;
  m_names = other.m_names;
  m_ids = other.m_ids;
  m_module = other.m_module ? OpenAsData(other.m_path) : nullptr;
  m_firstKind = other.m_firstKind;
  return *this;
}

bool ZNIconExtract::IsOpen() const {
  return m_module != nullptr && m_module != INVALID_HANDLE_VALUE;
}

bool ZNIconExtract::EnumIconNums() {
  if (!IsOpen()) return false;
  // The callback is static, so the object travels through the LONG_PTR parameter. The result is
  // also false when the module has no icon groups.
  return EnumResourceNamesW(m_module, RT_GROUP_ICON, &EnumResourceNamesFunc,
                            reinterpret_cast<LONG_PTR>(this)) != FALSE;
}

BOOL CALLBACK ZNIconExtract::EnumResourceNamesFunc(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR param) {
  ZNIconExtract* self = reinterpret_cast<ZNIconExtract*>(param);
  // A resource name is either a small integer carried in the pointer value or real text, which is
  // copied into the list.
  if (IS_INTRESOURCE(name)) {
    self->m_ids.push_back(reinterpret_cast<uintptr_t>(name));
    // Set once, by the first group seen: with integers and text in separate lists, nothing else
    // records which kind came first.
    if (self->m_firstKind == kNone) self->m_firstKind = kInteger;
  } else {
    self->m_names.push_back(name);
    if (self->m_firstKind == kNone) self->m_firstKind = kText;
  }
  return TRUE;
}

void ZNIconExtract::EnsureListed() {
  // The callback appends, so enumeration runs only while both lists are empty.
  if (m_names.empty() && m_ids.empty()) EnumIconNums();
}

// A text result points into m_names, so it is good only while that list is unchanged and the
// object lives. Null means no group was listed.
LPCWSTR ZNIconExtract::FirstGroup() {
  EnsureListed();
  if (m_firstKind == kInteger && !m_ids.empty()) {
    return MAKEINTRESOURCEW(static_cast<WORD>(m_ids.front()));
  }
  if (m_firstKind == kText && !m_names.empty()) return m_names.front().c_str();
  return nullptr;
}

unsigned ZNIconExtract::GetIconNums() {
  EnsureListed();
  return static_cast<unsigned>(m_names.size() + m_ids.size());
}

std::vector<std::wstring> ZNIconExtract::GetIconIDs(std::vector<uint64_t>& ids) {
  EnsureListed();
  ids = m_ids;
  return m_names;
}

HICON ZNIconExtract::GetDefultIcon() {
  LPCWSTR first = FirstGroup();
  // Asks for 48x48 at 32 bits but accepts another image of the group when that one is absent.
  return first ? GetIcon(first, 48, 48, 32, false) : nullptr;
}

HICON ZNIconExtract::GetIcon(LPCWSTR group, int width, int height, int colors, bool exactOnly) {
  DWORD size = 0;
  const BYTE* data = icon_group::Load(m_module, RT_GROUP_ICON, group, 0, size, true);
  MEMICONDIR header;
  std::vector<MEMICONDIRENTRY> entries;
  if (!icon_group::Parse(data, size, header, entries)) return nullptr;
  DWORD bestWidth = 0, bestHeight = 0, bestColors = 0;
  bool haveBest = false;
  WORD bestId = 0;
  for (const MEMICONDIRENTRY& entry : entries) {
    DWORD imageSize = 0;
    const BYTE* image =
        icon_group::Load(m_module, RT_ICON, MAKEINTRESOURCEW(entry.nID), 0, imageSize, true);
    DWORD w = 0, h = 0, c = 0;
    // An image that cannot be measured is passed over, so one bad entry does not end the search.
    if (!icon_group::Measure(image, imageSize, entry, w, h, c)) continue;
    if (static_cast<int>(w) == width && static_cast<int>(h) == height &&
        static_cast<int>(c) == colors) {
      // TRUE asks for an icon rather than a cursor, and 0x30000 is the resource format version
      // Windows expects. The caller owns the handle and releases it with DestroyIcon.
      return CreateIconFromResource(const_cast<BYTE*>(image), imageSize, TRUE, 0x30000);
    }
    if (!exactOnly && w >= bestWidth && h >= bestHeight && c > bestColors) {
      bestWidth = w;
      bestHeight = h;
      bestColors = c;
      bestId = entry.nID;
      haveBest = true;
    }
  }
  // Without an exact match, the remembered id goes to the other overload, which loads that image
  // again.
  return exactOnly || !haveBest ? nullptr : GetIcon(group, bestId);
}

HICON ZNIconExtract::GetIcon(LPCWSTR group, unsigned id) {
  // This value lets Windows pick the image that suits the display. A failed lookup yields 0, which
  // the range check below rejects.
  if (id == 0xFFFFFFFF) {
    DWORD size = 0;
    const BYTE* data = icon_group::Load(m_module, RT_GROUP_ICON, group, 0, size, true);
    MEMICONDIR header;
    std::vector<MEMICONDIRENTRY> entries;
    if (!icon_group::Parse(data, size, header, entries) || entries.empty()) return nullptr;
    id = static_cast<unsigned>(LookupIconIdFromDirectory(const_cast<BYTE*>(data), TRUE));
  }
  // Resource ids are 16 bits wide; MAKEINTRESOURCEW would cut 0x10001 down to 1 and load a
  // different image.
  if (id == 0 || id > 0xFFFF) return nullptr;
  DWORD size = 0;
  const BYTE* image = icon_group::Load(m_module, RT_ICON, MAKEINTRESOURCEW(id), 0, size, true);
  if (image == nullptr) return nullptr;
  return CreateIconFromResource(const_cast<BYTE*>(image), size, TRUE, 0x30000);
}

ICON_RESOURCE* ZNIconExtract::ReadIcon(LPCWSTR group) {
  DWORD size = 0;
  const BYTE* data = icon_group::Load(m_module, RT_GROUP_ICON, group, 0, size, true);
  MEMICONDIR header;
  std::vector<MEMICONDIRENTRY> entries;
  if (!icon_group::Parse(data, size, header, entries)) return nullptr;
  // The records sit at the tail of the same allocation, so the size is counted from where the
  // array starts.
  const size_t bytes =
      offsetof(ICON_RESOURCE, images) + entries.size() * sizeof(ICONRESOURCEIMAGE);
  // Zeroed memory makes count start at 0 and leaves the header and bit pointers null for PNG
  // images.
  ICON_RESOURCE* icon = static_cast<ICON_RESOURCE*>(std::calloc(1, bytes));
  if (icon == nullptr) return nullptr;
  wcsncpy(icon->peName, m_path.c_str(), MAX_PATH - 1);
  for (const MEMICONDIRENTRY& entry : entries) {
    DWORD imageSize = 0;
    const BYTE* image =
        icon_group::Load(m_module, RT_ICON, MAKEINTRESOURCEW(entry.nID), 0, imageSize, true);
    ICONRESOURCEIMAGE& record = icon->images[icon->count];
    // Unlike the search in GetIcon, one unreadable image fails the whole read.
    if (!icon_group::Measure(image, imageSize, entry, record.width, record.height,
                             record.colors)) {
      FreeIconResource(icon);
      return nullptr;
    }
    // A private copy, so the result does not depend on the module staying loaded.
    record.block = static_cast<BYTE*>(std::malloc(imageSize));
    if (record.block == nullptr) {
      FreeIconResource(icon);
      return nullptr;
    }
    std::memcpy(record.block, image, imageSize);
    record.size = imageSize;
    // Counted as soon as the block is owned: FreeIconResource frees only counted records, so a
    // layout failure below would otherwise leak this one.
    ++icon->count;
    if (icon_group::IsPng(image, imageSize)) continue;  // no header to point into
    record.header = reinterpret_cast<BITMAPINFOHEADER*>(record.block);
    uint64_t colorsAt = 0;
    uint64_t maskAt = 0;
    if (!ImageLayout(*record.header, record.width, record.height, record.colors, imageSize,
                     colorsAt, maskAt)) {
      FreeIconResource(icon);
      return nullptr;
    }
    // Both pointers lie inside block and are set only once the layout is known to fit; they are
    // never freed separately.
    record.xorBits = record.block + colorsAt;
    record.andBits = record.block + maskAt;
  }
  return icon;
}

bool ZNIconExtract::SaveFile(const ICON_RESOURCE* icon, const std::wstring& path) {
  if (icon == nullptr || icon->count == 0 || icon->count > 0xFFFF) return false;
  const WORD header[3] = {0, 1, static_cast<WORD>(icon->count)};
  std::vector<ICONDIRENTRY> entries(icon->count);
  // Kept in 64 bits so that passing the 32-bit limit of the offset field is detected below instead
  // of wrapping.
  uint64_t offset = sizeof(header) + icon->count * sizeof(ICONDIRENTRY);
  for (DWORD i = 0; i < icon->count; ++i) {
    const ICONRESOURCEIMAGE& image = icon->images[i];
    ICONDIRENTRY& entry = entries[i];
    entry.bWidth = static_cast<BYTE>(image.width & 0xFF);
    entry.bHeight = static_cast<BYTE>(image.height & 0xFF);
    // Here colors is a bit depth: 4 bits give 16. From 8 bits up the field is 0, since 256 does
    // not fit in a byte.
    entry.bColorCount = image.colors < 8 ? static_cast<BYTE>(1u << image.colors) : 0;
    entry.bReserved = 0;
    // A null header marks a PNG image, so these values come from a fixed 1 and the measured depth.
    entry.wPlanes = image.header ? image.header->biPlanes : 1;
    entry.wBitCount = image.header ? image.header->biBitCount : static_cast<WORD>(image.colors);
    entry.dwBytesInRes = image.size;
    entry.dwImageOffset = static_cast<DWORD>(offset);
    offset += image.size;
    if (offset > 0xFFFFFFFFull) return false;
  }
  // Written beside the path and put in place once whole: the path may be
  // an .ico the group came from, or this very file.
  ZNStagedFile file(path);
  bool ok = file.OpenForWrites() && file.Write(header, sizeof(header)) &&
            file.Write(entries.data(), entries.size() * sizeof(ICONDIRENTRY));
  for (DWORD i = 0; i < icon->count && ok; ++i) {
    const ICONRESOURCEIMAGE& image = icon->images[i];
    if (image.header == nullptr) {
      ok = file.Write(image.block, image.size);
      continue;
    }
    // An .ico stores 0 in the header's image-size field; the caller's copy
    // stays as it is.
    BITMAPINFOHEADER written = *image.header;
    written.biSizeImage = 0;
    // The edited header replaces the same number of bytes in the block, so the length still
    // matches dwBytesInRes and later offsets hold.
    ok = file.Write(&written, sizeof(written)) &&
         file.Write(image.block + sizeof(written), image.size - sizeof(written));
  }
  return ok && file.Commit();
}

bool ZNIconExtract::SaveIcon(const std::wstring& path) {
  LPCWSTR first = FirstGroup();
  if (first == nullptr) return false;
  ICON_RESOURCE* icon = ReadIcon(first);
  const bool saved = icon != nullptr && SaveFile(icon, path);
  // Reached whether or not reading and saving worked; null is accepted.
  FreeIconResource(icon);
  return saved;
}

void ZNIconExtract::FreeIconResource(ICON_RESOURCE* icon) {
  if (icon == nullptr) return;
  for (DWORD i = 0; i < icon->count; ++i) std::free(icon->images[i].block);
  std::free(icon);
}

}  // namespace ZnLib
