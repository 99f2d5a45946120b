#ifndef COMMON_FOUNDATION_ZN_URL_ENCODE_H_
#define COMMON_FOUNDATION_ZN_URL_ENCODE_H_

#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Percent-encoding of URL values (form style: white space becomes '+') and a
// GET address built from a base URL and parameters. Text becomes bytes as
// UTF-8 or in the ANSI code page before encoding, as the caller chooses.
//
// Letters, digits and "*-.@_" stay as they are; every other byte becomes
// %XX with upper-case digits. Decoding turns %XX back into its byte and
// leaves '+' alone. Nothing fails: every input yields some text.
class ZN_API ZNUrlEncode {
 public:
  ZNUrlEncode(std::wstring baseUrl, bool utf8);
  ZNUrlEncode(const ZNUrlEncode& other);
  ZNUrlEncode& operator=(const ZNUrlEncode& other);
  ~ZNUrlEncode();

  // Appends name=value ('&' between pairs); the value is encoded unless raw.
  // An empty name adds nothing.
  void AddGetParam(std::wstring name, std::wstring value, bool raw = false);
  void AddGetParam(std::wstring name, unsigned value);
  void AddGetParam(std::wstring name, unsigned long long value);
  std::wstring GetParams();
  // The base URL alone while there are no parameters.
  std::wstring GetEncodedUrl();

  static std::string EncodeA(const std::string& bytes);
  // A '%' not followed by two hexadecimal digits is kept as it is.
  static std::string DecodeA(const std::string& text);
  static std::wstring Encode(const std::wstring& text, bool utf8);
  static std::wstring Decode(const std::wstring& text, bool utf8);
  // Encodes the value of every query parameter; names and everything before
  // the '?' stay as they are. A parameter without '=' is kept as it is.
  static std::wstring EncodeEx(const std::wstring& url, bool utf8);

 private:
  static bool IsSpecial(char ch);
  static char ToHex(unsigned char value);
  static unsigned char FromHex(char digit);

  std::wstring m_baseUrl;
  std::wstring m_params;
  bool m_utf8;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_URL_ENCODE_H_
