#ifndef COMMON_FOUNDATION_ZN_UTF8_H_
#define COMMON_FOUNDATION_ZN_UTF8_H_

#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// A UTF-8 codec of its own, independent of the Windows code-page functions.
//
// Encoding takes each UTF-16 unit as one code point: a surrogate pair becomes
// two three-byte sequences (the CESU-8 form), and the unit 0xFFFF produces
// nothing. Decoding accepts overlong forms and encoded surrogates, and turns
// a four-byte sequence into its surrogate pair. It stops with false at an
// invalid sequence (keeping what it decoded so far) and with true where the
// input ends inside a sequence; a decoded U+FFFF ends it like the end of the
// input, a decoded U+FFFE fails it.
class ZN_API ZNUtf8 {
 public:
  static const int UCS_CHAR_INVALID = 0xFFFE;  // an invalid sequence
  static const int UCS_CHAR_NONE = 0xFFFF;     // the input ends inside a sequence

  // The string forms empty `out` first.
  static bool ConvertFromUcs(const std::wstring& text, std::string& out);
  static bool ConvertFromUcs(const wchar_t* text, std::string& out);
  static bool ConvertFromUcs(const wchar_t* text, int count, std::string& out);
  // No terminator is written. False when a unit's bytes do not fit the room
  // left (what was written stays).
  static bool ConvertFromUcs(const wchar_t* text, int count, unsigned char* buffer,
                             unsigned size);
  static bool ConvertFromUcs(const wchar_t* text, unsigned char* buffer, unsigned size);

  // The string forms append to `out`; `text` is read up to its first NUL.
  static bool ConvertToUcs(const std::string& text, std::wstring& out);
  static bool ConvertToUcs(const char* text, std::wstring& out);
  static bool ConvertToUcs(const char* text, unsigned length, std::wstring& out);
  // Writes at most count - 1 units and a NUL behind them. False for empty
  // input, null pointers, a count of 1 or less, an invalid sequence or a
  // text that needs more than count - 1 units.
  static bool ConvertToUcs(const unsigned char* text, unsigned length, wchar_t* out, int count);
  static bool ConvertToUcs(const char* text, wchar_t* out, int count);

 private:
  static unsigned convert_from_ucs(unsigned codePoint, unsigned char out[4]);
  static bool convert_from_ucs(unsigned codePoint, unsigned char** cursor, unsigned& room);
  static int convert_to_ucs(const unsigned char** cursor, unsigned& length);
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_UTF8_H_
