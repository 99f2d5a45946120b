#ifndef COMMON_FOUNDATION_ZN_VERSION_FINDER_BINARY_H_
#define COMMON_FOUNDATION_ZN_VERSION_FINDER_BINARY_H_

#include <string>

#include "common/foundation/zn_export.h"
#include "common/foundation/zn_version_finder.h"

namespace ZnLib {

class IXmlParse;

// Byte order of the numbers; the values are those of the descriptions.
enum ZNEndianType {
  ZNLittleEndian = 0,
  ZNBigEndian = 1,  // the first byte is the most significant; any other value is little-endian
};

// The version is made of unsigned numbers stored at an offset of a binary
// file, written in decimal and joined by single blanks. The format lists the
// items from the offset on: "[n]" reads an n-byte number (1 to 8 bytes), "(n)"
// skips n bytes; other characters are ignored. So "[2](2)[2]" over the bytes
// 00 05 00 00 00 0C reads "5 12" big-endian.
//
// Reads stay within the file: an item that reaches past its end, a malformed
// item (no closing bracket, no digits, a read size of 0 or above 8) or a
// format without read items gives an empty text.
class ZN_API ZNVersionFinderBinary : public IVersionFinder {
 public:
  // `count` is kept for the description's sake; the search does not use it.
  ZNVersionFinderBinary(std::wstring path, unsigned long long offset, unsigned long long count,
                        std::wstring format, ZNEndianType byteOrder);
  ZNVersionFinderBinary(const ZNVersionFinderBinary&) = default;
  ZNVersionFinderBinary& operator=(const ZNVersionFinderBinary&) = default;
  ~ZNVersionFinderBinary() override;

  std::wstring GetVersion(std::wstring baseFolder) override;

  // Type 6: FP and FMT required; OS, BN and ED (non-zero: big-endian) optional.
  static IVersionFinder* BuildFinder(IXmlParse*& reader, void* element);

 private:
  unsigned long long m_offset;
  unsigned long long m_count;
  std::wstring m_format;
  ZNEndianType m_byteOrder;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_VERSION_FINDER_BINARY_H_
