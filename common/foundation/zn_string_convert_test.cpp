/*
 * Checks the string conversions against fixed bytes, in both directions and through each kind of
 * entry point, along with byte-order mark detection and the encoding names. A table of code pages
 * drives one parameterised round-trip test; the other tests cover replacement characters,
 * failures, embedded NULs, the UTF-8 wrappers and the default code page. That default is
 * process-wide state, so the shared fixture sets it back to 0 after each of its tests. Cases that
 * depend on an optional code page ask the system for it first.
 */
#include "common/foundation/zn_string_convert.h"
#include "testing/test_env.h"

#include <windows.h>

#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace {

using ZnLib::ZNEncodingType;
using ZnLib::ZNStringConvert;

// Expected bytes computed with Python's codecs (str.encode with the named
// codec). The UTF-7 rows come from RFC 2152 and avoid what the RFC leaves
// optional (Windows always closes a base64 run with '-' and encodes '!').
struct CodePageCase {
  unsigned codePage;
  // Only a label for messages; no conversion reads it.
  const char* codec;
  const wchar_t* text;
  // Read as a NUL-terminated string, so a row cannot hold a zero byte.
  const char* bytes;
};

// The rows mix single-byte, double-byte and longer encodings. The UTF-8 row ends in a surrogate
// pair, two UTF-16 units that must become one four-byte sequence: 2 + 3 + 4 bytes in all.
const CodePageCase kCodePageCases[] = {
    {936, "gbk", L"\x4F60\x597D\xFF0C\x4E16\x754C abc",
     "\xC4\xE3\xBA\xC3\xA3\xAC\xCA\xC0\xBD\xE7\x20\x61\x62\x63"},
    {932, "cp932", L"\xFF76\xFF80\xFF76\xFF85\x65E5\x672C\x8A9E\x30C6\x30AD\x30B9\x30C8",
     "\xB6\xC0\xB6\xC5\x93\xFA\x96\x7B\x8C\xEA\x83\x65\x83\x4C\x83\x58\x83\x67"},
    {950, "cp950", L"\x7E41\x9AD4\x4E2D\x6587", "\xC1\x63\xC5\xE9\xA4\xA4\xA4\xE5"},
    {949, "cp949", L"\xD55C\xAD6D\xC5B4", "\xC7\xD1\xB1\xB9\xBE\xEE"},
    {1251, "cp1251", L"\x041F\x0440\x0438\x0432\x0435\x0442", "\xCF\xF0\xE8\xE2\xE5\xF2"},
    {1252, "cp1252", L"caf\x00E9 \x20AC", "\x63\x61\x66\xE9\x20\x80"},
    {54936, "gb18030", L"\x00E9\x20AC\x0080\x4E2D",
     "\xA8\xA6\xA2\xE3\x81\x30\x81\x30\xD6\xD0"},
    {65001, "utf-8", L"\x00E9\x4E2D\xD83D\xDE00", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
    {65000, "utf-7", L"Hi Mom -\x263A-", "\x48\x69\x20\x4D\x6F\x6D\x20\x2D\x2B\x4A\x6A\x6F\x2D\x2D"},
    {65000, "utf-7", L"\x65E5\x672C\x8A9E", "\x2B\x5A\x65\x56\x6E\x4C\x49\x71\x65\x2D"},
};

// GoogleTest finds this by the argument's type, so it must stay in the same namespace as
// CodePageCase. A failing row is then shown by its codec name rather than as raw bytes.
void PrintTo(const CodePageCase& c, std::ostream* os) { *os << c.codec; }

bool CodePageInstalled(unsigned codePage) {
  return IsValidCodePage(codePage) != FALSE;
}

class ZNStringConvertTest : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, so an override set by one test cannot change the ANSI
  // results of the next.
  void TearDown() override { ZNStringConvert::SetDefaultCodePage(0); }
};

// Needs no reset of the default code page: its test never sets one and names each page by number.
class ZNStringConvertCodePageTest : public ::testing::TestWithParam<CodePageCase> {};

TEST_P(ZNStringConvertCodePageTest, RoundTripsAgainstPythonCodecs) {
  const CodePageCase& c = GetParam();
  if (!CodePageInstalled(c.codePage)) {
    QV_WINE_SHORTFALL("code page " << c.codePage << " (" << c.codec << ") is not installed");
  }
  const std::string bytes(c.bytes);
  EXPECT_EQ(bytes, ZNStringConvert::UnicodeStringToMultiByte(c.text, c.codePage));
  EXPECT_EQ(c.text, ZNStringConvert::MultiByteToUnicodeString(bytes, c.codePage));
  // The same bytes again with length -1, where Windows counts the terminator in the result; the
  // text must come out equal to that of the counted call above.
  EXPECT_EQ(c.text, ZNStringConvert::MultiByteToUnicodeString(bytes.c_str(), -1, c.codePage));
}

INSTANTIATE_TEST_SUITE_P(Python, ZNStringConvertCodePageTest, ::testing::ValuesIn(kCodePageCases),
                         [](const ::testing::TestParamInfo<CodePageCase>& info) {
                           // Test names may hold only letters, digits and underscores, which rules
                           // out codec names such as "utf-8". The index keeps names unique where a
                           // page has two rows: cp65000_8 and cp65000_9.
                           return std::string("cp") + std::to_string(info.param.codePage) + "_" +
                                  std::to_string(info.index);
                         });

TEST_F(ZNStringConvertTest, UnrepresentableCharactersBecomeUnderscore) {
  // U+0E01 (Thai) has no best-fit form in code page 1252.
  const std::wstring text = L"a\x0E01" L"b";
  bool used = false;
  EXPECT_EQ("a_b", ZNStringConvert::UnicodeStringToMultiByte(text, 1252, '_', used));
  EXPECT_TRUE(used);
  EXPECT_EQ("a_b", ZNStringConvert::UnicodeStringToMultiByte(text, 1252));
  EXPECT_EQ("a#b", ZNStringConvert::UnicodeStringToMultiByte(text, 1252, '#', used));
  // `used` is still true from the '#' call, so the false expected next shows that the function
  // resets it.
  EXPECT_EQ("ab", ZNStringConvert::UnicodeStringToMultiByte(L"ab", 1252, '_', used));
  EXPECT_FALSE(used);

  // UTF-8 keeps it.
  EXPECT_EQ("a\xE0\xB8\x81" "b", ZNStringConvert::UnicodeStringToMultiByte(text, CP_UTF8));
  // Code page 874 is the Thai one and has this letter, so no '_' would appear there.
  if (GetACP() != 874) {
    EXPECT_EQ("a_b", ZNStringConvert::ZNStringToZNStringA(text));
  }
}

TEST_F(ZNStringConvertTest, CodePagesThatRefuseADefaultCharacterStillConvert) {
  // Asking for a replacement character must not make these come back empty.
  bool used = true;
  // `used` starts out true, so the false expected below has to be written by the call. The '_'
  // asked for must be held back, or Windows would refuse the whole conversion.
  EXPECT_EQ("+ZeVnLIqe-",
            ZNStringConvert::UnicodeStringToMultiByte(L"\x65E5\x672C\x8A9E", CP_UTF7, '_', used));
  EXPECT_FALSE(used);
  EXPECT_EQ("\xE6\x97\xA5",
            ZNStringConvert::UnicodeStringToMultiByte(L"\x65E5", CP_UTF8, '_', used));
}

TEST_F(ZNStringConvertTest, StatefulCodePageTakesNoDefaultCharacter) {
  // 50220 is the first page of the 50220 to 50229 range that takes no default character. The
  // two-argument overload used below asks for '_' by itself.
  if (!CodePageInstalled(50220)) QV_WINE_SHORTFALL("code page 50220 is not installed");
  // ISO-2022-JP (Python's iso2022_jp): escape into JIS X 0208 and back to ASCII.
  EXPECT_EQ("\x1B\x24\x42\x46\x7C\x1B\x28\x42",
            ZNStringConvert::UnicodeStringToMultiByte(L"\x65E5", 50220));
}

TEST_F(ZNStringConvertTest, FailuresGiveEmptyText) {
  // Null returns early as an empty success, while the zero length in the next check is refused by
  // Windows; both must look the same to the caller.
  EXPECT_EQ(L"", ZNStringConvert::MultiByteToUnicodeString(nullptr, -1, CP_UTF8));
  EXPECT_EQ(L"", ZNStringConvert::MultiByteToUnicodeString("abc", 0, CP_UTF8));
  EXPECT_EQ(L"", ZNStringConvert::MultiByteToUnicodeString("abc", 3, 12345));  // no such page
  // Here the sizing call fails, so no buffer is made; the empty text in the next check takes the
  // same way out.
  EXPECT_EQ("", ZNStringConvert::UnicodeStringToMultiByte(L"abc", 12345));
  EXPECT_EQ("", ZNStringConvert::UnicodeStringToMultiByte(L"", CP_UTF8));
  EXPECT_EQ(L"", ZNStringConvert::CharToZNString(nullptr));
  EXPECT_EQ(L"", ZNStringConvert::Utf8ToZNString(nullptr));
}

TEST_F(ZNStringConvertTest, EmbeddedNulEndsTheResult) {
  // The length of 5 takes in the NUL and the "cd" after it, so it is the building of the result
  // that stops at "ab", not the length given.
  EXPECT_EQ(L"ab", ZNStringConvert::MultiByteToUnicodeString("ab\0cd", 5, CP_UTF8));
  // The explicit 5 is needed to get the NUL into the string: built from the literal alone, it
  // would already end at "ab".
  EXPECT_EQ("ab", ZNStringConvert::UnicodeStringToMultiByte(std::wstring(L"ab\0cd", 5), CP_UTF8));
}

TEST_F(ZNStringConvertTest, Utf8Wrappers) {
  EXPECT_EQ(L"\x4F60\x597D", ZNStringConvert::Utf8ToZNString("\xE4\xBD\xA0\xE5\xA5\xBD"));

  // Starts with old text, so that a wrapper that fails to overwrite or clear its output is
  // noticed.
  std::wstring wide = L"stale";
  // Length counts bytes: three for the first character and one for 'x', so "yz" must not be read.
  EXPECT_TRUE(ZNStringConvert::ConvertUTF8ToUnicode("\xE4\xBD\xA0xyz", 4, wide));
  EXPECT_EQ(L"\x4F60x", wide);
  EXPECT_TRUE(ZNStringConvert::ConvertUTF8ToUnicode("abc", 0, wide));
  EXPECT_EQ(L"", wide);

  std::string narrow = "stale";
  // Length counts UTF-16 units here: two characters of three bytes each and an 'x' make 7 bytes.
  EXPECT_TRUE(ZNStringConvert::ConvertUnicodeToUTF8(L"\x4F60\x597Dxyz", 3, narrow));
  EXPECT_EQ("\xE4\xBD\xA0\xE5\xA5\xBDx", narrow);
  EXPECT_TRUE(ZNStringConvert::ConvertUnicodeToUTF8(L"", 0, narrow));
  EXPECT_EQ("", narrow);

  EXPECT_EQ(L"same", ZNStringConvert::ZNStringToZNStringW(L"same"));
  EXPECT_EQ(L"same", ZNStringConvert::ZNStringWToZNString(L"same"));
}

TEST_F(ZNStringConvertTest, AnsiFollowsTheSystemCodePage) {
  // Whatever the prefix's ANSI code page is, ASCII passes both ways.
  EXPECT_EQ(L"plain 123", ZNStringConvert::CharToZNString("plain 123"));
  // ASCII only, because the expected bytes of other characters would depend on the machine's code
  // page.
  EXPECT_EQ("plain 123", ZNStringConvert::ZNStringToZNStringA(L"plain 123"));
}

TEST_F(ZNStringConvertTest, DefaultCodePageReplacesAnsiAndOem) {
  const char gbk[] = "\xD6\xD0\xCE\xC4";  // U+4E2D U+6587
  ZNStringConvert::SetDefaultCodePage(936);
  EXPECT_EQ(936u, ZNStringConvert::s_defaultCodePage);
  // Both aliases must go to page 936, whatever the system's own ANSI and OEM pages are.
  EXPECT_EQ(L"\x4E2D\x6587", ZNStringConvert::MultiByteToUnicodeString(gbk, -1, CP_ACP));
  EXPECT_EQ(L"\x4E2D\x6587", ZNStringConvert::MultiByteToUnicodeString(gbk, -1, CP_OEMCP));
  EXPECT_EQ(L"\x4E2D\x6587", ZNStringConvert::CharToZNString(gbk));
  // The way back goes through the override as well, so the original bytes return.
  EXPECT_EQ(gbk, ZNStringConvert::ZNStringToZNStringA(L"\x4E2D\x6587"));
  // Other code pages are not affected.
  EXPECT_EQ(L"\x00D6\x00D0\x00CE\x00C4", ZNStringConvert::MultiByteToUnicodeString(gbk, -1, 1252));
}

TEST_F(ZNStringConvertTest, ByteOrderMarks) {
  struct Case {
    const char* bytes;
    // Given apart from the bytes because several marks contain zeros, where strlen would stop
    // short.
    unsigned length;
    bool found;
    // An int, since the rows without a mark hold 0, which is no enumerator.
    int type;
    unsigned markLength;
  } cases[] = {
      {"\xFF\xFE\x41\x00", 4, true, ZnLib::EncodingUtf16LE, 2},
      {"\xFF\xFE\x00\x00", 4, true, ZnLib::EncodingUtf32LE, 4},
      {"\xFF\xFE\x00", 3, true, ZnLib::EncodingUtf16LE, 2},
      {"\xFF\xFE", 2, true, ZnLib::EncodingUtf16LE, 2},
      {"\xFE\xFF\x00\x41", 4, true, ZnLib::EncodingUtf16BE, 2},
      {"\xEF\xBB\xBF", 3, true, ZnLib::EncodingUtf8, 3},
      {"\xEF\xBB", 2, false, 0, 0},
      {"\xEF\xBB\xBE", 3, false, 0, 0},
      {"\x00\x00", 2, false, 0, 0},
      {"\x00\x00\xFE\xFF", 4, true, ZnLib::EncodingUtf32BE, 4},
      {"\x00\x00\xFE", 3, false, 0, 0},
      {"\xFF", 1, false, 0, 0},
      {"abc", 3, false, 0, 0},
  };
  for (const Case& c : cases) {
    // EncodingGbk and 99 are values that no row expects, so finding them afterwards proves that a
    // failed detection left both outputs alone.
    ZNEncodingType type = ZnLib::EncodingGbk;
    unsigned mark = 99;
    EXPECT_EQ(c.found, ZNStringConvert::GetEncodingType(c.bytes, c.length, type, &mark))
        << testing::PrintToString(std::string(c.bytes, c.length));
    EXPECT_EQ(c.found ? c.type : ZnLib::EncodingGbk, static_cast<int>(type));
    EXPECT_EQ(c.found ? c.markLength : 99u, mark);
  }
  ZNEncodingType type = ZnLib::EncodingGbk;
  // The mark's length is optional: a null pointer for it still gives the type.
  EXPECT_TRUE(ZNStringConvert::GetEncodingType("\xEF\xBB\xBF", 3, type, nullptr));
  EXPECT_EQ(ZnLib::EncodingUtf8, type);
  // Null bytes are refused even with a length that claims four of them.
  EXPECT_FALSE(ZNStringConvert::GetEncodingType(nullptr, 4, type, nullptr));
}

TEST_F(ZNStringConvertTest, EncodingNames) {
  struct Case {
    // 0 and 19 lie just outside the enumerators 1 to 18 and must give an empty name. Both fit in
    // the five bits the enum needs (0 to 31), so the cast below is well defined.
    int type;
    const char* name;
  } cases[] = {
      {0, ""},
      {1, "ANSI/OEM - Simplified Chinese (PRC, Singapore)"},
      {2, "ANSI/OEM - Simplified Chinese (PRC, Singapore)"},
      {3, "Windows XP: GB18030 Simplified Chinese (4 Byte)"},
      {4, "ANSI/OEM - Traditional Chinese"},
      {5, "UTF-7"},
      {6, "UTF-8"},
      {7, "UCS-2-LE"},
      {8, "UCS-2-BE"},
      {9, "UCS-2-LE"},
      {10, "UTF-32-LE"},
      {11, "UTF-32-BE"},
      {12, "UTF-32-LE"},
      {13, "UCS-2-LE"},
      {14, "UCS-2-BE"},
      {15, "UCS-2-LE"},
      {16, "UTF-32-LE"},
      {17, "UTF-32-BE"},
      {18, "UTF-32-LE"},
      {19, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.name, ZNStringConvert::GetEncodingString(static_cast<ZNEncodingType>(c.type)))
        << c.type;
  }
  EXPECT_TRUE(ZNStringConvert::IsLittleEndian());
}

}  // namespace
