/*
 * Checks the line splitting, decoding and format handling of the text version finder against small
 * files in a temporary folder. The format test runs many formats over one fixed line, so each
 * result depends on the format alone.
 */
#include "common/foundation/zn_version_finder_txt.h"

#include <string>

#include <gtest/gtest.h>
#include "testing/scoped_temp_dir.h"

namespace ZnLib {
namespace {

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

TEST(ZNVersionFinderTxtTest, LinesEndAtCarriageReturns) {
  qvtest::ScopedTempDir dir;
  ASSERT_TRUE(qvtest::WriteFileBytes(dir.Join(L"crlf.txt"), "a\r\nb\r\nc\r\n"));
  ASSERT_TRUE(qvtest::WriteFileBytes(dir.Join(L"lf.txt"), "a\nb\nc\n"));
  ASSERT_TRUE(qvtest::WriteFileBytes(dir.Join(L"cr.txt"), "a\r\rc"));
  struct Case {
    const wchar_t* file;
    unsigned line;
    const wchar_t* expected;
  };
  const Case cases[] = {
      {L"crlf.txt", 0, L"a"}, {L"crlf.txt", 1, L"b"},       {L"crlf.txt", 2, L"c"},
      {L"crlf.txt", 3, L""},  {L"lf.txt", 0, L"a\nb\nc\n"}, {L"lf.txt", 1, L""},
      {L"cr.txt", 1, L""},    {L"cr.txt", 2, L"c"},         {L"missing.txt", 0, L""},
  };
  for (const Case& c : cases) {
    ZNVersionFinderTxt finder(c.file, c.line, 0, L"");
    EXPECT_EQ(c.expected, finder.GetVersion(dir.Path())) << Narrow(c.file) << " " << c.line;
  }
  EXPECT_EQ(L"Text", ZNVersionFinderTxt(L"crlf.txt", 0, 0, L"").GetType());
  // The file exists and its path is absolute, so only the empty base folder can cause the empty
  // result.
  EXPECT_EQ(L"", ZNVersionFinderTxt(dir.Join(L"crlf.txt"), 0, 0, L"").GetVersion(L""));
}

TEST(ZNVersionFinderTxtTest, ReadsUtf16FilesWithByteOrderMark) {
  qvtest::ScopedTempDir dir;
  // Seven UTF-16 units of two bytes each: the mark, x, CR, LF, 5, "." and 1. The literal is broken
  // up before the digits because "\0" followed by 5 or 1 would be read as one octal escape, and
  // the length is given because the string would otherwise end at the first zero byte.
  const std::string utf16(
      "\xFF\xFE"
      "x\0\r\0\n\0"
      "5\0.\0"
      "1\0",
      14);
  ASSERT_TRUE(qvtest::WriteFileBytes(dir.Join(L"u.txt"), utf16));
  EXPECT_EQ(L"5.1", ZNVersionFinderTxt(L"u.txt", 1, 0, L"").GetVersion(dir.Path()));
}

TEST(ZNVersionFinderTxtTest, FormatPicksAPieceOfTheLine) {
  qvtest::ScopedTempDir dir;
  ASSERT_TRUE(qvtest::WriteFileBytes(dir.Join(L"v.txt"), "Version=2.5.1\r\nshort\r\n"));
  struct Case {
    const wchar_t* format;
    const wchar_t* expected;
  };
  const Case cases[] = {
      {L"{\"type\":\"offset\",\"begin\":8,\"count\":0}", L"2.5.1"},
      {L"{\"type\":\"offset\",\"begin\":8,\"count\":3}", L"2.5"},
      {L"{\"type\":\"offset\",\"begin\":8,\"count\":99}", L"2.5.1"},
      {L"{\"type\":\"offset\",\"begin\":\"8\",\"count\":\"1\"}", L"2"},  // numbers as texts
      {L"{\"type\":\"offset\"}", L"Version=2.5.1"},
      {L"{\"type\":\"offset\",\"begin\":13}", L""},  // at the end of the line
      {L"{\"type\":\"offset\",\"begin\":20}", L""},
      {L"{\"type\":\"offset\",\"begin\":-2}", L""},
      {L"{\"type\":\"offset\",\"begin\":0,\"count\":-1}", L""},
      {L"{\"type\":\"offset\",\"begin\":18446744073709551615}", L""},
      {L"{\"type\":\"offset\",\"begin\":8,\"count\":18446744073709551615}", L"2.5.1"},
      {L"{\"type\":\"offset\",\"begin\":[1]}", L""},
      {L"{\"type\":\"split\",\"char\":\"=\",\"index\":1}", L"2.5.1"},
      {L"{\"type\":\"split\",\"char\":\"=\"}", L"Version"},
      {L"{\"type\":\"split\",\"char\":\".x\",\"index\":2}", L"1"},  // first character only
      {L"{\"type\":\"split\",\"char\":\".\",\"index\":3}", L""},
      {L"{\"type\":\"split\",\"char\":\".\",\"index\":-1}", L""},
      {L"{\"type\":\"split\",\"index\":3}", L"Version=2.5.1"},  // no char: the whole line
      {L"{\\\"type\\\":\\\"split\\\",\\\"char\\\":\\\"=\\\",\\\"index\\\":1}", L"2.5.1"},
      {L"{\"type\":\"other\"}", L""},
      {L"{\"type\":1}", L""},
      {L"{}", L""},
      {L"[1,2]", L""},
      {L"{\"type\":", L""},  // does not parse
      {L"not json", L""},
  };
  for (const Case& c : cases) {
    ZNVersionFinderTxt finder(L"v.txt", 0, 0, c.format);
    EXPECT_EQ(c.expected, finder.GetVersion(dir.Path())) << Narrow(c.format);
  }
}

}  // namespace
}  // namespace ZnLib
