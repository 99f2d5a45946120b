/*
 * Feeds command lines to the parser and checks the resulting table through look-ups, entry counts
 * and Build. Rows of Lookup go through ExpectLookups, which asks for each name in three ways, so
 * presence, value and emptiness are checked together. Build shows what look-ups cannot: the order
 * of the entries and the spelling of stored names. The later tests reparse, edit, clear and copy a
 * parser, and there the order of the statements is part of the check.
 */
#include "common/foundation/zn_cmd_line_parser.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using ZnLib::ZNCmdLineParser;

struct Lookup {
  const wchar_t* name;
  bool present;
  const wchar_t* value;
};

// HasValue has no expected column of its own: it must be true just when the name is present and
// its value is not empty. A row {x, true, ""} thus asks for HasKey true, GetValue empty and
// HasValue false.
void ExpectLookups(const ZNCmdLineParser& parser, std::initializer_list<Lookup> lookups) {
  for (const Lookup& l : lookups) {
    EXPECT_EQ(l.present, parser.HasKey(l.name)) << l.name;
    EXPECT_EQ(l.value, parser.GetValue(l.name)) << l.name;
    EXPECT_EQ(l.present && *l.value != L'\0', parser.HasValue(l.name)) << l.name;
  }
}

TEST(ZNCmdLineParserTest, UpdaterCommandLine) {
  ZNCmdLineParser parser(
      L"\"C:\\Program Files\\Quavera\\bin\\QVUpdate.exe\" -version=1.0.2 "
      L"-url=http://h.example/u?a=1&b=2 -pid=4242 -hwnd=655 -bUseAgent=0");
  ExpectLookups(parser, {
                            {L"version", true, L"1.0.2"},
                            {L"url", true, L"http://h.example/u?a=1&b=2"},
                            {L"pid", true, L"4242"},
                            {L"hwnd", true, L"655"},
                            {L"bUseAgent", true, L"0"},
                            {L"-bUseAgent", true, L"0"},
                            {L"/BUSEAGENT:", true, L"0"},
                            {L"buseagent=", true, L"0"},
                            {L"missing", false, L""},
                        });
  // The program path is an entry of its own, quotes and case kept.
  EXPECT_EQ(6u, parser.GetKeyNum());
  // Entries are ordered by name, and the opening quote (0x22) sorts below the letters, so the path
  // comes first and find returns 0.
  EXPECT_EQ(0u, parser.Build().find(L"\"C:\\Program Files\\Quavera\\bin\\QVUpdate.exe\" "));
}

TEST(ZNCmdLineParserTest, SwitchSyntax) {
  struct Case {
    const wchar_t* text;
    std::initializer_list<Lookup> lookups;
    unsigned count;
  } cases[] = {
      {L"-msg=\"a b\" -x", {{L"msg", true, L"a b"}, {L"x", true, L""}}, 2},
      {L"-a= -b", {{L"a", true, L""}, {L"b", true, L""}}, 2},
      {L"-a=", {{L"a", true, L""}}, 1},
      {L"-d=2020-01-01 -t=a:b=c", {{L"d", true, L"2020-01-01"}, {L"t", true, L"a:b=c"}}, 2},
      {L"/k:v", {{L"k", true, L"v"}}, 1},
      {L"-a=1 -a=2", {{L"a", true, L"1"}}, 1},
      {L"-flag -n=\"unclosed value", {{L"flag", true, L""}, {L"n", true, L"unclosed value"}}, 2},
      {L"-q=\"\" -r", {{L"q", true, L""}, {L"r", true, L""}}, 2},
      {L"-x -", {{L"x", true, L""}}, 1},
      {L"-=v -y", {{L"y", true, L""}}, 1},
      {L"--long=1", {{L"long", false, L""}, {L"--long", true, L"1"}}, 1},
      {L"plain words", {{L"plain words", true, L""}}, 1},
      {L"-Name=Value", {{L"name", true, L"Value"}, {L"NAME", true, L"Value"}}, 1},
  };
  // In the rows above, '-' alone and '-=v' have empty names and add no entry. '--long' loses one
  // '-' both when parsed and when looked up, so it meets '-long' in the table while 'long' does
  // not. Only the first separator splits: '-t=a:b=c' has the value 'a:b=c'.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.text)));
    const ZNCmdLineParser parser(c.text);
    ExpectLookups(parser, c.lookups);
    EXPECT_EQ(c.count, parser.GetKeyNum());
  }
}

TEST(ZNCmdLineParserTest, SwitchesAndSeparatorsAreRecorded) {
  // Build shows the table: -k's value, written back with '='.
  ZNCmdLineParser parser(L"/k:v -m=w -n");
  EXPECT_EQ(L"k=v m=w n", parser.Build());
}

TEST(ZNCmdLineParserTest, PathBeforeFirstSwitchKeepsItsCase) {
  ZNCmdLineParser parser(L"C:\\Tools\\App.exe -Log=1");
  EXPECT_EQ(L"C:\\Tools\\App.exe log=1", parser.Build());
  // Look-ups in this parser lower-case the name, while the path was stored with its capitals, so
  // the two cannot meet. The case-sensitive parser below does find it.
  EXPECT_FALSE(parser.HasKey(L"c:\\tools\\app.exe"));
  EXPECT_EQ(L"1", parser.GetValue(L"log"));

  ZNCmdLineParser caseSensitive(L"C:\\Tools\\App.exe -Log=1", true);
  EXPECT_TRUE(caseSensitive.HasKey(L"C:\\Tools\\App.exe"));
}

TEST(ZNCmdLineParserTest, CaseSensitiveParser) {
  ZNCmdLineParser parser(L"-Name=1", true);
  EXPECT_EQ(L"1", parser.GetValue(L"Name"));
  EXPECT_EQ(L"1", parser.GetValue(L"-Name"));
  EXPECT_EQ(L"", parser.GetValue(L"name"));

  // The flag affects later look-ups only, not entries already made.
  parser.SetCaseSensitive(false);
  // The entry is still stored as 'Name', but the look-up now searches for 'name'. Parsing again
  // rebuilds the table with lower-cased names.
  EXPECT_EQ(L"", parser.GetValue(L"Name"));
  ASSERT_TRUE(parser.Parse(L"-Name=2"));
  EXPECT_EQ(L"2", parser.GetValue(L"NAME"));
}

TEST(ZNCmdLineParserTest, ParseResultsAndLookupEdges) {
  ZNCmdLineParser parser(L"-a=1");
  EXPECT_FALSE(parser.Parse(nullptr));
  EXPECT_EQ(L"1", parser.GetValue(L"a"));  // the previous table stays

  EXPECT_TRUE(parser.Parse(L""));
  EXPECT_EQ(0u, parser.GetKeyNum());

  EXPECT_TRUE(parser.Parse(L"-a=1"));
  // These names are empty once a leading switch character or trailing separator is removed, and no
  // entry has an empty name.
  EXPECT_EQ(L"", parser.GetValue(L"-"));
  EXPECT_EQ(L"", parser.GetValue(L""));
  EXPECT_FALSE(parser.HasKey(L"="));
}

TEST(ZNCmdLineParserTest, CustomCharacterSets) {
  ZNCmdLineParser parser;
  // '+' switches, '#' separates, single quotes enclose.
  ASSERT_TRUE(parser.Parse(L"+a#'x y' +b#z", L"+", L" #", L"'"));
  EXPECT_EQ(L"x y", parser.GetValue(L"a"));
  EXPECT_EQ(L"z", parser.GetValue(L"b"));
  // Look-ups still strip only the default switch characters.
  EXPECT_EQ(L"x y", parser.GetValue(L"-a"));
  EXPECT_EQ(L"", parser.GetValue(L"+a"));

  // No switch characters at all: the whole text is read as name=value pairs.
  ASSERT_TRUE(parser.Parse(L"a=1 b=2", L"", nullptr, nullptr));
  EXPECT_EQ(L"1", parser.GetValue(L"a"));
  EXPECT_EQ(L"2", parser.GetValue(L"b"));
}

TEST(ZNCmdLineParserTest, EditingAndBuilding) {
  ZNCmdLineParser parser(L"-z=9");
  parser.SetKeyValue(L"k", L"a b");
  parser.SetKeyValue(L"Mixed", L"v");
  parser.SetKeyValue(L"z", L"");
  // Capitals sort before small letters, so 'Mixed' leads. A value with a blank is quoted, and an
  // empty one is written without '=', which also shows that the 9 was overwritten.
  EXPECT_EQ(L"Mixed=v k=\"a b\" z", parser.Build());
  EXPECT_EQ(L"", parser.GetValue(L"mixed"));  // stored exactly as given
  EXPECT_TRUE(parser.HasKey(L"z"));
  EXPECT_FALSE(parser.HasValue(L"z"));

  ZNCmdLineParser quoted;
  quoted.SetKeyValue(L"t", L"1:2");
  quoted.SetKeyValue(L"u", L"a=b");
  EXPECT_EQ(L"t=\"1:2\" u=\"a=b\"", quoted.Build());

  parser.Clear();
  EXPECT_EQ(0u, parser.GetKeyNum());
  EXPECT_EQ(L"", parser.Build());
}

TEST(ZNCmdLineParserTest, CopiesAreIndependent) {
  ZNCmdLineParser original(L"-a=1");
  ZNCmdLineParser copy(original);
  copy.SetKeyValue(L"a", L"2");
  ZNCmdLineParser assigned;
  assigned = original;
  // Cleared only after both copies were made: a table shared with either would fail the checks
  // below.
  original.Clear();
  EXPECT_EQ(L"2", copy.GetValue(L"a"));
  EXPECT_EQ(L"1", assigned.GetValue(L"a"));
  EXPECT_FALSE(original.HasKey(L"a"));
}

}  // namespace
