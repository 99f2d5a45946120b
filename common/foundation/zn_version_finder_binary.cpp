/*
 * Turns unsigned numbers stored in a binary file into a decimal version text. GetVersion has
 * ParseItems translate the format into read and skip items before it opens the file, then walks
 * them with a running position and checks each against the file size before using it. ReadExactly
 * fetches the bytes of a read item, and the byte order decides how they combine. A failing item
 * discards the numbers gathered so far, so the result is either complete or empty.
 */
#include "common/foundation/zn_version_finder_binary.h"

#include <windows.h>

#include <utility>
#include <vector>

#include "common/foundation/internal/zn_version_finder_description.h"
#include "common/foundation/zn_file.h"
#include "common/foundation/zn_string_utils.h"

namespace ZnLib {

namespace {

struct Item {
  bool read;
  unsigned long long size;
};

const unsigned long long kMaxNumberSize = 8;

// False for a malformed format.
bool ParseItems(const std::wstring& format, std::vector<Item>& items) {
  for (size_t i = 0; i < format.size(); ++i) {
    const wchar_t open = format[i];
    if (open != L'[' && open != L'(') continue;
    const wchar_t close = open == L'[' ? L']' : L')';
    unsigned long long size = 0;
    size_t j = i + 1;
    for (; j < format.size() && format[j] >= L'0' && format[j] <= L'9'; ++j) {
      const unsigned digit = format[j] - L'0';
      // Tested before multiplying, so size cannot wrap: 18446744073709551615 is still accepted,
      // while a twentieth 9 after nineteen others is refused. A wrapped size would look small and
      // pass the bounds check in GetVersion.
      if (size > (~0ULL - digit) / 10) return false;
      size = size * 10 + digit;
    }
    // No digits leaves j at i + 1, as in "[]"; "[1x]" stops at the x, which is not the closing
    // bracket.
    if (j == i + 1 || j >= format.size() || format[j] != close) return false;
    if (open == L'[' && (size == 0 || size > kMaxNumberSize)) return false;
    items.push_back(Item{open == L'[', size});
    i = j;
  }
  return true;
}

// Seeks to an explicit position for each number, which is why GetVersion can handle a skip item by
// advancing its position alone.
bool ReadExactly(ZNFile& file, unsigned long long position, unsigned char* buffer, DWORD count) {
  unsigned long long reached = 0;
  if (!file.Seek(static_cast<long long>(position), FILE_BEGIN, reached)) return false;
  DWORD done = 0;
  while (done < count) {
    DWORD read = 0;
    if (!file.Read(buffer + done, count - done, read)) return false;
    done += read;
  }
  return true;
}

}  // namespace

ZNVersionFinderBinary::ZNVersionFinderBinary(std::wstring path, unsigned long long offset,
                                             unsigned long long count, std::wstring format,
                                             ZNEndianType byteOrder)
    : IVersionFinder(std::move(path), L"Binay"),
      m_offset(offset),
      m_count(count),
      m_format(std::move(format)),
      m_byteOrder(byteOrder) {}

ZNVersionFinderBinary::~ZNVersionFinderBinary() = default;

std::wstring ZNVersionFinderBinary::GetVersion(std::wstring baseFolder) {
  std::vector<Item> items;
  if (!ParseItems(m_format, items)) return std::wstring();

  const std::wstring path = ResolvePath(baseFolder);
  if (path.empty()) return std::wstring();
  ZNFile file;
  if (!file.Create(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL)) {
    return std::wstring();
  }
  unsigned long long size = 0;
  if (!file.GetSize(size) || size == 0) return std::wstring();

  const bool bigEndian = m_byteOrder == ZNBigEndian;
  std::wstring version;
  unsigned long long position = m_offset;
  for (const Item& item : items) {
    // The first test keeps size - position from wrapping when the offset lies past the end.
    // Comparing with the bytes left, instead of adding, also stops a huge skip from wrapping
    // position back into the file.
    if (position > size || item.size > size - position) return std::wstring();
    if (item.read) {
      unsigned char bytes[kMaxNumberSize] = {};
      const DWORD count = static_cast<DWORD>(item.size);
      if (!ReadExactly(file, position, bytes, count)) return std::wstring();
      unsigned long long number = 0;
      for (DWORD i = 0; i < count; ++i) {
        if (bigEndian) {
          number = (number << 8) | bytes[i];
        } else {
          // Widened before the shift because a byte promotes to int, too narrow for shifts of up
          // to 56 bits. Bytes 00 05 give 5 << 8 = 1280 here and 5 in the big-endian branch.
          number |= static_cast<unsigned long long>(bytes[i]) << (8 * i);
        }
      }
      if (!version.empty()) version += L' ';
      version += ZNStringUtils::ConvertUInt64ToString(number);
    }
    position += item.size;
  }
  return version;
}

// The caller owns the returned finder. Only a missing path or format yields null; a malformed
// format is noticed later, when GetVersion returns an empty text.
IVersionFinder* ZNVersionFinderBinary::BuildFinder(IXmlParse*& reader, void* element) {
  std::wstring path, format;
  unsigned long long offset = 0;
  unsigned long long count = 0;
  ZNEndianType byteOrder = ZNLittleEndian;
  internal::ForEachDescriptionParameter(
      reader, element, [&](const std::wstring& name, const std::wstring& text, bool) {
        if (name == L"FP") {
          path = text;
        } else if (name == L"OS") {
          offset = ZNStringUtils::ConvertStringToUInt64(text.c_str());
        } else if (name == L"BN") {
          count = ZNStringUtils::ConvertStringToUInt64(text.c_str());
        } else if (name == L"ED") {
          byteOrder =
              ZNStringUtils::ConvertStringToInt32(text.c_str()) != 0 ? ZNBigEndian : ZNLittleEndian;
        } else if (name == L"FMT") {
          format = text;
        }
      });
  if (path.empty() || format.empty()) return nullptr;
  return new ZNVersionFinderBinary(path, offset, count, format, byteOrder);
}

}  // namespace ZnLib
