/*
 * Builds the form body for one crash by escaping each value on its own, joining the results to
 * fixed field names, and only then converting the whole text to UTF-8.
 */
#include "crashreport/qv_crash_record.h"

#include "common/foundation/zn_string_convert.h"
#include "common/foundation/zn_string_utils.h"

namespace ZnLib {

std::wstring QVCrashRecord::EncodeValue(const std::wstring& value) {
  static const wchar_t kHex[] = L"0123456789ABCDEF";
  std::wstring encoded;
  encoded.reserve(value.size());
  for (const wchar_t c : value) {
    // The percent sign is escaped too, or a literal %26 in a value would decode to an ampersand.
    const bool special = c == L'%' || c == L'&' || c == L'=' || c == L'+' || c < 0x20 || c == 0x7F;
    if (!special) {
      encoded += c;
      continue;
    }
    encoded += L'%';
    // Two digits are enough because every escaped character is below 0x80: '=' is 0x3D and becomes
    // %3D.
    encoded += kHex[(c >> 4) & 0xF];
    encoded += kHex[c & 0xF];
  }
  return encoded;
}

std::wstring QVCrashRecord::FormatBody(const CrashReportParams& params,
                                       const std::wstring& dump_url, const std::wstring& log_url) {
  std::wstring body;
  // A NUL inside a value has become %00 by now, so c_str() does not cut the value short.
  ZNStringUtils::Format(
      body, L"version=%s&description=%s&windows=%s&dump_url=%s&log_url=%s&mac=%s&type=%s",
      EncodeValue(params.version).c_str(), EncodeValue(params.description).c_str(),
      EncodeValue(params.windows).c_str(), EncodeValue(dump_url).c_str(),
      EncodeValue(log_url).c_str(), EncodeValue(params.mac).c_str(),
      EncodeValue(params.type).c_str());
  return body;
}

std::string QVCrashRecord::FormatBodyUtf8(const CrashReportParams& params,
                                          const std::wstring& dump_url,
                                          const std::wstring& log_url) {
  const std::wstring body = FormatBody(params, dump_url, log_url);
  std::string utf8;
  ZNStringConvert::ConvertUnicodeToUTF8(body.c_str(), static_cast<unsigned>(body.size()), utf8);
  return utf8;
}

}  // namespace ZnLib
