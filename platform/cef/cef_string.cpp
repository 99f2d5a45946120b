/*
 * Converts UTF-8 to the UTF-16 held in text_ and back, calling Windows twice each way: once to
 * measure, once to fill.
 */
#include "platform/cef/cef_string.h"

#include <windows.h>

#include <cstring>

namespace {

std::wstring FromUtf8(const char* text, size_t size) {
  if (size == 0) return std::wstring();
  // With an explicit size, count includes no terminator: the two bytes of "é" give 1.
  const int count = MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(size), nullptr, 0);
  std::wstring out(count, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(size), &out[0], count);
  return out;
}

}  // namespace

CefString::CefString(const char* utf8)
    : text_(utf8 != nullptr ? FromUtf8(utf8, strlen(utf8)) : std::wstring()) {}

// Keeps embedded NULs, whereas the pointer constructor stops at the first.
CefString::CefString(const std::string& utf8) : text_(FromUtf8(utf8.data(), utf8.size())) {}

std::string CefString::ToString() const {
  if (text_.empty()) return std::string();
  const int size = static_cast<int>(text_.size());
  // One surrogate pair, size 2, gives count 4.
  const int count = WideCharToMultiByte(CP_UTF8, 0, text_.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(count, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text_.data(), size, &out[0], count, nullptr, nullptr);
  return out;
}
