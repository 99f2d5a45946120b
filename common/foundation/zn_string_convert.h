#ifndef COMMON_FOUNDATION_ZN_STRING_CONVERT_H_
#define COMMON_FOUNDATION_ZN_STRING_CONVERT_H_

#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// The numbers are part of the exported interface.
enum ZNEncodingType {
  EncodingGb2312 = 1,
  EncodingGbk = 2,
  EncodingGb18030 = 3,
  EncodingBig5 = 4,
  EncodingUtf7 = 5,
  EncodingUtf8 = 6,
  EncodingUtf16 = 7,
  EncodingUtf16BE = 8,
  EncodingUtf16LE = 9,
  EncodingUtf32 = 10,
  EncodingUtf32BE = 11,
  EncodingUtf32LE = 12,
  EncodingUcs2 = 13,
  EncodingUcs2BE = 14,
  EncodingUcs2LE = 15,
  EncodingUcs4 = 16,
  EncodingUcs4BE = 17,
  EncodingUcs4LE = 18,
};

// Conversion between the system's wide strings (UTF-16) and 8-bit text in
// any Windows code page: the ANSI code page (0) for files, the registry and
// "A" functions, UTF-8 (65001) at the JSON, HTTP, XML, SQLite and network
// edges. Rides on MultiByteToWideChar/WideCharToMultiByte.
//
// Failures never throw: they give empty strings, and the bool-returning UTF-8
// wrappers return true regardless, so callers test the output. An embedded
// NUL ends a converted text.
//
// Stateless apart from s_defaultCodePage, which is read unlocked on every
// call: set it before other threads convert.
class ZN_API ZNStringConvert {
 public:
  // When not 0, tried first in place of code pages 0 (ANSI) and 1 (OEM).
  static unsigned s_defaultCodePage;

  // `length` in bytes; -1 reads up to the first NUL byte.
  static std::wstring MultiByteToUnicodeString(const char* text, int length, unsigned codePage);
  static std::wstring MultiByteToUnicodeString(const std::string& text, unsigned codePage);
  // Unrepresentable characters become '_', except in code pages that take no
  // replacement character (UTF-8, UTF-7 and the stateful ones).
  static std::string UnicodeStringToMultiByte(const std::wstring& text, unsigned codePage);
  // `replacement` 0 passes none; `replacementUsed` reports whether it was put in.
  static std::string UnicodeStringToMultiByte(const std::wstring& text, unsigned codePage,
                                              char replacement, bool& replacementUsed);

  static std::wstring CharToZNString(const char* text);
  static std::string ZNStringToZNStringA(const std::wstring& text);
  static std::wstring Utf8ToZNString(const char* text);
  // Exactly `length` bytes (code units); always true, a failure leaves `out` empty.
  static bool ConvertUTF8ToUnicode(const char* bytes, unsigned length, std::wstring& out);
  static bool ConvertUnicodeToUTF8(const wchar_t* text, unsigned length, std::string& out);
  // The whole text's UTF-8 bytes and back; empty where the text is.
  static std::string ToUtf8(const std::wstring& text);
  static std::wstring FromUtf8(const std::string& text);
  static std::wstring ZNStringToZNStringW(const std::wstring& text);
  static std::wstring ZNStringWToZNString(const std::wstring& text);

  // True, with the type and the mark's length, when the bytes begin with a
  // known byte-order mark; false leaves the outputs untouched.
  static bool GetEncodingType(const char* bytes, unsigned length, ZNEncodingType& type,
                              unsigned* markLength);
  static std::string GetEncodingString(ZNEncodingType type);
  static bool IsLittleEndian();
  static void SetDefaultCodePage(unsigned codePage);

 private:
  static std::wstring DoMultiByteToUnicodeString(const char* text, int length,
                                                 unsigned codePage, bool& success);
  static std::string DoUnicodeStringToMultiByte(const std::wstring& text, unsigned codePage,
                                                char replacement, bool& replacementUsed,
                                                bool& success);
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_STRING_CONVERT_H_
