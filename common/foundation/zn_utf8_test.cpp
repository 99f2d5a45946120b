#include "common/foundation/zn_utf8.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

using ZnLib::ZNUtf8;

// Bytes from Python: chr(u).encode("utf-8", "surrogatepass"), which encodes a
// lone surrogate unit as its own three-byte sequence, as this codec does.
const struct {
  wchar_t unit;
  const char* bytes;
} kUnits[] = {
    {L'\x41', "\x41"},           {L'\x7F', "\x7F"},           {L'\x80', "\xC2\x80"},
    {L'\xE9', "\xC3\xA9"},       {L'\x7FF', "\xDF\xBF"},      {L'\x800', "\xE0\xA0\x80"},
    {L'\x4E2D', "\xE4\xB8\xAD"}, {L'\xD83D', "\xED\xA0\xBD"}, {L'\xDE00', "\xED\xB8\x80"},
    {L'\xFFFD', "\xEF\xBF\xBD"}, {L'\xFFFE', "\xEF\xBF\xBE"},
};

// Python: text.encode("utf-8") and its UTF-16 units.
const char kMixedUtf8[] =
    "\x68\xC3\xA9\x6C\x6C\x6F\x20\xE4\xB8\xAD\xE6\x96\x87\x20\xF0\x9F\x98\x80\x20\xF4\x8F\xBF\xBF";
const wchar_t kMixedUtf16[] = L"h\x00E9llo \x4E2D\x6587 \xD83D\xDE00 \xDBFF\xDFFF";

TEST(ZNUtf8Test, EncodesEachUnitAsACodePoint) {
  for (const auto& u : kUnits) {
    std::string out = "stale";
    ASSERT_TRUE(ZNUtf8::ConvertFromUcs(&u.unit, 1, out));
    EXPECT_EQ(u.bytes, out) << std::hex << static_cast<unsigned>(u.unit);
  }
  // A pair is not combined: two three-byte sequences.
  std::string out;
  ASSERT_TRUE(ZNUtf8::ConvertFromUcs(std::wstring(L"\xD83D\xDE00"), out));
  EXPECT_EQ("\xED\xA0\xBD\xED\xB8\x80", out);
  // The unit 0xFFFF produces nothing.
  ASSERT_TRUE(ZNUtf8::ConvertFromUcs(L"a\xFFFF" L"b", out));
  EXPECT_EQ("ab", out);
  ASSERT_TRUE(ZNUtf8::ConvertFromUcs(L"", out));
  EXPECT_EQ("", out);

  EXPECT_FALSE(ZNUtf8::ConvertFromUcs(static_cast<const wchar_t*>(nullptr), out));
  EXPECT_FALSE(ZNUtf8::ConvertFromUcs(nullptr, 3, out));
}

TEST(ZNUtf8Test, EncodesIntoACallerBuffer) {
  unsigned char buffer[8];
  std::memset(buffer, 0xAA, sizeof(buffer));
  EXPECT_TRUE(ZNUtf8::ConvertFromUcs(L"a\x4E2D", buffer, 4));
  EXPECT_EQ(0, std::memcmp("a\xE4\xB8\xAD", buffer, 4));

  // The second unit's three bytes do not fit in the two left: false, the
  // first unit stays written and nothing past the room is touched.
  std::memset(buffer, 0xAA, sizeof(buffer));
  EXPECT_FALSE(ZNUtf8::ConvertFromUcs(L"ab\x4E2D", 3, buffer, 4));
  EXPECT_EQ(0, std::memcmp("ab\xAA\xAA\xAA", buffer, 5));

  EXPECT_FALSE(ZNUtf8::ConvertFromUcs(L"a", 1, nullptr, 4));
  EXPECT_FALSE(ZNUtf8::ConvertFromUcs(nullptr, 1, buffer, 4));
  EXPECT_TRUE(ZNUtf8::ConvertFromUcs(L"", buffer, 0));
}

TEST(ZNUtf8Test, DecodesSequences) {
  struct Case {
    const char* bytes;
    unsigned length;
    bool result;
    std::wstring units;
  } cases[] = {
      {kMixedUtf8, sizeof(kMixedUtf8) - 1, true, kMixedUtf16},
      {"\x61\xE4\xB8", 3, true, L"a"},                // cut off: ends like the input
      {"\x61\x80\x62", 3, false, L"a"},               // stray continuation byte
      {"\xF0\x9F\x98\x80", 4, true, L"\xD83D\xDE00"},  // four bytes: a surrogate pair
      {"\xF4\x8F\xBF\xBF", 4, true, L"\xDBFF\xDFFF"},
      {"\xF4\x90\x80\x80", 4, false, L""},             // above U+10FFFF
      {"\xF5\x80\x80\x80", 4, false, L""},
      {"\xC0\x80", 2, true, std::wstring(1, L'\0')},   // overlong forms are accepted
      {"\xC1\x81", 2, true, L"A"},
      {"\xED\xA0\xBD\xED\xB8\x80", 6, true, L"\xD83D\xDE00"},  // encoded surrogates too
      {"\x41\xEF\xBF\xBF\x42", 5, true, L"A"},         // U+FFFF ends the decoding
      {"\x41\xEF\xBF\xBE\x42", 5, false, L"A"},        // U+FFFE fails it
      {"\xE4\x41\x42", 3, false, L""},                 // missing continuation byte
      {"\xC3", 1, true, L""},
      {"", 0, true, L""},
  };
  for (const Case& c : cases) {
    std::wstring out;
    EXPECT_EQ(c.result, ZNUtf8::ConvertToUcs(c.bytes, c.length, out))
        << testing::PrintToString(std::string(c.bytes, c.length));
    EXPECT_EQ(c.units, out) << testing::PrintToString(std::string(c.bytes, c.length));
  }
}

TEST(ZNUtf8Test, StringDecodersAppend) {
  std::wstring out = L">";
  EXPECT_TRUE(ZNUtf8::ConvertToUcs(std::string("\xC3\xA9\0\x41", 4), out));
  EXPECT_EQ(L">\x00E9", out);  // up to the first NUL
  EXPECT_TRUE(ZNUtf8::ConvertToUcs("\xE4\xB8\xAD", out));
  EXPECT_EQ(L">\x00E9\x4E2D", out);
  EXPECT_FALSE(ZNUtf8::ConvertToUcs(static_cast<const char*>(nullptr), out));
  EXPECT_FALSE(ZNUtf8::ConvertToUcs(nullptr, 3, out));
}

TEST(ZNUtf8Test, RoundTripsBmpTextLikePython) {
  // Without surrogates both directions agree with standard UTF-8.
  const std::wstring text = L"h\x00E9llo \x4E2D\x6587 \xFFFD";
  std::string bytes;
  ASSERT_TRUE(ZNUtf8::ConvertFromUcs(text, bytes));
  EXPECT_EQ("\x68\xC3\xA9\x6C\x6C\x6F\x20\xE4\xB8\xAD\xE6\x96\x87\x20\xEF\xBF\xBD", bytes);
  std::wstring back;
  ASSERT_TRUE(ZNUtf8::ConvertToUcs(bytes, back));
  EXPECT_EQ(text, back);
}

TEST(ZNUtf8Test, DecodesIntoACallerBuffer) {
  wchar_t out[3];
  // Room for count - 1 units and a NUL behind them.
  std::wmemset(out, L'#', 3);
  EXPECT_TRUE(ZNUtf8::ConvertToUcs("ab", out, 3));
  EXPECT_EQ(std::wstring(L"ab", 3), std::wstring(out, 3));
  EXPECT_FALSE(ZNUtf8::ConvertToUcs("abc", out, 3));
  // A pair needs two units.
  EXPECT_TRUE(ZNUtf8::ConvertToUcs("\xF0\x9F\x98\x80", out, 3));
  EXPECT_EQ(std::wstring(L"\xD83D\xDE00", 3), std::wstring(out, 3));
  EXPECT_FALSE(ZNUtf8::ConvertToUcs("a\xF0\x9F\x98\x80", out, 3));

  EXPECT_TRUE(ZNUtf8::ConvertToUcs("a\xE4\xB8", out, 3));  // cut-off sequence
  EXPECT_STREQ(L"a", out);
  EXPECT_FALSE(ZNUtf8::ConvertToUcs("a\x80", out, 3));
  EXPECT_FALSE(ZNUtf8::ConvertToUcs("", out, 3));
  EXPECT_FALSE(ZNUtf8::ConvertToUcs("a", out, 1));
  EXPECT_FALSE(ZNUtf8::ConvertToUcs("a", nullptr, 3));
  EXPECT_FALSE(ZNUtf8::ConvertToUcs(static_cast<const char*>(nullptr), out, 3));
}

TEST(ZNUtf8Test, Constants) {
  EXPECT_EQ(0xFFFE, +ZNUtf8::UCS_CHAR_INVALID);
  EXPECT_EQ(0xFFFF, +ZNUtf8::UCS_CHAR_NONE);
}

}  // namespace
