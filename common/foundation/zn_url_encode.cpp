/*
 * Builds URL query text in two layers. EncodeA and DecodeA work byte by byte, while Encode and
 * Decode wrap them and pick the code page that ties those bytes to wide text. An object gathers
 * its pairs in m_params as they are added, already encoded and joined, so reading the address only
 * puts the base URL and '?' in front. EncodeEx shares no state with that and works on an address
 * that is already assembled.
 */
#include "common/foundation/zn_url_encode.h"

#include <windows.h>

#include <utility>

#include "common/foundation/zn_string_convert.h"
#include "common/foundation/zn_string_utils.h"

namespace ZnLib {

namespace {

bool IsAsciiAlnum(char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9');
}

bool IsWhiteSpace(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

bool IsHexDigit(char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

std::string ToBytes(const std::wstring& text, bool utf8) {
  return ZNStringConvert::UnicodeStringToMultiByte(text, utf8 ? CP_UTF8 : CP_ACP);
}

std::wstring FromBytes(const std::string& bytes, bool utf8) {
  return ZNStringConvert::MultiByteToUnicodeString(bytes, utf8 ? CP_UTF8 : CP_ACP);
}

}  // namespace

ZNUrlEncode::ZNUrlEncode(std::wstring baseUrl, bool utf8)
    : m_baseUrl(std::move(baseUrl)), m_utf8(utf8) {}

ZNUrlEncode::ZNUrlEncode(const ZNUrlEncode& other) = default;

ZNUrlEncode& ZNUrlEncode::operator=(const ZNUrlEncode& other) = default;

ZNUrlEncode::~ZNUrlEncode() = default;

// The name goes in as given, so one holding '&', '=' or spaces must be encoded by the caller.
void ZNUrlEncode::AddGetParam(std::wstring name, std::wstring value, bool raw) {
  if (name.empty()) return;
  // Encoding comes before joining, so a '&' inside the value cannot be read as a separator: "x&y"
  // is stored as x%26y.
  if (!raw) value = Encode(value, m_utf8);
  if (!m_params.empty()) m_params += L'&';
  std::wstring pair;
  ZNStringUtils::Format(pair, L"%s=%s", name.c_str(), value.c_str());
  m_params += pair;
}

void ZNUrlEncode::AddGetParam(std::wstring name, unsigned value) {
  // Decimal digits are unchanged by encoding, so the number goes in raw.
  AddGetParam(std::move(name), ZNStringUtils::ConvertUInt32ToString(value), true);
}

void ZNUrlEncode::AddGetParam(std::wstring name, unsigned long long value) {
  AddGetParam(std::move(name), ZNStringUtils::ConvertUInt64ToString(value), true);
}

std::wstring ZNUrlEncode::GetParams() { return m_params; }

std::wstring ZNUrlEncode::GetEncodedUrl() {
  if (m_params.empty()) return m_baseUrl;
  return m_baseUrl + L"?" + m_params;
}

bool ZNUrlEncode::IsSpecial(char ch) {
  return ch == '*' || ch == '-' || ch == '.' || ch == '@' || ch == '_';
}

char ZNUrlEncode::ToHex(unsigned char value) {
  return static_cast<char>(value < 10 ? '0' + value : 'A' + (value - 10));
}

// Expects a digit that IsHexDigit accepted. Lower case is folded first, so 'a' and 'A' both give
// 10.
unsigned char ZNUrlEncode::FromHex(char digit) {
  if (digit >= 'a' && digit <= 'f') digit = static_cast<char>(digit - 'a' + 'A');
  if (digit >= 'A' && digit <= 'F') return static_cast<unsigned char>(digit - 'A' + 10);
  return static_cast<unsigned char>(digit - '0');
}

std::string ZNUrlEncode::EncodeA(const std::string& bytes) {
  std::string text;
  // Three characters per byte is the worst case, %XX for each one.
  text.reserve(bytes.size() * 3);
  for (char ch : bytes) {
    if (IsAsciiAlnum(ch) || IsSpecial(ch)) {
      text += ch;
    } else if (IsWhiteSpace(ch)) {
      text += '+';
    } else {
      // Unsigned, so that the shift below yields 0 to 15 for bytes from 0x80 up as well: 0xE4
      // gives 'E' and '4'.
      const unsigned char byte = static_cast<unsigned char>(ch);
      text += '%';
      text += ToHex(byte >> 4);
      text += ToHex(byte & 0xF);
    }
  }
  return text;
}

std::string ZNUrlEncode::DecodeA(const std::string& text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::string::size_type i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && IsHexDigit(text[i + 1]) &&
        IsHexDigit(text[i + 2])) {
      bytes += static_cast<char>(FromHex(text[i + 1]) * 16 + FromHex(text[i + 2]));
      // Steps over both digits, so a decoded '%' does not start another escape: "%2541" gives
      // "%41", not "A".
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  return bytes;
}

std::wstring ZNUrlEncode::Encode(const std::wstring& text, bool utf8) {
  // The encoded form is plain ASCII: widening it needs no code page.
  const std::string encoded = EncodeA(ToBytes(text, utf8));
  return std::wstring(encoded.begin(), encoded.end());
}

std::wstring ZNUrlEncode::Decode(const std::wstring& text, bool utf8) {
  return FromBytes(DecodeA(ZNStringConvert::ZNStringToZNStringA(text)), utf8);
}

// Values are taken as unencoded text. One that already holds escapes is encoded again, so q=%41
// becomes q=%2541.
std::wstring ZNUrlEncode::EncodeEx(const std::wstring& url, bool utf8) {
  const std::wstring::size_type question = url.find(L'?');
  if (question == std::wstring::npos) return url;
  std::wstring result = url.substr(0, question + 1);
  const std::wstring query = url.substr(question + 1);
  std::wstring::size_type pos = 0;
  for (;;) {
    const std::wstring::size_type amp = query.find(L'&', pos);
    const std::wstring segment = query.substr(pos, amp == std::wstring::npos ? amp : amp - pos);
    const std::wstring::size_type equals = segment.find(L'=');
    if (equals == std::wstring::npos) {
      result += segment;
    } else {
      // Only the first '=' separates name and value. Later ones belong to the value, so expr=a=b
      // becomes expr=a%3Db.
      result.append(segment, 0, equals + 1);
      result += Encode(segment.substr(equals + 1), utf8);
    }
    // Leaving only after the segment is copied keeps empty segments, so "a=1&" retains its
    // trailing '&'.
    if (amp == std::wstring::npos) break;
    result += L'&';
    pos = amp + 1;
  }
  return result;
}

}  // namespace ZnLib
