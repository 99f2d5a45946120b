/*
 * Turns skin attribute text into numbers, sizes, rectangles and colours, and converts strings
 * between UTF-8 and UTF-16. The number parsers share ParseInts and copy its results out only once
 * the whole text has been accepted.
 */
#include "platform/paneloom/internal/ui_attributes.h"

#include <cwchar>
#include <cwctype>

namespace Paneloom {
namespace internal {
namespace {

// Wants exactly `count` decimal numbers with commas between them; spaces around a number are
// skipped. With count 2, "4, 8" gives 4 and 8, while "4" and "4,8," fail. `values` may be partly
// written on failure, so callers pass locals.
bool ParseInts(const std::wstring& text, long* values, int count) {
  const wchar_t* p = text.c_str();
  for (int i = 0; i < count; ++i) {
    while (*p == L' ') ++p;
    wchar_t* end = nullptr;
    values[i] = std::wcstol(p, &end, 10);
    // No digits were consumed, as in an empty text or between the commas of "1,,2".
    if (end == p) return false;
    p = end;
    while (*p == L' ') ++p;
    if (i + 1 < count) {
      if (*p != L',') return false;
      ++p;
    }
  }
  return *p == L'\0';
}

}  // namespace

bool ParseInt(const std::wstring& text, int* out) {
  long value = 0;
  if (!ParseInts(text, &value, 1)) return false;
  *out = static_cast<int>(value);
  return true;
}

bool ParseBool(const std::wstring& text, bool* out) {
  if (text == L"true" || text == L"1") {
    *out = true;
    return true;
  }
  if (text == L"false" || text == L"0") {
    *out = false;
    return true;
  }
  return false;
}

bool ParseSize(const std::wstring& text, SIZE* out) {
  long values[2];
  if (!ParseInts(text, values, 2)) return false;
  *out = SIZE{values[0], values[1]};
  return true;
}

bool ParseRect(const std::wstring& text, RECT* out) {
  long values[4];
  if (!ParseInts(text, values, 4)) return false;
  *out = RECT{values[0], values[1], values[2], values[3]};
  return true;
}

bool ParseColor(const std::wstring& text, DWORD* out) {
  std::wstring digits = text;
  if (!digits.empty() && digits[0] == L'#') {
    digits.erase(0, 1);
  } else if (digits.size() > 2 && digits[0] == L'0' && (digits[1] == L'x' || digits[1] == L'X')) {
    digits.erase(0, 2);
  }
  if (digits.size() != 6 && digits.size() != 8) return false;
  // Checked up front because wcstoul would accept a sign and stop quietly at the first bad
  // character.
  for (wchar_t c : digits) {
    if (!std::iswxdigit(c)) return false;
  }
  DWORD value = static_cast<DWORD>(std::wcstoul(digits.c_str(), nullptr, 16));
  // Six digits carry no alpha, so "#102030" becomes 0xFF102030; with eight digits the given alpha
  // stays.
  if (digits.size() == 6) value |= 0xFF000000;
  *out = value;
  return true;
}

std::wstring Utf8ToWide(const char* text) {
  if (text == nullptr || *text == '\0') return {};
  // A length of -1 makes the count include the terminator: "ab" gives 3, and the result is cut
  // back to 2 below.
  int length = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  if (length <= 1) return {};
  std::wstring result(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text, -1, &result[0], length);
  result.resize(static_cast<size_t>(length - 1));
  return result;
}

std::string WideToUtf8(const std::wstring& text) {
  if (text.empty()) return {};
  // The explicit length leaves the terminator out of the count, so nothing has to be trimmed here.
  int length = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr,
                                   0, nullptr, nullptr);
  std::string result(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &result[0], length,
                      nullptr, nullptr);
  return result;
}

}  // namespace internal
}  // namespace Paneloom
