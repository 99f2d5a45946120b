/*
 * Checks ZNStringUtils with googletest, mostly by running tables of inputs and expected results
 * through one function or a group of related ones. Most expectations in those loops print the
 * input, so a failing row can be found by its text. Functions that edit a text in place work on a
 * copy made for each row, so no row sees the result of another. The only state kept outside a test
 * is the count of invalid-parameter calls, which one test resets and reads around its own
 * installed handler. The tests do not depend on the order in which they run.
 */
#include "common/foundation/zn_string_utils.h"

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

using ZnLib::ZNStringUtils;

const std::wstring::size_type kNpos = std::wstring::npos;

// FormatToBuffer takes a va_list, so this turns an ordinary argument list into one. The result is
// held in a local because va_end has to run before the function returns.
int FormatOnce(wchar_t* buffer, int size, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = ZNStringUtils::FormatToBuffer(buffer, size, format, args);
  va_end(args);
  return result;
}

TEST(ZNStringUtilsFormat, FollowsTheWindowsWideDialect) {
  std::wstring out;
  // Standard C reads %s in a wide format as narrow text; the wide argument for %s and the narrow
  // one for %S pin the Windows meaning. The smallest 64-bit value is written as a subtraction
  // because 9223372036854775808 does not fit a long long literal.
  ZNStringUtils::Format(out, L"%s|%S|%d|%u|%x|%I64d|%c|%%", L"wide", "narrow", -42, 42u, 255,
                        -9223372036854775807LL - 1, L'Z');
  EXPECT_EQ(L"wide|narrow|-42|42|ff|-9223372036854775808|Z|%", out);

  // Reusing the filled string shows that a result replaces the old text and is not appended to it.
  ZNStringUtils::Format(out, L"plain text");
  EXPECT_EQ(L"plain text", out);
}

TEST(ZNStringUtilsFormat, NullOrEmptyFormatLeavesTheTextAlone) {
  // Starting from a non-empty text tells "left alone" apart from "emptied".
  std::wstring out = L"kept";
  ZNStringUtils::Format(out, nullptr);
  EXPECT_EQ(L"kept", out);
  ZNStringUtils::Format(out, L"");
  EXPECT_EQ(L"kept", out);
}

// The runtime takes a plain function pointer with no context argument, so the count has to live
// outside the test.
int g_invalid_parameter_calls = 0;

// Returning normally lets the runtime function that reported the bad parameter carry on and fail
// with an error, so the test lives on to read the count.
void CountInvalidParameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned, uintptr_t) {
  ++g_invalid_parameter_calls;
}

// A program's invalid-parameter handler may end the process (the teacher
// client's does): a bad format must come back empty without reaching it.
TEST(ZNStringUtilsFormat, InvalidFormatEmptiesTheTextWithoutTheHandler) {
  // The handler is process-wide, so the previous one is kept and put back at the end. The checks
  // in between are EXPECT ones for that reason: an ASSERT would return early and leave the
  // counting handler installed for later tests.
  const _invalid_parameter_handler previous = _set_invalid_parameter_handler(&CountInvalidParameter);
  g_invalid_parameter_calls = 0;
  int n = 0;
  // In "%-08.3q" the unknown conversion sits behind flags, a width and a precision, and "%I64" has
  // a size with no conversion after it. Looking only at the character after the percent sign would
  // not reject these two.
  for (const wchar_t* format : {L"%y", L"a %n b", L"tail %", L"%-08.3q", L"%I64"}) {
    std::wstring out = L"old";
    ZNStringUtils::Format(out, format, 1, &n);
    EXPECT_EQ(L"", out) << format;
  }
  // Valid forms with flags, widths, precisions and sizes still format.
  std::wstring out;
  // "%*d" consumes two arguments, width 3 and value 4, giving two blanks and a 4; miscounting them
  // would shift every later argument. 2.75 is exact in binary, and both common ways of rounding a
  // tie give 2.8, which "%05.1f" pads to 002.8.
  ZNStringUtils::Format(out, L"%-5d|%05.1f|%*d|%lld|%hs|%ls|%I32u|%#x|%+i", 7, 2.75, 3, 4, -1LL,
                        "n", L"w", 5u, 255, 6);
  EXPECT_EQ(L"7    |002.8|  4|-1|n|w|5|0xff|+6", out);
  _set_invalid_parameter_handler(previous);
  EXPECT_EQ(0, g_invalid_parameter_calls);
}

TEST(ZNStringUtilsFormat, GrowsUntilTheResultFits) {
  // Around the first 1024-character buffer and past the third attempt.
  for (size_t length : {1023u, 1024u, 2047u, 2048u, 3000u, 70000u}) {
    const std::wstring long_text(length, L'x');
    std::wstring out;
    ZNStringUtils::Format(out, L"<%s>", long_text.c_str());
    // The brackets add two characters, so length 1023 needs 1025 and the NUL. This check is fatal
    // because front and back on an empty string are undefined.
    ASSERT_EQ(length + 2, out.size()) << length;
    EXPECT_EQ(L'<', out.front());
    EXPECT_EQ(L'>', out.back());
  }
}

TEST(ZNStringUtilsFormat, OneAttemptReportsFitTooSmallAndInvalid) {
  wchar_t buffer[8];
  EXPECT_EQ(0, FormatOnce(buffer, 8, L"%s", L"1234567"));  // 7 characters and the NUL
  EXPECT_STREQ(L"1234567", buffer);
  // Eight characters and the NUL need nine places, one more than the buffer has.
  EXPECT_EQ(1, FormatOnce(buffer, 8, L"%s", L"12345678"));
  // An invalid format answers -1 and not 1, so a caller that grows its buffer on 1 can tell that
  // more room will not help.
  EXPECT_EQ(-1, FormatOnce(buffer, 8, L"%y", 1));
}

TEST(ZNStringUtilsCompare, OrdinalAndCaseInsensitive) {
  struct Case {
    const wchar_t* a;
    const wchar_t* b;
    int ordinal;
    int noCaseSign;
  } cases[] = {
      {L"abc", L"abc", 0, 0},  {L"abc", L"ABC", 1, 0},  {L"abc", L"abd", -1, -1},
      {L"abc", L"ab", 1, 1},   {L"ab", L"abc", -1, -1}, {L"", L"", 0, 0},
      {L"B", L"a", -1, 1},     {L"", L"a", -1, -1},
  };
  // "B" against "a" shows that the two orders can disagree: 66 is below 97 as it stands, but after
  // upper-casing 66 is above 65.
  for (const Case& c : cases) {
    EXPECT_EQ(c.ordinal, ZNStringUtils::Compare(c.a, c.b)) << c.a << L" " << c.b;
    const int noCase = ZNStringUtils::CompareNoCase(std::wstring(c.a), std::wstring(c.b));
    // CompareNoCase returns a difference, not just -1, 0 or 1, so it is reduced to its sign first:
    // "abc" against "ab" gives 67, which becomes 1.
    EXPECT_EQ(c.noCaseSign, (noCase > 0) - (noCase < 0)) << c.a << L" " << c.b;
  }
}

TEST(ZNStringUtilsCompare, NoCaseGivesTheDifferenceOfUpperCasedUnits) {
  EXPECT_EQ(L'C' - L'D', ZNStringUtils::CompareNoCase(L"abc", L"abd", 3));
  // The end of the shorter text counts as NUL, so the result is 67 minus 0.
  EXPECT_EQ(L'C', ZNStringUtils::CompareNoCase(std::wstring(L"abc"), std::wstring(L"ab")));
  // Unsigned 16-bit values: a high code unit is larger, not negative.
  EXPECT_EQ(0xFFFF - L'A', ZNStringUtils::CompareNoCase(L"\xFFFF", L"a", 1));
  // The count limits the comparison; a shared NUL ends it.
  EXPECT_EQ(0, ZNStringUtils::CompareNoCase(L"abX", L"ABY", 2));
  // The count of 100 runs far past both literals; only stopping at the shared NUL at index 2 keeps
  // the reads inside them.
  EXPECT_EQ(0, ZNStringUtils::CompareNoCase(L"ab", L"AB", 100));
}

TEST(ZNStringUtilsCompare, PrefixAndSuffixTests) {
  struct Case {
    const wchar_t* text;
    const wchar_t* part;
    bool begins;
    bool ends;
    bool beginsNoCase;
    bool endsNoCase;
  } cases[] = {
      {L"Hello.TXT", L"Hello", true, false, true, false},
      {L"Hello.TXT", L"hello", false, false, true, false},
      {L"Hello.TXT", L".txt", false, false, false, true},
      {L"Hello.TXT", L".TXT", false, true, false, true},
      {L"Hello.TXT", L"", true, true, true, true},
      {L"ab", L"abc", false, false, false, false},
      {L"", L"", true, true, true, true},
  };
  // In the "ab" and "abc" row the part is longer than the text. A suffix test has to compare the
  // lengths first, since 2 minus 3 wraps around in the unsigned size type. An empty part is both a
  // prefix and a suffix of any text here, even of an empty one.
  for (const Case& c : cases) {
    EXPECT_EQ(c.begins, ZNStringUtils::BeginWith(c.text, c.part)) << c.text << L"/" << c.part;
    EXPECT_EQ(c.ends, ZNStringUtils::EndWith(c.text, c.part)) << c.text << L"/" << c.part;
    EXPECT_EQ(c.beginsNoCase, ZNStringUtils::BeginWithNoCase(c.text, c.part)) << c.text;
    EXPECT_EQ(c.endsNoCase, ZNStringUtils::EndWithNoCase(c.text, c.part)) << c.text;
  }
}

TEST(ZNStringUtilsSearch, FindNoCase) {
  const std::wstring header = L"Content-Disposition: attachment; FILENAME=\"a.zip\"";
  EXPECT_EQ(33u, ZNStringUtils::FindNoCase(header, L"filename="));
  EXPECT_EQ(0u, ZNStringUtils::FindNoCase(L"abcABC", L"ABC"));
  // Starting at 1 skips the match at 0. The position returned counts from the beginning of the
  // text, not from the start argument.
  EXPECT_EQ(3u, ZNStringUtils::FindNoCase(L"abcABC", L"abc", 1));
  EXPECT_EQ(kNpos, ZNStringUtils::FindNoCase(L"abcABC", L"abd"));
  // A start beyond the end means "not found", not an out-of-range exception.
  EXPECT_EQ(kNpos, ZNStringUtils::FindNoCase(L"abc", L"a", 10));
}

TEST(ZNStringUtilsSearch, WildcardCompare) {
  struct Case {
    const wchar_t* pattern;
    const wchar_t* text;
    bool ignoreCase;
    bool matches;
  } cases[] = {
      {L"*.txt", L"notes.txt", false, true},
      {L"*.txt", L"notes.txt.bak", false, false},
      {L"a?c", L"abc", false, true},
      {L"a?c", L"ac", false, false},
      {L"A*", L"abc", false, false},
      {L"A*", L"abc", true, true},
      {L"*", L"", false, true},
      {L"", L"", false, true},
      {L"", L"a", false, false},
      {L"a", L"", false, false},
      {L"**b", L"ab", false, true},
      {L"*a*b*c", L"xaxxbyyc", false, true},
      {L"*ab", L"aab", false, true},
      {L"*ab", L"abb", false, false},
      {L"?", L"", false, false},
      {L"a*", L"a", false, true},
      {L"*.TXT", L"x.txt", true, true},
  };
  // "*ab" on "aab" needs backtracking: with an empty run for the star, the first "a" matches but
  // "b" meets the second "a", so the star must take one more unit and try again. "*.txt" fails on
  // "notes.txt.bak" because text is left over after the pattern ends.
  for (const Case& c : cases) {
    EXPECT_EQ(c.matches, ZNStringUtils::WildcardCompare(c.pattern, c.text, c.ignoreCase))
        << c.pattern << L" ~ " << c.text;
  }
  EXPECT_FALSE(ZNStringUtils::WildcardCompare(nullptr, L"a", true));
  // A null text differs from an empty one: "*" matches the empty text in the table above but not
  // null.
  EXPECT_FALSE(ZNStringUtils::WildcardCompare(L"*", nullptr, true));
}

TEST(ZNStringUtilsSearch, CharacterHelpersAcceptNull) {
  const wchar_t* text = L"a.b.c";
  EXPECT_EQ(text + 1, ZNStringUtils::StringChr(text, L'.'));
  EXPECT_EQ(nullptr, ZNStringUtils::StringChr(text, L'x'));
  EXPECT_EQ(nullptr, ZNStringUtils::StringChr(nullptr, L'.'));
  EXPECT_EQ(2u, ZNStringUtils::StringChrNum(text, L'.'));
  // The terminator is not counted as part of the text, even when NUL is the character asked for.
  EXPECT_EQ(0u, ZNStringUtils::StringChrNum(text, L'\0'));
  EXPECT_EQ(0u, ZNStringUtils::StringChrNum(nullptr, L'.'));
  EXPECT_EQ(5u, ZNStringUtils::StringLen(text));
  EXPECT_EQ(0u, ZNStringUtils::StringLen(nullptr));

  // With the buffer full of "z", the comparison with "abc" holds only if the copy writes its own
  // NUL at index 3.
  wchar_t dest[8] = L"zzzzzzz";
  EXPECT_EQ(dest, ZNStringUtils::StringCopy(dest, L"abc"));
  EXPECT_STREQ(L"abc", dest);
  EXPECT_EQ(nullptr, ZNStringUtils::StringCopy(dest, nullptr));
  EXPECT_EQ(nullptr, ZNStringUtils::StringCopy(nullptr, L"abc"));
  // The refused copy from a null source has left the earlier text in place.
  EXPECT_STREQ(L"abc", dest);
}

TEST(ZNStringUtilsEdit, CaseMapping) {
  std::wstring text = L"MiXed 123";
  ZNStringUtils::MakeLower(text);
  EXPECT_EQ(L"mixed 123", text);
  ZNStringUtils::MakeUpper(text);
  EXPECT_EQ(L"MIXED 123", text);
  EXPECT_EQ(L'a', ZNStringUtils::CharToLower(L'A'));
  EXPECT_EQ(L'A', ZNStringUtils::CharToUpper(L'a'));
}

TEST(ZNStringUtilsEdit, Trimming) {
  struct Case {
    const wchar_t* text;
    const wchar_t* set;
    const wchar_t* left;
    const wchar_t* right;
    const wchar_t* both;
  } cases[] = {
      {L"\t a b \n", L" \r\t\n", L"a b \n", L"\t a b", L"a b"},
      {L" \r\t\n", L" \r\t\n", L"", L"", L""},
      {L"", L" ", L"", L"", L""},
      {L"{\"a\":1}", L"{}", L"\"a\":1}", L"{\"a\":1", L"\"a\":1"},
      {L"  x  ", L"", L"  x  ", L"  x  ", L"  x  "},
      {L"  x  ", nullptr, L"  x  ", L"  x  ", L"  x  "},
  };
  // The set lists single units, not a substring: "{}" strips an opening or a closing brace from
  // either end. An empty set trims nothing, just like a null one.
  for (const Case& c : cases) {
    std::wstring left = c.text, right = c.text, both = c.text;
    ZNStringUtils::TrimLeft(left, c.set);
    ZNStringUtils::TrimRight(right, c.set);
    ZNStringUtils::Trim(both, c.set);
    EXPECT_EQ(c.left, left) << c.text;
    EXPECT_EQ(c.right, right) << c.text;
    EXPECT_EQ(c.both, both) << c.text;
  }
}

TEST(ZNStringUtilsEdit, TrimDupCharAndRemoveQuote) {
  struct DupCase {
    const wchar_t* text;
    wchar_t ch;
    const wchar_t* result;
  } dups[] = {
      {L"a   b  c", L' ', L"a b c"},
      {L"abc", L' ', L"abc"},
      {L"\\\\server\\\\share", L'\\', L"\\server\\share"},
      {L"  ", L' ', L" "},
      {L"", L' ', L""},
  };
  // Runs at the start collapse as well, so the two backslashes that open a network path become
  // one.
  for (const DupCase& c : dups) {
    std::wstring text = c.text;
    ZNStringUtils::TrimDupChar(text, c.ch);
    EXPECT_EQ(c.result, text) << c.text;
  }

  struct QuoteCase {
    const wchar_t* text;
    const wchar_t* result;
  } quotes[] = {
      {L"\"a b\"", L"a b"}, {L"\"\"", L""},      {L"\"", L""},
      {L"\"a", L"\"a"},     {L"a\"", L"a\""},    {L"\"\"x\"\"", L"\"x\""},
      {L"", L""},
  };
  // Only the outermost pair goes, so a doubly quoted x keeps one pair. A text that is a single
  // quote serves as both ends and becomes empty, while a quote on one side only stays.
  for (const QuoteCase& c : quotes) {
    std::wstring text = c.text;
    ZNStringUtils::RemoveQuote(text);
    EXPECT_EQ(c.result, text) << c.text;
  }
}

TEST(ZNStringUtilsEdit, ReplaceNeverSearchesInsertedText) {
  struct Case {
    const wchar_t* text;
    const wchar_t* what;
    const wchar_t* with;
    const wchar_t* result;
    const wchar_t* resultNoCase;
  } cases[] = {
      {L"aaa", L"a", L"aa", L"aaaaaa", L"aaaaaa"},
      {L"abcABC", L"abc", L"x", L"xABC", L"xx"},
      {L"abab", L"ab", L"", L"", L""},
      {L"abc", L"", L"x", L"abc", L"abc"},
      {L"a.b.c", L".", L"\\", L"a\\b\\c", L"a\\b\\c"},
      {L"", L"a", L"b", L"", L""},
  };
  // Replacing "a" with "aa" in "aaa" gives six letters; a search that went back over inserted text
  // would never finish. An empty search text changes nothing.
  for (const Case& c : cases) {
    std::wstring text = c.text, noCase = c.text;
    ZNStringUtils::Replace(text, c.what, c.with);
    ZNStringUtils::ReplaceNoCase(noCase, c.what, c.with);
    EXPECT_EQ(c.result, text) << c.text;
    EXPECT_EQ(c.resultNoCase, noCase) << c.text;
  }
  std::wstring text = L"abc";
  // A null replacement is not a deletion: it leaves the text as it was, whereas the empty
  // replacement in the "abab" row removes every match.
  ZNStringUtils::Replace(text, nullptr, L"x");
  ZNStringUtils::Replace(text, L"a", nullptr);
  EXPECT_EQ(L"abc", text);

  std::wstring path = L"c:/a/b";
  ZNStringUtils::Replace(path, L'/', L'\\');
  EXPECT_EQ(L"c:\\a\\b", path);
}

TEST(ZNStringUtilsSubstr, LeftRightMid) {
  const std::wstring hello = L"hello";
  EXPECT_EQ(L"he", ZNStringUtils::Left(hello, 2));
  EXPECT_EQ(L"hello", ZNStringUtils::Left(hello, 9));
  EXPECT_EQ(L"", ZNStringUtils::Left(hello, -1));
  EXPECT_EQ(L"lo", ZNStringUtils::Right(hello, 2));
  EXPECT_EQ(L"hello", ZNStringUtils::Right(hello, 5));
  EXPECT_EQ(L"hello", ZNStringUtils::Right(hello, 9));
  EXPECT_EQ(L"", ZNStringUtils::Right(hello, -1));

  struct MidCase {
    int start;
    std::wstring::size_type count;
    const wchar_t* result;
  } mids[] = {
      {1, 3, L"ell"},    {3, 10, L"lo"},  {5, 1, L""},        {-1, 2, L""},
      {0, 0, L""},       {2, kNpos, L"llo"}, {4, kNpos - 2, L"o"}, {INT_MAX, 1, L""},
  };
  // With start 4 and count npos - 2, adding the two wraps around to 1, an end before the start.
  // The count therefore has to be compared with what is left, here 5 - 4 = 1, which yields "o". A
  // negative start gives an empty text and is not moved up to 0.
  for (const MidCase& c : mids) {
    EXPECT_EQ(c.result, ZNStringUtils::Mid(hello, c.start, c.count)) << c.start << " " << c.count;
  }
  EXPECT_EQ(L"llo", ZNStringUtils::Mid(hello, 2));
}

TEST(ZNStringUtilsSubstr, GetLineCutsTheTextBehindTheSeparator) {
  struct Case {
    const wchar_t* text;
    const wchar_t* separator;
    const wchar_t* line;
    const wchar_t* rest;
  } cases[] = {
      {L"k:v", L":", L"k", L"v"},
      {L"kv", L":", L"kv", L""},
      {L"a\r\nb\r\nc", L"\r\n", L"a", L"b\r\nc"},
      {L":v", L":", L"", L"v"},
      {L"", L":", L"", L""},
      {L"abc", L"", L"", L"abc"},
  };
  // Repeated calls walk through the lines: "a" leaves "b\r\nc", the next call would give "b", and
  // the last takes "c" and leaves nothing. An empty separator is found at position 0 and cuts
  // nothing off, so a loop that waits for the text to become empty must not pass one.
  for (const Case& c : cases) {
    std::wstring text = c.text;
    EXPECT_EQ(c.line, ZNStringUtils::GetLine(text, c.separator)) << c.text;
    EXPECT_EQ(c.rest, text) << c.text;
  }
}

TEST(ZNStringUtilsSubstr, GetSubStrBetweenMarkers) {
  struct Case {
    const wchar_t* text;
    const wchar_t* begin;
    const wchar_t* end;
    const wchar_t* result;
  } cases[] = {
      {L"a<img>x.png</img>b", L"<img>", L"</img>", L"x.png"},
      {L"a<img>x.png", L"<img>", L"</img>", L""},
      {L"ax.png</img>", L"<img>", L"</img>", L""},
      {L"a<img>x.png</img>b", L"", L"</img>", L"a<img>x.png"},
      {L"a<img>x.png</img>b", L"<img>", L"", L"x.png</img>b"},
      {L"say \"hi\" now", L"\"", L"\"", L"hi"},
      {L"", L"", L"", L""},
  };
  // With the same quote as both markers, the end is searched for only behind the begin: the first
  // quote is at 4, the search goes on from 5 and finds the second at 7, leaving "hi".
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, ZNStringUtils::GetSubStr(c.text, c.begin, c.end)) << c.text;
  }
}

TEST(ZNStringUtilsNumbers, ToText) {
  EXPECT_EQ(L"0", ZNStringUtils::ConvertInt32ToString(0));
  EXPECT_EQ(L"-42", ZNStringUtils::ConvertInt32ToString(-42));
  // The magnitude 2147483648 does not fit an int, so a conversion that negated the signed value
  // first would overflow.
  EXPECT_EQ(L"-2147483648", ZNStringUtils::ConvertInt32ToString(INT_MIN));
  EXPECT_EQ(L"-9223372036854775808",
            ZNStringUtils::ConvertInt64ToString(-9223372036854775807LL - 1));
  EXPECT_EQ(L"9223372036854775807", ZNStringUtils::ConvertInt64ToString(9223372036854775807LL));
  EXPECT_EQ(L"4294967295", ZNStringUtils::ConvertUInt32ToString(4294967295u));
  EXPECT_EQ(L"18446744073709551615",
            ZNStringUtils::ConvertUInt64ToString(18446744073709551615ULL));

  // Both extremes take 20 characters, a sign and 19 digits or 20 digits, and the NUL makes 21.
  wchar_t buffer[21];
  ZNStringUtils::ConvertInt64ToString(-9223372036854775807LL - 1, buffer);
  EXPECT_STREQ(L"-9223372036854775808", buffer);
  ZNStringUtils::ConvertUInt64ToString(18446744073709551615ULL, buffer);
  EXPECT_STREQ(L"18446744073709551615", buffer);

  EXPECT_EQ(L"0000002A", ZNStringUtils::ConvertUInt32ToHex(42));
  EXPECT_EQ(L"00000000", ZNStringUtils::ConvertUInt32ToHex(0));
  EXPECT_EQ(L"FFFFFFFF", ZNStringUtils::ConvertUInt32ToHex(0xFFFFFFFFu));

  // One byte has its zero in the high half and the other in the low half, so a dropped leading
  // zero or swapped halves would show.
  const unsigned char bytes[] = {0x0F, 0xA0};
  EXPECT_EQ("0FA0", ZNStringUtils::ConvertBinaryToHex(bytes, 2, false));
  EXPECT_EQ("0fa0", ZNStringUtils::ConvertBinaryToHex(bytes, 2, true));
  EXPECT_EQ("", ZNStringUtils::ConvertBinaryToHex(bytes, 0, false));
}

TEST(ZNStringUtilsNumbers, FromText) {
  struct Case {
    const wchar_t* text;
    long long int64;
    int int32;
    unsigned uint32;
    unsigned long long uint64;
    unsigned endOffset;  // of the signed readings
  } cases[] = {
      {L"-12ab", -12, -12, 0, 0, 3},
      {L"+5", 0, 0, 0, 0, 0},
      {L"42", 42, 42, 42, 42, 2},
      {L" 7", 0, 0, 0, 0, 0},
      {L"", 0, 0, 0, 0, 0},
      {L"-", 0, 0, 0, 0, 1},
      {L"4294967297", 4294967297LL, 1, 1, 4294967297ULL, 10},
      {L"18446744073709551617", 1, 1, 1, 1, 20},  // wraps modulo 2^64
      {L"0x10", 0, 0, 0, 0, 1},
  };
  // 4294967297 is 2^32 + 1, so the 32-bit readings keep 1, and the 20-digit row is 2^64 + 1, which
  // wraps to 1. A lone "-" is consumed although no digit follows, hence value 0 with offset 1. The
  // unsigned readings accept no sign, so "-12ab" gives them 0.
  for (const Case& c : cases) {
    const wchar_t* end = nullptr;
    EXPECT_EQ(c.int64, ZNStringUtils::ConvertStringToInt64(c.text, &end)) << c.text;
    EXPECT_EQ(c.endOffset, static_cast<unsigned>(end - c.text)) << c.text;
    EXPECT_EQ(c.int32, ZNStringUtils::ConvertStringToInt32(c.text, &end)) << c.text;
    EXPECT_EQ(c.endOffset, static_cast<unsigned>(end - c.text)) << c.text;
    EXPECT_EQ(c.uint32, ZNStringUtils::ConvertStringToUInt32(c.text)) << c.text;
    EXPECT_EQ(c.uint64, ZNStringUtils::ConvertStringToUInt64(c.text)) << c.text;
  }
  const char* narrow = "123x";
  const char* end = nullptr;
  EXPECT_EQ(123u, ZNStringUtils::ConvertStringToUInt64(narrow, &end));
  EXPECT_EQ(narrow + 3, end);
}

TEST(ZNStringUtilsNumbers, HexToUInt32) {
  struct Case {
    const wchar_t* text;
    unsigned value;
  } cases[] = {
      {L"0x1aF", 431},       {L"FFFFFFFF", 4294967295u}, {L"123456789", 305419896},
      {L"xyz", 0},           {L"0X10", 16},              {L"", 0},
      {L"0x", 0},            {L"12g4", 0x12},            {L"0x0000000012", 0},
  };
  // "123456789" stops after eight digits and gives 0x12345678. Leading zeros use up the eight as
  // well, so "0x0000000012" never reaches its 12 and gives 0. "12g4" keeps what was read before
  // the "g".
  for (const Case& c : cases) {
    EXPECT_EQ(c.value, ZNStringUtils::ConvertHexToUInt32(c.text)) << c.text;
  }
}

}  // namespace
