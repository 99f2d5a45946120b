#include "common/foundation/zn_log_quote.h"

#include <string>

#include <gtest/gtest.h>

#include "common/foundation/zn_md5_utils.h"

namespace ZnLib {
namespace {

TEST(ZNLogQuoteTest, QuotesABoundedEscapedPrefixWithTheLength) {
  struct Case {
    std::string text;
    size_t prefix;
    std::wstring quoted;
  };
  const Case cases[] = {
      {"", 8, L"\"\" (0 bytes)"},
      {"short", 8, L"\"short\" (5 bytes)"},
      {"exactly8", 8, L"\"exactly8\" (8 bytes)"},
      {"longer than eight", 8, L"\"longer t\"... (17 bytes)"},
      // A line of its own, or an early end of the quote, cannot be forged.
      {"a\r\nb\"c\\d", 16, L"\"a\\r\\nb\\\"c\\\\d\" (8 bytes)"},
      {std::string("\0\x07\x7f\xe4\xb8\xad", 6), 16, L"\"\\x00\\x07\\x7F\\xE4\\xB8\\xAD\" (6 bytes)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.quoted, ZNLogQuote::Of(c.text, c.prefix)) << c.text;
  }
  // Wide text counts characters; what is not a control character shows.
  EXPECT_EQ(L"\"\u4e2d\u6587\\u2028x\" (4 characters)", ZNLogQuote::Of(std::wstring(L"\u4e2d\u6587\u2028x")));
}

TEST(ZNLogQuoteTest, ALineCostsTheSameWhateverTheTextsSize) {
  const std::string megabyte(1 << 20, 'r');
  const std::wstring quoted = ZNLogQuote::WithDigest(megabyte);
  EXPECT_LT(quoted.size(), ZNLogQuote::kDefaultPrefix + 64);
  EXPECT_NE(std::wstring::npos, quoted.find(L"(1048576 bytes, md5 "));
  // The digest is the whole text's: texts with the same start differ.
  const std::wstring other = ZNLogQuote::WithDigest(megabyte + "s");
  EXPECT_NE(quoted.substr(quoted.size() - 18), other.substr(other.size() - 18));
  EXPECT_NE(std::wstring::npos,
            quoted.find(ZNMD5Utils::CalcuteMD5String(megabyte).substr(0, 16) + L")"));
  // Wide text is digested as UTF-8, as results are stored and sent.
  const auto digest_of = [](const std::wstring& quote) { return quote.substr(quote.find(L"md5 ")); };
  EXPECT_EQ(digest_of(ZNLogQuote::WithDigest(std::string("\xe4\xb8\xad"))),
            digest_of(ZNLogQuote::WithDigest(std::wstring(L"\u4e2d"))));
}

}  // namespace
}  // namespace ZnLib
