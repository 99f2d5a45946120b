/*
 * Checks the URL encoder at three levels: single bytes, wide text under a code page, and whole
 * addresses. The byte tests compare against a full table of the 256 byte values, used in both
 * directions, and then go through small hand-made cases. The query tests build one address step by
 * step and then run EncodeEx over complete URLs.
 */
#include "common/foundation/zn_url_encode.h"
#include "common/foundation/zn_string_convert.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using ZnLib::ZNUrlEncode;

// Starts with a NUL byte, so the result has to be handled by its size and not as a C string.
std::string AllBytes() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  return bytes;
}

// Every byte from 0x00 to 0xFF encoded, made with Python's urllib.parse.quote
// (safe="*@", white space as '+', '~' escaped): percent-encoding with
// upper-case digits as RFC 3986 section 2.1 recommends.
const char kAllBytesEncoded[] =
    "%00%01%02%03%04%05%06%07%08+++++%0E%0F%10%11%12%13%14%15%16%17%18%19%1A%1B%1C%1D%1E%1F"
    "+%21%22%23%24%25%26%27%28%29*%2B%2C-.%2F0123456789%3A%3B%3C%3D%3E%3F"
    "@ABCDEFGHIJKLMNOPQRSTUVWXYZ%5B%5C%5D%5E_"
    "%60abcdefghijklmnopqrstuvwxyz%7B%7C%7D%7E%7F"
    "%80%81%82%83%84%85%86%87%88%89%8A%8B%8C%8D%8E%8F%90%91%92%93%94%95%96%97%98%99%9A%9B%9C%9D%9E%9F"
    "%A0%A1%A2%A3%A4%A5%A6%A7%A8%A9%AA%AB%AC%AD%AE%AF%B0%B1%B2%B3%B4%B5%B6%B7%B8%B9%BA%BB%BC%BD%BE%BF"
    "%C0%C1%C2%C3%C4%C5%C6%C7%C8%C9%CA%CB%CC%CD%CE%CF%D0%D1%D2%D3%D4%D5%D6%D7%D8%D9%DA%DB%DC%DD%DE%DF"
    "%E0%E1%E2%E3%E4%E5%E6%E7%E8%E9%EA%EB%EC%ED%EE%EF%F0%F1%F2%F3%F4%F5%F6%F7%F8%F9%FA%FB%FC%FD%FE%FF";

TEST(ZNUrlEncodeCodec, EncodesEveryByte) {
  EXPECT_EQ(kAllBytesEncoded, ZNUrlEncode::EncodeA(AllBytes()));
}

// White space is the one lossy group: six different bytes all encode to '+', and decoding leaves
// '+' as it is. The table itself holds no NUL, since that byte is written as %00, so it can be
// passed as a C string.
TEST(ZNUrlEncodeCodec, DecodingRestoresEveryByteButWhiteSpace) {
  std::string expected = AllBytes();
  for (char& ch : expected) {
    if (ch == ' ' || (ch >= '\t' && ch <= '\r')) ch = '+';  // '+' is not turned back
  }
  EXPECT_EQ(expected, ZNUrlEncode::DecodeA(kAllBytesEncoded));
}

TEST(ZNUrlEncodeCodec, ByteCases) {
  struct Case {
    const char* bytes;
    const char* encoded;
  } encodes[] = {
      {"a b&c", "a+b%26c"},
      {"x-y_z.@*", "x-y_z.@*"},
      {"\xE4", "%E4"},
      {"", ""},
  };
  for (const Case& c : encodes) EXPECT_EQ(c.encoded, ZNUrlEncode::EncodeA(c.bytes)) << c.bytes;

  // Covers escapes cut short by the end of the text, wrong digits and lower-case digits. In "%%41"
  // the first '%' is followed by '%', so it stays, and the second one still decodes to 'A'.
  struct DecodeCase {
    const char* text;
    const char* bytes;
  } decodes[] = {
      {"%41%42", "AB"},     {"a+b", "a+b"},       {"abc%4", "abc%4"}, {"abc%", "abc%"},
      {"%3a%2f", ":/"},     {"%zz1", "%zz1"},     {"%4g", "%4g"},     {"100%", "100%"},
      {"%%41", "%A"},       {"%E4%BD%A0", "\xE4\xBD\xA0"},
  };
  for (const DecodeCase& c : decodes) EXPECT_EQ(c.bytes, ZNUrlEncode::DecodeA(c.text)) << c.text;
  // The explicit length 3 keeps the NUL and the 'b' in the expected string; without it the literal
  // would end after 'a'.
  EXPECT_EQ(std::string("a\0b", 3), ZNUrlEncode::DecodeA("a%00b"));
}

// The same character gives different bytes under each choice: U+4F60 is E4 BD A0 in UTF-8 and C4
// E3 in GBK.
TEST(ZNUrlEncodeCodec, WideTextAsUtf8OrAnsi) {
  EXPECT_EQ(L"%E4%BD%A0", ZNUrlEncode::Encode(L"\x4F60", true));
  EXPECT_EQ(L"%E4%BD%A0%E5%A5%BD+a", ZNUrlEncode::Encode(L"\x4F60\x597D a", true));
  EXPECT_EQ(L"\x4F60\x597D+a", ZNUrlEncode::Decode(L"%E4%BD%A0%E5%A5%BD+a", true));
  EXPECT_EQ(L"a+b%26c", ZNUrlEncode::Encode(L"a b&c", false));
  EXPECT_EQ(L"a b&c", ZNUrlEncode::Decode(L"a%20b%26c", false));

  // ANSI under code page 936 (the default code page stands in for the
  // machine's): Chinese text goes as GBK bytes.
  ZnLib::ZNStringConvert::SetDefaultCodePage(936);
  const std::wstring gbkEncoded = ZNUrlEncode::Encode(L"\x4F60\x597D a", false);
  const std::wstring gbkDecoded = ZNUrlEncode::Decode(L"%C4%E3%BA%C3%20a", false);
  // The default code page is process-wide state for the converter, so it is put back before the
  // checks and later tests do not inherit 936.
  ZnLib::ZNStringConvert::SetDefaultCodePage(0);
  EXPECT_EQ(L"%C4%E3%BA%C3+a", gbkEncoded);
  EXPECT_EQ(L"\x4F60\x597D a", gbkDecoded);
}

TEST(ZNUrlEncodeQuery, BuildsGetAddresses) {
  ZNUrlEncode url(L"http://127.0.0.1/api2/list", true);
  EXPECT_EQ(L"http://127.0.0.1/api2/list", url.GetEncodedUrl());

  // This comes first so that a stray '&' or '=' from the empty name would show in the still empty
  // parameter text.
  url.AddGetParam(L"", L"ignored");
  EXPECT_EQ(L"", url.GetParams());
  url.AddGetParam(L"a", L"1");
  url.AddGetParam(L"b", L"x y");
  // A raw value keeps both its escape and its space, where the default form would turn them into
  // %2541+b.
  url.AddGetParam(L"raw", L"%41 b", true);
  // 4000000000 does not fit a signed 32-bit integer and the next value is the largest 64-bit one,
  // so a signed conversion would show up as a negative number.
  url.AddGetParam(L"n", 4000000000u);
  url.AddGetParam(L"big", 18446744073709551615ULL);
  url.AddGetParam(L"name", L"\x4F60");
  EXPECT_EQ(L"a=1&b=x+y&raw=%41 b&n=4000000000&big=18446744073709551615&name=%E4%BD%A0",
            url.GetParams());
  EXPECT_EQ(L"http://127.0.0.1/api2/list?" + url.GetParams(), url.GetEncodedUrl());

  // The copy must own its parameters: adding to it leaves the source alone until the assignment
  // carries c=3 back.
  ZNUrlEncode copy(url);
  copy.AddGetParam(L"c", L"3");
  EXPECT_EQ(std::wstring::npos, url.GetParams().find(L"c=3"));
  url = copy;
  EXPECT_NE(std::wstring::npos, url.GetParams().find(L"c=3"));
}

// Besides plain values, the table holds a URL without a query, a second '=' inside a value, a name
// without '=', and empty segments, whose '&' signs must all survive.
TEST(ZNUrlEncodeQuery, EncodeExEncodesValuesOnly) {
  struct Case {
    const wchar_t* url;
    const wchar_t* encoded;
  } cases[] = {
      {L"http://h/p?q=a b&n=1", L"http://h/p?q=a+b&n=1"},
      {L"http://h/p a", L"http://h/p a"},
      {L"http://h/p?expr=a=b&x=", L"http://h/p?expr=a%3Db&x="},
      {L"http://h/p?q=\x4F60", L"http://h/p?q=%E4%BD%A0"},
      {L"http://h/p?flag&k=v w", L"http://h/p?flag&k=v+w"},
      {L"http://h/p?a=1&&b=2&", L"http://h/p?a=1&&b=2&"},
      {L"http://h/p?", L"http://h/p?"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.encoded, ZNUrlEncode::EncodeEx(c.url, true)) << c.url;
}

}  // namespace
