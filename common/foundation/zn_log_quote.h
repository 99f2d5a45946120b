#ifndef COMMON_FOUNDATION_ZN_LOG_QUOTE_H_
#define COMMON_FOUNDATION_ZN_LOG_QUOTE_H_

#include <cstddef>
#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// How a log line quotes text that came from outside (a result a student
// sent, an address, a header value, a datagram, a server's reply): a
// bounded prefix, and the whole text's length, so a line costs the same
// whatever the text's size:
//
//   "school_id=1&classroom_id=2&res"... (1048576 bytes)
//   "school_id=1&classroom_id=2&res"... (1048576 bytes, md5 0CC175B9C0F1B6A8)
//
// The digest form tells apart texts with the same start (two results of one
// student): half of the MD5 of the whole text's bytes (UTF-8 for wide text).
// Control characters, quotes and backslashes of the prefix are escaped
// (\r, \n, \x07...), so outside text can neither add a line of its own to
// the log nor end the quote early. A text no longer than the prefix is
// quoted whole, its length given all the same.
class ZN_API ZNLogQuote {
 public:
  ZNLogQuote() = delete;

  // Characters of the text quoted at most.
  static constexpr size_t kDefaultPrefix = 96;

  static std::wstring Of(const std::string& text, size_t prefix = kDefaultPrefix);
  static std::wstring Of(const std::wstring& text, size_t prefix = kDefaultPrefix);
  static std::wstring WithDigest(const std::string& text, size_t prefix = kDefaultPrefix);
  static std::wstring WithDigest(const std::wstring& text, size_t prefix = kDefaultPrefix);
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_LOG_QUOTE_H_
