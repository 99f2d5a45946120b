#ifndef COMMON_FOUNDATION_ZN_STRING_UTILS_H_
#define COMMON_FOUNDATION_ZN_STRING_UTILS_H_

#include <cstdarg>
#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// The text toolbox of the whole system: wide printf formatting, ordinal and
// case-insensitive comparison and search, trimming, replacing, substrings,
// line splitting, number conversion and wildcard matching.
//
// A character is one UTF-16 code unit. Case mapping goes through the C
// runtime's towlower/towupper one code unit at a time, so it follows the
// runtime's current locale (the "C" locale folds ASCII only) and never changes
// the length of a text. Positions are the standard string's size type
// (32 bits on the 32-bit target); "not found" is std::wstring::npos.
//
// Every member is static and stateless, safe from any thread.
class ZN_API ZNStringUtils {
 public:
  // Formats with the platform's wide printf (`%s` wide, `%S` narrow, `%I64d`).
  // A null or empty format leaves `out` untouched; an invalid format (an
  // unknown conversion, %n, a lone % at the end) empties it, checked before
  // the runtime sees it, so the process's invalid-parameter handler never
  // runs for it. Results of any length fit: the buffer grows until they do.
  static void Format(std::wstring& out, const wchar_t* format, ...);
  // One attempt into `buffer` of `size` characters: 0 fitted, -1 the runtime
  // rejected the format as invalid, 1 the buffer was too small.
  static int FormatToBuffer(wchar_t* buffer, int size, const wchar_t* format, va_list args);

  // Ordinal: -1, 0 or 1.
  static int Compare(const std::wstring& a, const std::wstring& b);
  // After towupper; the difference of the first differing pair, else 0.
  static int CompareNoCase(const std::wstring& a, const std::wstring& b);
  // At most `count` code units; stops after a position where both hold NUL.
  static int CompareNoCase(const wchar_t* a, const wchar_t* b, unsigned count);
  static bool BeginWith(const std::wstring& text, const std::wstring& prefix);
  static bool EndWith(const std::wstring& text, const std::wstring& suffix);
  static bool BeginWithNoCase(const std::wstring& text, const std::wstring& prefix);
  static bool EndWithNoCase(const std::wstring& text, const std::wstring& suffix);
  static std::wstring::size_type FindNoCase(const std::wstring& text, const std::wstring& what,
                                            std::wstring::size_type start = 0);
  // '*' matches any run, '?' exactly one code unit; the whole text must match.
  static bool WildcardCompare(const wchar_t* pattern, const wchar_t* text, bool ignoreCase);
  static const wchar_t* StringChr(const wchar_t* text, wchar_t ch);
  static unsigned StringChrNum(const wchar_t* text, wchar_t ch);
  static unsigned StringLen(const wchar_t* text);
  // The destination must hold the source and its NUL; null when either is null.
  static wchar_t* StringCopy(wchar_t* dest, const wchar_t* src);

  static wchar_t CharToLower(wchar_t ch);
  static wchar_t CharToUpper(wchar_t ch);
  static void MakeLower(std::wstring& text);
  static void MakeUpper(std::wstring& text);
  // `set` is a NUL-terminated list of code units; a null set changes nothing.
  static void TrimLeft(std::wstring& text, const wchar_t* set = L" \r\t\n");
  static void TrimRight(std::wstring& text, const wchar_t* set = L" \r\t\n");
  static void Trim(std::wstring& text, const wchar_t* set = L" \r\t\n");
  // Collapses every run of `ch` into one.
  static void TrimDupChar(std::wstring& text, wchar_t ch);
  // Removes one pair of enclosing double quotes.
  static void RemoveQuote(std::wstring& text);
  // Text produced by a replacement is never searched again.
  static void Replace(std::wstring& text, const wchar_t* what, const wchar_t* with);
  static void ReplaceNoCase(std::wstring& text, const wchar_t* what, const wchar_t* with);
  static void Replace(std::wstring& text, wchar_t from, wchar_t to);

  static std::wstring Left(const std::wstring& text, int n);
  static std::wstring Right(const std::wstring& text, int n);
  // npos as count (or any count running past the end) takes the rest.
  static std::wstring Mid(const std::wstring& text, int start,
                          std::wstring::size_type count = std::wstring::npos);
  // Returns what precedes the first separator and cuts it and the separator
  // off `text`; without a separator returns all of `text` and empties it.
  static std::wstring GetLine(std::wstring& text, const std::wstring& separator);
  // The text between the first `begin` and the following `end`; empty when
  // either is missing. An empty begin means the start, an empty end the end.
  static std::wstring GetSubStr(const std::wstring& text, const std::wstring& begin,
                                const std::wstring& end);

  static std::wstring ConvertInt32ToString(int value);
  static std::wstring ConvertInt64ToString(long long value);
  static std::wstring ConvertUInt32ToString(unsigned value);
  static std::wstring ConvertUInt64ToString(unsigned long long value);
  // The buffer must hold at least 21 code units.
  static void ConvertInt64ToString(long long value, wchar_t* buffer);
  static void ConvertUInt64ToString(unsigned long long value, wchar_t* buffer);
  // Decimal digits from the first code unit on (no sign, blanks or prefix),
  // wrapping modulo 2^64; `end` receives the first code unit not read.
  static unsigned long long ConvertStringToUInt64(const wchar_t* text,
                                                  const wchar_t** end = nullptr);
  static unsigned long long ConvertStringToUInt64(const char* text, const char** end = nullptr);
  static unsigned ConvertStringToUInt32(const wchar_t* text, const wchar_t** end = nullptr);
  // One leading '-' negates; '+' is not accepted.
  static long long ConvertStringToInt64(const wchar_t* text, const wchar_t** end = nullptr);
  static int ConvertStringToInt32(const wchar_t* text, const wchar_t** end = nullptr);
  // Exactly 8 upper-case digits.
  static std::wstring ConvertUInt32ToHex(unsigned value);
  // Up to 8 digits after an optional "0x"; 0 when there are none.
  static unsigned ConvertHexToUInt32(const std::wstring& text);
  static std::string ConvertBinaryToHex(const unsigned char* bytes, unsigned length,
                                        bool lowerCase = false);
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_STRING_UTILS_H_
