/*
 * Helpers for wide strings: printf-style formatting, comparison, searching, wildcard matching,
 * trimming, replacing, cutting, and conversion between numbers, decimal digits and hex. Format
 * tries a stack buffer and then growing heap buffers through FormatToBuffer, which checks the
 * format text before the runtime sees it. The case-insensitive searches lower-case copies of both
 * sides and use the positions found there on the original text. The integer conversions share one
 * digit reader and one digit writer, with sign and width handled around them. The functions keep
 * no state between calls, and the editing ones change the caller's string in place.
 */
#include "common/foundation/zn_string_utils.h"

#include <errno.h>
#include <stdio.h>
#include <wchar.h>
#include <wctype.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace ZnLib {

namespace {

// Whether every conversion in `format` is one the runtime's wide printf takes.
// The runtime's own check calls the process's invalid-parameter handler
// before it fails, and a program's handler may end the process (the teacher
// client's does), so a bad format must never reach it. %n counts as bad: the
// checked printf refuses it the same way.
bool IsFormatTheRuntimeTakes(const wchar_t* format) {
  // Walks each conversion in printf order: flags, width, precision, length, type. For '%-08.3I64d'
  // it skips '-0', '8', '.3' and 'I64', then accepts 'd'.
  for (const wchar_t* p = format; *p != L'\0'; ++p) {
    if (*p != L'%') continue;
    ++p;
    if (*p == L'%') continue;
    while (*p != L'\0' && wcschr(L"-+ #0", *p) != nullptr) ++p;
    if (*p == L'*') {
      ++p;
    } else {
      while (iswdigit(*p)) ++p;
    }
    if (*p == L'.') {
      ++p;
      if (*p == L'*') {
        ++p;
      } else {
        while (iswdigit(*p)) ++p;
      }
    }
    // Longer length prefixes are tried before single letters. Otherwise the 'I' of 'I64' would be
    // taken alone and '6' judged as the conversion type.
    if (wcsncmp(p, L"I64", 3) == 0 || wcsncmp(p, L"I32", 3) == 0) {
      p += 3;
    } else if (wcsncmp(p, L"ll", 2) == 0 || wcsncmp(p, L"hh", 2) == 0) {
      p += 2;
    } else if (*p != L'\0' && wcschr(L"hlLwIzjt", *p) != nullptr) {
      ++p;
    }
    // The end of the text is tested first because wcschr would find the terminator in its set.
    // Returning here also keeps the loop from stepping past the end after a lone '%'.
    if (*p == L'\0' || wcschr(L"cCdiouxXeEfFgGaApsSZ", *p) == nullptr) return false;
  }
  return true;
}

const unsigned kFirstFormatSize = 1024;
const int kMaxFormatAttempts = 1024;

// The scan stops at the set's terminator, so a NUL inside a text never counts as a member and is
// never trimmed.
bool InSet(const wchar_t* set, wchar_t ch) {
  for (; *set; ++set) {
    if (*set == ch) return true;
  }
  return false;
}

std::wstring Lowered(const std::wstring& text) {
  std::wstring copy(text);
  ZNStringUtils::MakeLower(copy);
  return copy;
}

// Shared by Replace and ReplaceNoCase: `haystack` is the text to search
// (possibly a lower-cased copy of the same length), `original` what is kept.
void ReplaceFound(std::wstring& original, const std::wstring& haystack,
                  const std::wstring& what, const wchar_t* with) {
  // The result is built apart and swapped in at the end because Replace passes the same string as
  // original and haystack; editing it in place would shift the positions still to be searched.
  std::wstring result;
  std::wstring::size_type from = 0;
  std::wstring::size_type hit = haystack.find(what, from);
  if (hit == std::wstring::npos) return;
  const std::wstring replacement(with);
  while (hit != std::wstring::npos) {
    result.append(original, from, hit - from);
    result += replacement;
    // The search goes on behind the match and never looks at inserted text, so replacing 'a' by
    // 'aa' in 'aba' gives 'aabaa' and ends.
    from = hit + what.size();
    hit = haystack.find(what, from);
  }
  result.append(original, from, std::wstring::npos);
  original.swap(result);
}

// Returns -1 for anything but a hex digit, which lets the caller stop there.
int HexValue(wchar_t ch) {
  if (ch >= L'0' && ch <= L'9') return ch - L'0';
  if (ch >= L'a' && ch <= L'f') return ch - L'a' + 10;
  if (ch >= L'A' && ch <= L'F') return ch - L'A' + 10;
  return -1;
}

// Reads digits from the very first character: no blanks or sign are skipped. The end pointer
// receives the first character that is not a digit, so end equal to text means nothing was read.
// Null text gives 0 and a null end. Values past 64 bits wrap around.
template <class Char>
unsigned long long ReadDigits(const Char* text, const Char** end) {
  unsigned long long value = 0;
  const Char* p = text;
  if (p) {
    while (*p >= '0' && *p <= '9') {
      value = value * 10u + static_cast<unsigned>(*p - '0');
      ++p;
    }
  }
  if (end) *end = p;
  return value;
}

// Digits come out lowest first and are then copied in reverse: 305 is collected as 5, 0, 3. The
// do-while makes zero print as '0'. The buffer needs room for 21 characters: up to 20 for sign and
// digits, and the terminator.
void WriteUnsigned(unsigned long long value, bool negative, wchar_t* buffer) {
  wchar_t digits[21];
  int n = 0;
  do {
    digits[n++] = static_cast<wchar_t>(L'0' + value % 10u);
    value /= 10u;
  } while (value != 0);
  wchar_t* out = buffer;
  if (negative) *out++ = L'-';
  while (n > 0) *out++ = digits[--n];
  *out = L'\0';
}

}  // namespace

// A null or empty format leaves out as it was, while a failed one clears it. Since out is assigned
// only after formatting is done, an argument may point into its current text.
void ZNStringUtils::Format(std::wstring& out, const wchar_t* format, ...) {
  if (format == nullptr || *format == L'\0') return;

  wchar_t stackBuffer[kFirstFormatSize];
  va_list args;
  va_start(args, format);
  va_list attempt;
  // A formatting call uses up its va_list, so each attempt gets a fresh copy and args stays at the
  // first argument for the next one.
  va_copy(attempt, args);
  int result = FormatToBuffer(stackBuffer, kFirstFormatSize, format, attempt);
  va_end(attempt);
  if (result == 0) {
    out.assign(stackBuffer);
    va_end(args);
    return;
  }

  int size = static_cast<int>(kFirstFormatSize);
  // Only 1, meaning too small, is worth another attempt; -1 ends the loop at once. The sizes tried
  // are 2048, 4096 and so on, doubling each time.
  for (int i = 0; result == 1 && i < kMaxFormatAttempts; ++i) {
    // Growing never wraps the size: a result this large cannot be held anyway.
    if (size > INT_MAX / 2) break;
    size *= 2;
    std::unique_ptr<wchar_t[]> heapBuffer(new wchar_t[size]);
    va_copy(attempt, args);
    result = FormatToBuffer(heapBuffer.get(), size, format, attempt);
    va_end(attempt);
    if (result == 0) {
      out.assign(heapBuffer.get());
      va_end(args);
      return;
    }
  }
  va_end(args);
  out.clear();
}

// Returns 0 when the text fits with its terminator, 1 when the buffer is too small, and -1 for bad
// arguments or a refused format. Format relies on this difference to decide whether to grow.
int ZNStringUtils::FormatToBuffer(wchar_t* buffer, int size, const wchar_t* format,
                                  va_list args) {
  if (buffer == nullptr || size < 1 || format == nullptr) return -1;
  if (!IsFormatTheRuntimeTakes(format)) return -1;
  // A stale EINVAL from an earlier call would make a buffer that is merely too small look like a
  // bad format.
  errno = 0;
  // The count of size - 1 makes the runtime cut long output and return a negative value; without
  // that limit, overflow would go to the invalid-parameter handler.
  const int count = _vsnwprintf_s(buffer, static_cast<size_t>(size),
                                  static_cast<size_t>(size - 1), format, args);
  if (count >= 0 && count < size) return 0;
  if (count < 0 && errno == EINVAL) return -1;
  return 1;
}

int ZNStringUtils::Compare(const std::wstring& a, const std::wstring& b) {
  const int result = a.compare(b);
  return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

// The longer length is used as the count so that a shorter string differs at its terminator: 'abc'
// against 'AB' compares 'C' with NUL and gives 67. An embedded NUL at the same place in both ends
// the comparison as equal.
int ZNStringUtils::CompareNoCase(const std::wstring& a, const std::wstring& b) {
  return CompareNoCase(a.c_str(), b.c_str(),
                       static_cast<unsigned>(std::max(a.size(), b.size())));
}

// Null sorts before any text, and two nulls are equal. The result is the difference of the first
// unequal upper-cased characters, so callers should test its sign, not expect -1 or 1 as from
// Compare.
int ZNStringUtils::CompareNoCase(const wchar_t* a, const wchar_t* b, unsigned count) {
  if (a == nullptr || b == nullptr) {
    if (a == b) return 0;
    return a == nullptr ? -1 : 1;
  }
  for (unsigned i = 0; i < count; ++i) {
    const int ua = static_cast<unsigned short>(towupper(a[i]));
    const int ub = static_cast<unsigned short>(towupper(b[i]));
    if (ua != ub) return ua - ub;
    if (a[i] == L'\0') break;  // both hold NUL here
  }
  return 0;
}

bool ZNStringUtils::BeginWith(const std::wstring& text, const std::wstring& prefix) {
  return prefix.size() <= text.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The length test must come first: with a longer suffix the subtraction would wrap and compare
// would throw. An empty suffix matches any text.
bool ZNStringUtils::EndWith(const std::wstring& text, const std::wstring& suffix) {
  return suffix.size() <= text.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool ZNStringUtils::BeginWithNoCase(const std::wstring& text, const std::wstring& prefix) {
  return BeginWith(Lowered(text), Lowered(prefix));
}

bool ZNStringUtils::EndWithNoCase(const std::wstring& text, const std::wstring& suffix) {
  return EndWith(Lowered(text), Lowered(suffix));
}

// Lower-casing works character by character and keeps the length, so the position found in the
// copy is valid in text itself.
std::wstring::size_type ZNStringUtils::FindNoCase(const std::wstring& text,
                                                  const std::wstring& what,
                                                  std::wstring::size_type start) {
  return Lowered(text).find(Lowered(what), start);
}

// Matches the whole text, with '*' for any run, even an empty one, and '?' for exactly one
// character. Instead of recursing it remembers only the latest star; an earlier star never needs
// another try, because the part between the two has already matched as early as possible.
bool ZNStringUtils::WildcardCompare(const wchar_t* pattern, const wchar_t* text,
                                    bool ignoreCase) {
  if (pattern == nullptr || text == nullptr) return false;
  const wchar_t* p = pattern;
  const wchar_t* t = text;
  const wchar_t* resumePattern = nullptr;
  const wchar_t* resumeText = nullptr;
  while (*t) {
    if (*p == L'*') {
      ++p;
      if (*p == L'\0') return true;
      // The star first covers nothing, and each later mismatch makes it cover one character more.
      // With 'a*bc' on 'abbc', 'c' fails against the second 'b', so matching resumes there with
      // 'b' and then succeeds.
      resumePattern = p;
      resumeText = t + 1;
      continue;
    }
    const bool same = ignoreCase ? towlower(*p) == towlower(*t) : *p == *t;
    if (*p != L'\0' && (*p == L'?' || same)) {
      ++p;
      ++t;
    } else if (resumePattern != nullptr) {
      p = resumePattern;
      t = resumeText++;
    } else {
      return false;
    }
  }
  while (*p == L'*') ++p;
  // With the text used up, leftover stars match nothing, so 'ab*' accepts 'ab', but any other
  // remaining pattern character is a mismatch.
  return *p == L'\0';
}

const wchar_t* ZNStringUtils::StringChr(const wchar_t* text, wchar_t ch) {
  return text == nullptr ? nullptr : wcschr(text, ch);
}

// A NUL is never counted, whereas StringChr asked for NUL returns the position of the terminator.
unsigned ZNStringUtils::StringChrNum(const wchar_t* text, wchar_t ch) {
  if (text == nullptr || ch == L'\0') return 0;
  unsigned count = 0;
  for (; *text; ++text) {
    if (*text == ch) ++count;
  }
  return count;
}

unsigned ZNStringUtils::StringLen(const wchar_t* text) {
  return text == nullptr ? 0u : static_cast<unsigned>(wcslen(text));
}

// The caller must provide room for src and its terminator, as no size is passed. A null on either
// side returns null and writes nothing.
wchar_t* ZNStringUtils::StringCopy(wchar_t* dest, const wchar_t* src) {
  if (dest == nullptr || src == nullptr) return nullptr;
  return wcscpy(dest, src);
}

wchar_t ZNStringUtils::CharToLower(wchar_t ch) { return towlower(ch); }

wchar_t ZNStringUtils::CharToUpper(wchar_t ch) { return towupper(ch); }

void ZNStringUtils::MakeLower(std::wstring& text) {
  for (wchar_t& ch : text) ch = towlower(ch);
}

void ZNStringUtils::MakeUpper(std::wstring& text) {
  for (wchar_t& ch : text) ch = towupper(ch);
}

void ZNStringUtils::TrimLeft(std::wstring& text, const wchar_t* set) {
  if (set == nullptr || text.empty()) return;
  std::wstring::size_type n = 0;
  while (n < text.size() && InSet(set, text[n])) ++n;
  text.erase(0, n);
}

void ZNStringUtils::TrimRight(std::wstring& text, const wchar_t* set) {
  if (set == nullptr || text.empty()) return;
  std::wstring::size_type n = text.size();
  while (n > 0 && InSet(set, text[n - 1])) --n;
  text.erase(n);
}

void ZNStringUtils::Trim(std::wstring& text, const wchar_t* set) {
  TrimLeft(text, set);
  TrimRight(text, set);
}

// Reduces each run of ch to a single one by comparing with the last character kept: 'a///b'
// becomes 'a/b'. Other repeated characters stay.
void ZNStringUtils::TrimDupChar(std::wstring& text, wchar_t ch) {
  std::wstring result;
  result.reserve(text.size());
  for (std::wstring::size_type i = 0; i < text.size(); ++i) {
    if (text[i] == ch && !result.empty() && result.back() == ch) continue;
    result += text[i];
  }
  text.swap(result);
}

// Removes one pair only, and only when both ends are quotes. A lone quote is front and back at
// once, so the first erase already empties the text.
void ZNStringUtils::RemoveQuote(std::wstring& text) {
  if (text.empty() || text.front() != L'"' || text.back() != L'"') return;
  text.erase(text.size() - 1);
  if (!text.empty()) text.erase(0, 1);
}

void ZNStringUtils::Replace(std::wstring& text, const wchar_t* what, const wchar_t* with) {
  // An empty search text would be found at every position without moving forward, so the loop in
  // ReplaceFound would never end.
  if (what == nullptr || with == nullptr || *what == L'\0') return;
  ReplaceFound(text, text, what, with);
}

void ZNStringUtils::ReplaceNoCase(std::wstring& text, const wchar_t* what, const wchar_t* with) {
  if (what == nullptr || with == nullptr || *what == L'\0') return;
  // Matches are located in the lower-cased copy, but the kept parts come from text, so their case
  // survives.
  const std::wstring haystack = Lowered(text);
  ReplaceFound(text, haystack, Lowered(what), with);
}

void ZNStringUtils::Replace(std::wstring& text, wchar_t from, wchar_t to) {
  std::replace(text.begin(), text.end(), from, to);
}

std::wstring ZNStringUtils::Left(const std::wstring& text, int n) {
  if (n < 0) return std::wstring();
  return text.substr(0, static_cast<std::wstring::size_type>(n));
}

// Asking for more than there is returns the whole text; the test also keeps the subtraction below
// from wrapping.
std::wstring ZNStringUtils::Right(const std::wstring& text, int n) {
  if (n < 0) return std::wstring();
  const std::wstring::size_type count = static_cast<std::wstring::size_type>(n);
  if (count >= text.size()) return text;
  return text.substr(text.size() - count);
}

std::wstring ZNStringUtils::Mid(const std::wstring& text, int start,
                                std::wstring::size_type count) {
  if (start < 0 || static_cast<std::wstring::size_type>(start) >= text.size())
    return std::wstring();
  const std::wstring::size_type from = static_cast<std::wstring::size_type>(start);
  // Compared against what is left rather than summed: start + npos must not
  // wrap around to a short count.
  if (count >= text.size() - from) return text.substr(from);
  return text.substr(from, count);
}

// Cuts the first line off text: 'a;b' with ';' returns 'a' and leaves 'b'. Without a separator the
// whole text is handed over and text becomes empty. An empty line also returns an empty string, so
// callers should watch text to see whether anything is left. An empty separator changes nothing.
std::wstring ZNStringUtils::GetLine(std::wstring& text, const std::wstring& separator) {
  if (text.empty() || separator.empty()) return std::wstring();
  const std::wstring::size_type pos = text.find(separator);
  std::wstring line;
  if (pos == std::wstring::npos) {
    line.swap(text);
    return line;
  }
  line = text.substr(0, pos);
  text.erase(0, pos + separator.size());
  return line;
}

// An empty begin marker means from the start and an empty end marker means to the end. A marker
// that is given but not found yields an empty string, the same as two markers with nothing between
// them.
std::wstring ZNStringUtils::GetSubStr(const std::wstring& text, const std::wstring& begin,
                                      const std::wstring& end) {
  if (text.empty()) return std::wstring();
  const std::wstring::size_type first = begin.empty() ? 0 : text.find(begin);
  if (first == std::wstring::npos) return std::wstring();
  const std::wstring::size_type from = first + begin.size();
  // The end marker is looked for behind the whole begin marker, so equal
  // markers (a quote on both sides) enclose the text between them.
  const std::wstring::size_type last = end.empty() ? text.size() : text.find(end, from);
  if (last == std::wstring::npos) return std::wstring();
  return text.substr(from, last - from);
}

std::wstring ZNStringUtils::ConvertInt32ToString(int value) {
  return ConvertInt64ToString(value);
}

std::wstring ZNStringUtils::ConvertInt64ToString(long long value) {
  // The longest value, -9223372036854775808, takes 20 characters, and the terminator makes 21.
  wchar_t buffer[21];
  ConvertInt64ToString(value, buffer);
  return buffer;
}

std::wstring ZNStringUtils::ConvertUInt32ToString(unsigned value) {
  return ConvertUInt64ToString(value);
}

std::wstring ZNStringUtils::ConvertUInt64ToString(unsigned long long value) {
  wchar_t buffer[21];
  ConvertUInt64ToString(value, buffer);
  return buffer;
}

void ZNStringUtils::ConvertInt64ToString(long long value, wchar_t* buffer) {
  if (buffer == nullptr) return;
  // Negated in unsigned arithmetic so that the smallest value has a magnitude.
  const bool negative = value < 0;
  const unsigned long long magnitude =
      negative ? 0ull - static_cast<unsigned long long>(value)
               : static_cast<unsigned long long>(value);
  WriteUnsigned(magnitude, negative, buffer);
}

void ZNStringUtils::ConvertUInt64ToString(unsigned long long value, wchar_t* buffer) {
  if (buffer == nullptr) return;
  WriteUnsigned(value, false, buffer);
}

unsigned long long ZNStringUtils::ConvertStringToUInt64(const wchar_t* text,
                                                        const wchar_t** end) {
  return ReadDigits(text, end);
}

unsigned long long ZNStringUtils::ConvertStringToUInt64(const char* text, const char** end) {
  return ReadDigits(text, end);
}

// Keeps the low 32 bits of the 64-bit value, so '4294967297' gives 1 rather than an error.
unsigned ZNStringUtils::ConvertStringToUInt32(const wchar_t* text, const wchar_t** end) {
  return static_cast<unsigned>(ReadDigits(text, end));
}

// Only a leading minus is understood; with '+5' nothing is read and the result is 0. The magnitude
// is negated as unsigned, which lets the smallest 64-bit value be read without signed overflow.
long long ZNStringUtils::ConvertStringToInt64(const wchar_t* text, const wchar_t** end) {
  if (text != nullptr && *text == L'-')
    return static_cast<long long>(0ull - ReadDigits(text + 1, end));
  return static_cast<long long>(ReadDigits(text, end));
}

// Going through 64 bits and then keeping the low 32 means that '4294967295' comes back as -1.
int ZNStringUtils::ConvertStringToInt32(const wchar_t* text, const wchar_t** end) {
  return static_cast<int>(static_cast<unsigned>(ConvertStringToInt64(text, end)));
}

// Always gives eight digits, filled from the right with the lowest four bits each time: 255
// becomes '000000FF'.
std::wstring ZNStringUtils::ConvertUInt32ToHex(unsigned value) {
  static const wchar_t kDigits[] = L"0123456789ABCDEF";
  std::wstring text(8, L'0');
  for (int i = 7; i >= 0; --i) {
    text[i] = kDigits[value & 0xFu];
    value >>= 4;
  }
  return text;
}

// Takes an optional '0x' and then at most eight digits, which is what 32 bits can hold, so the
// value cannot overflow. Reading stops at the first other character: '0x1Fz' gives 31, and text
// without digits gives 0.
unsigned ZNStringUtils::ConvertHexToUInt32(const std::wstring& text) {
  std::wstring::size_type i = 0;
  if (text.size() >= 2 && text[0] == L'0' && (text[1] == L'x' || text[1] == L'X')) i = 2;
  unsigned value = 0;
  for (int digits = 0; digits < 8 && i < text.size(); ++digits, ++i) {
    const int digit = HexValue(text[i]);
    if (digit < 0) break;
    value = value * 16u + static_cast<unsigned>(digit);
  }
  return value;
}

// Writes two digits per byte, high half first, so the bytes 10 and 255 give '0AFF'. Null bytes
// give an empty string whatever the length.
std::string ZNStringUtils::ConvertBinaryToHex(const unsigned char* bytes, unsigned length,
                                              bool lowerCase) {
  const char* digits = lowerCase ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string text;
  if (bytes == nullptr) return text;
  text.reserve(static_cast<std::string::size_type>(length) * 2);
  for (unsigned i = 0; i < length; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0xF];
  }
  return text;
}

}  // namespace ZnLib
