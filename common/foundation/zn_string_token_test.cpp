/*
 * Pins down the exact results of the ZNStringToken splitters and parsers, odd input included. Most
 * tests walk a table of input and expected output, giving each row a fresh container, so rows do
 * not depend on each other. Other checks start from a container or value that already holds
 * something, to show whether a call appends, clears or leaves it alone. The expectations are
 * non-fatal, so one failing row does not hide the rows after it.
 */
#include "common/foundation/zn_string_token.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using ZnLib::ZNStringToken;
using Pieces = std::vector<std::wstring>;
using Values = std::map<std::wstring, std::wstring>;

// Empty pieces survive at the front and in the middle but not at the end: ',' alone gives one
// empty piece, the one before the comma, and empty text gives none.
TEST(ZNStringTokenSplit, StringToArrayKeepsInnerEmptyPieces) {
  struct Case {
    const wchar_t* text;
    Pieces pieces;
  } cases[] = {
      {L"a,,b", {L"a", L"", L"b"}},
      {L"a,b,", {L"a", L"b"}},
      {L",a", {L"", L"a"}},
      {L",", {L""}},
      {L"", {}},
      {L"abc", {L"abc"}},
  };
  for (const Case& c : cases) {
    Pieces pieces;
    ZNStringToken::StringToArray(c.text, L',', pieces);
    EXPECT_EQ(c.pieces, pieces) << c.text;
  }
  // The earlier entry must stay in front, since StringToArray adds to the vector it is given.
  Pieces appended = {L"old"};
  ZNStringToken::StringToArray(L"x", L',', appended);
  EXPECT_EQ((Pieces{L"old", L"x"}), appended);
}

// Each character of the delimiter text separates on its own, so '1.2-3,,4' falls apart at '.', '-'
// and ','. With no delimiters the whole text is one run.
TEST(ZNStringTokenSplit, StringTokenDropsEmptyRuns) {
  struct Case {
    const wchar_t* text;
    const wchar_t* delimiters;
    Pieces pieces;
  } cases[] = {
      {L" a  b ", L" ", {L"a", L"b"}},
      {L"1.2-3,,4", L".-,", {L"1", L"2", L"3", L"4"}},
      {L",,,", L",", {}},
      {L"abc", L"", {L"abc"}},
  };
  for (const Case& c : cases) {
    // The seeded entry proves in every row that StringToken appends, even where it finds no runs
    // at all.
    Pieces pieces = {L"old"};
    ZNStringToken::StringToken(c.text, c.delimiters, pieces);
    Pieces expected = {L"old"};
    expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
    EXPECT_EQ(expected, pieces) << c.text;
  }
}

TEST(ZNStringTokenSplit, SplitLineKeepsQuotedTokensWhole) {
  struct Case {
    const wchar_t* text;
    Pieces tokens;
  } cases[] = {
      {L"  x  ", {L"x"}},
      {L"a \"b c\" d", {L"a", L"\"b c\"", L"d"}},
      {L"\"a b", {L"\"a b"}},                                  // unclosed
      {L"p\"q \"r\"", {L"p\"q", L"\"r\""}},                     // quotes inside unquoted tokens
      {L"\"a\\\" b\" c", {L"\"a\\\" b\"", L"c"}},               // escaped quote goes on
      {L"\"ab\"cd", {L"\"ab\"", L"cd"}},                         // closing quote ends the token
      {L"a\tb c", {L"a\tb", L"c"}},                              // only blanks separate
      {L"", {}},
  };
  for (const Case& c : cases) {
    // SplitLine has to drop this entry; were it to append, every row would fail.
    Pieces tokens = {L"stale"};
    ZNStringToken::SplitLine(c.text, tokens);
    EXPECT_EQ(c.tokens, tokens) << c.text;
  }
}

// The names rows show the uneven handling of empty names: 'a;;b' loses its middle one, 'a;b;'
// gains one at the end, and a bare pair of quotes is non-empty text that yields one empty name.
TEST(ZNStringTokenSplit, FileNameArrays) {
  struct Case {
    const wchar_t* text;
    bool trim;
    Pieces names;
  } cases[] = {
      {L"\"a;b\";c", false, {L"a;b", L"c"}},
      {L" x ; y ", true, {L"x", L"y"}},
      {L" x ; y ", false, {L" x ", L" y "}},
      {L"a;b;", false, {L"a", L"b", L""}},
      {L"a;;b", false, {L"a", L"b"}},
      {L"", false, {}},
      {L"\"\"", false, {L""}},
  };
  for (const Case& c : cases) {
    Pieces names;
    ZNStringToken::StringToFileNameArray(c.text, names, L';', c.trim);
    EXPECT_EQ(c.names, names) << c.text;
  }

  // The empty name in the middle leaves neither a pair of quotes nor a second blank behind.
  EXPECT_EQ(L"\"a\" \"b c\"", ZNStringToken::FileNameArrayToString({L"a", L"", L"b c"}));
  EXPECT_EQ(L"", ZNStringToken::FileNameArrayToString({}));
}

TEST(ZNStringTokenJson, ReadsFlatObjectsTheWayPeersWriteThem) {
  struct Case {
    const wchar_t* text;
    Values values;
  } cases[] = {
      {L"{\"a\" : \"1\", \"b\":2}", {{L"a", L"1"}, {L"b", L"2"}}},
      {L"  {\"ip\":\"192.168.0.5\",\"port\":\"9400\"}\r\n",
       {{L"ip", L"192.168.0.5"}, {L"port", L"9400"}}},
      // Not a JSON parser: a comma inside quotes still splits.
      {L"{\"k\":\"x,y\"}", {{L"k", L"\"x"}, {L"y\"", L""}}},
      // Only the first colon splits; the value keeps the rest.
      {L"{\"url\":\"http://h:80/\"}", {{L"url", L"http://h:80/"}}},
      {L"{\"a\":1,\"a\":2}", {{L"a", L"2"}}},
      {L"{\"flag\"}", {{L"flag", L""}}},
      // No escapes: the backslash stays.
      {L"{\"p\":\"a\\\"b\"}", {{L"p", L"a\\\"b"}}},
  };
  for (const Case& c : cases) {
    Values values;
    EXPECT_TRUE(ZNStringToken::ParseSimpleJsonArray(c.text, values)) << c.text;
    EXPECT_EQ(c.values, values) << c.text;
  }

  // Failing calls must leave the map as it was, and a later successful call adds to it, so both
  // keys are there at the end.
  Values kept = {{L"old", L"1"}};
  EXPECT_FALSE(ZNStringToken::ParseSimpleJsonArray(L"{}", kept));
  EXPECT_FALSE(ZNStringToken::ParseSimpleJsonArray(L" \r\n\t ", kept));
  EXPECT_TRUE(ZNStringToken::ParseSimpleJsonArray(L"{\"new\":\"2\"}", kept));
  EXPECT_EQ((Values{{L"new", L"2"}, {L"old", L"1"}}), kept);
}

TEST(ZNStringTokenJson, QuickFindJsonValue) {
  const std::wstring text = L"{\"cmd\":\"1002\",\"Name\":\"room 3\"}";
  std::wstring value = L"untouched";
  EXPECT_TRUE(ZNStringToken::QuickFindJsonValue(text, L"cmd", value));
  EXPECT_EQ(L"1002", value);
  EXPECT_TRUE(ZNStringToken::QuickFindJsonValue(text, L"Name", value));
  EXPECT_EQ(L"room 3", value);
  // Resetting the text makes the last check meaningful: neither a key that differs only in case
  // nor an empty object may write to value.
  value = L"untouched";
  EXPECT_FALSE(ZNStringToken::QuickFindJsonValue(text, L"name", value));
  EXPECT_FALSE(ZNStringToken::QuickFindJsonValue(L"{}", L"cmd", value));
  EXPECT_EQ(L"untouched", value);
}

// In 'a=1 tail' the leftover word has no equals sign, so reading stops and the pair before it is
// kept. In '  a =  1' the key keeps the blank before the equals sign, while blanks after it are
// skipped.
TEST(ZNStringTokenKeyValue, ReadsBlankSeparatedPairs) {
  struct Case {
    const wchar_t* text;
    Values values;
  } cases[] = {
      {L"a=1 b=\"x y\" c=", {{L"a", L"1"}, {L"b", L"x y"}, {L"c", L""}}},
      {L"k=\"open", {{L"k", L"\"open"}}},
      {L"name=abc n=3", {{L"name", L"abc"}, {L"n", L"3"}}},
      {L"  a =  1", {{L"a ", L"1"}}},
      {L"a='q x' b=2", {{L"a", L"q x"}, {L"b", L"2"}}},
      {L"a=1 a=2", {{L"a", L"2"}}},
      {L"a=1 tail", {{L"a", L"1"}}},
  };
  for (const Case& c : cases) {
    Values values;
    EXPECT_TRUE(ZNStringToken::ParseSimpleKeyValueLine(c.text, L"\"'", values)) << c.text;
    EXPECT_EQ(c.values, values) << c.text;
  }

  Values empty;
  EXPECT_FALSE(ZNStringToken::ParseSimpleKeyValueLine(L"no pair", L"\"", empty));
  EXPECT_TRUE(empty.empty());
  // The result tells whether the map holds anything, not whether this line added a pair, so text
  // without a pair still returns true here.
  Values existing = {{L"x", L"1"}};
  EXPECT_TRUE(ZNStringToken::ParseSimpleKeyValueLine(L"no pair", L"\"", existing));

  // A null quote set means that no character encloses a value. The value then ends at the first
  // blank, with its quote kept, and the rest, 'y"', has no equals sign and is ignored.
  Values noQuotes;
  EXPECT_TRUE(ZNStringToken::ParseSimpleKeyValueLine(L"a=\"x y\"", nullptr, noQuotes));
  EXPECT_EQ((Values{{L"a", L"\"x"}}), noQuotes);
}

}  // namespace
