#ifndef COMMON_FOUNDATION_ZN_MD5_UTILS_H_
#define COMMON_FOUNDATION_ZN_MD5_UTILS_H_

#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// MD5 of byte blocks, byte strings and files, and digests as text: 32
// upper-case hexadecimal characters ("%02X" per byte, in byte order).
//
// The in-memory functions never fail. They give the all-zero digest for null
// or empty input rather than the MD5 of the empty message: web API signatures
// and stored digests were made that way.
class ZN_API ZNMD5Utils {
 public:
  ZNMD5Utils() = delete;

  // Writes the 16-byte digest of the bytes; 16 zero bytes when data is null
  // or length is below 1.
  static void CalculateMD5(const unsigned char* data, int length, unsigned char* digest);
  // As CalculateMD5, and returns the digest as text.
  static std::wstring GetMD5String(const unsigned char* data, int length, unsigned char* digest);
  // The digest of the string's bytes as text; 32 '0' for an empty string.
  static std::wstring CalcuteMD5String(std::string bytes);

  // The file's digest (of an empty file, the empty message's,
  // D41D8CD98F00B204E9800998ECF8427E); false, with the digest untouched,
  // when the file can't be opened or can't be read to its end.
  static bool CalculateFileMD5(const std::wstring& path, unsigned char* digest);
  // The file's digest as text (also written to digest); empty on failure.
  static std::wstring GetFileMD5String(const std::wstring& path, unsigned char* digest);

  // 16 digest bytes as text.
  static std::wstring GetMD5String(const unsigned char* digest);
  static std::string GetMD5StringA(const unsigned char* digest);
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_MD5_UTILS_H_
