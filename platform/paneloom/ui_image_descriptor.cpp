/*
 * Turns a textual image description into a UIImageDescriptor. A text of digits alone is taken as
 * the resource id; otherwise a scanner walks over key=value pairs, with values quoted or ending at
 * the next blank. Only a non-zero id makes the result valid.
 */
#include "platform/paneloom/ui_image_descriptor.h"

#include <cwchar>
#include <cwctype>

namespace Paneloom {
namespace {

// Writes `out` only when all four numbers were read; text after the fourth is not looked at.
bool ParseRect(const std::wstring& text, RECT* out) {
  long values[4] = {0, 0, 0, 0};
  const wchar_t* p = text.c_str();
  for (int i = 0; i < 4; ++i) {
    wchar_t* end = nullptr;
    values[i] = std::wcstol(p, &end, 10);
    if (end == p) return false;
    p = end;
    while (*p == L' ') ++p;
    if (i < 3) {
      if (*p != L',') return false;
      ++p;
    }
  }
  *out = RECT{values[0], values[1], values[2], values[3]};
  return true;
}

// Accepts digits only, so signs that wcstoul would take are refused, and so is 0.
bool ParseId(const std::wstring& text, UINT* out) {
  if (text.empty()) return false;
  for (wchar_t c : text) {
    if (!std::iswdigit(c)) return false;
  }
  *out = static_cast<UINT>(std::wcstoul(text.c_str(), nullptr, 10));
  return *out != 0;
}

}  // namespace

bool UIImageDescriptor::Parse(const std::wstring& text, UIImageDescriptor* out) {
  *out = UIImageDescriptor();
  if (ParseId(text, &out->res)) return true;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::iswspace(text[i])) ++i;
    size_t key_start = i;
    while (i < text.size() && text[i] != L'=' && !std::iswspace(text[i])) ++i;
    std::wstring key = text.substr(key_start, i - key_start);
    while (i < text.size() && std::iswspace(text[i])) ++i;
    // A word without "=" ends the scan but keeps what was read: "res='5' x" still succeeds with 5.
    if (i >= text.size() || text[i] != L'=') break;
    ++i;
    while (i < text.size() && std::iswspace(text[i])) ++i;
    std::wstring value;
    if (i < text.size() && (text[i] == L'\'' || text[i] == L'"')) {
      wchar_t quote = text[i++];
      size_t end = text.find(quote, i);
      // An unclosed quote fails the whole text, even after a valid res.
      if (end == std::wstring::npos) return false;
      value = text.substr(i, end - i);
      i = end + 1;
    } else {
      size_t start = i;
      while (i < text.size() && !std::iswspace(text[i])) ++i;
      value = text.substr(start, i - start);
    }
    if (key == L"res") {
      if (!ParseId(value, &out->res)) return false;
    } else if (key == L"restype") {
      out->res_type = value;
    } else if (key == L"source") {
      // A malformed rectangle only leaves the flag false; the text as a whole can still succeed.
      out->has_source = ParseRect(value, &out->source);
    } else if (key == L"corner") {
      ParseRect(value, &out->corner);
    } else if (key == L"dest") {
      out->has_dest = ParseRect(value, &out->dest);
    }
  }
  return out->res != 0;
}

}  // namespace Paneloom
