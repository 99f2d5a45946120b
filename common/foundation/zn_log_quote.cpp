/*
 * Builds the quoted form of outside text for log lines: an escaped prefix, the full length and, on
 * request, a short digest. The public overloads all end in one template, which handles narrow and
 * wide text alike and takes a null digest to mean none.
 */
#include "common/foundation/zn_log_quote.h"

#include <cwchar>
#include <type_traits>

#include "common/foundation/zn_md5_utils.h"
#include "common/foundation/zn_string_convert.h"

namespace ZnLib {

namespace {

// Bytes of narrow text are quoted as the characters of their values; what
// is not printable ASCII is escaped, so the quote says nothing about the
// text's code page and cannot be mistaken for the text.
template <class Char>
std::wstring Quote(const std::basic_string<Char>& text, size_t prefix, const wchar_t* digest) {
  std::wstring out = L"\"";
  // The limit counts source characters before escaping, so the quoted part can grow longer than
  // prefix.
  const size_t shown = text.size() < prefix ? text.size() : prefix;
  for (size_t i = 0; i < shown; ++i) {
    // Going through the unsigned type stops sign extension: byte 0xE4 must become 0xE4, not a huge
    // value that misses the range checks below.
    typedef typename std::make_unsigned<Char>::type Unsigned;
    const unsigned long c = static_cast<Unsigned>(text[i]);
    wchar_t escape[16] = {};
    if (c == L'\\' || c == L'"') {
      out += L'\\';
      out += static_cast<wchar_t>(c);
    } else if (c == L'\r') {
      out += L"\\r";
    } else if (c == L'\n') {
      out += L"\\n";
    } else if (c < 0x20 || c == 0x7F || (sizeof(Char) == 1 && c >= 0x80) ||
               (c >= 0x80 && c < 0xA0) || c == 0x2028 || c == 0x2029) {
      std::swprintf(escape, 16, c <= 0xFF ? L"\\x%02lX" : L"\\u%04lX", c);
      out += escape;
    } else {
      out += static_cast<wchar_t>(c);
    }
  }
  out += L'"';
  // The dots stand outside the closing quote, so they cannot be taken for part of the text.
  if (shown < text.size()) out += L"...";
  out += L" (" + std::to_wstring(text.size()) + (sizeof(Char) == 1 ? L" bytes" : L" characters");
  if (digest) {
    out += L", md5 ";
    out += digest;
  }
  out += L')';
  return out;
}

std::wstring ShortDigest(const std::string& bytes) {
  return ZNMD5Utils::CalcuteMD5String(bytes).substr(0, 16);
}

}  // namespace

std::wstring ZNLogQuote::Of(const std::string& text, size_t prefix) {
  return Quote(text, prefix, nullptr);
}

std::wstring ZNLogQuote::Of(const std::wstring& text, size_t prefix) {
  return Quote(text, prefix, nullptr);
}

std::wstring ZNLogQuote::WithDigest(const std::string& text, size_t prefix) {
  // The temporary string behind c_str() lives until the full expression ends, which is after Quote
  // returns.
  return Quote(text, prefix, ShortDigest(text).c_str());
}

std::wstring ZNLogQuote::WithDigest(const std::wstring& text, size_t prefix) {
  return Quote(text, prefix, ShortDigest(ZNStringConvert::ToUtf8(text)).c_str());
}

}  // namespace ZnLib
