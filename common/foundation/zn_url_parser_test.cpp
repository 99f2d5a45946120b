/*
 * Checks the URL splitter through its public getters. A table drives most of it, giving for each
 * URL the expected parts and the text GetUrl makes from them. The other two tests cover what a
 * table of single calls cannot show: the scheme carried from one Parse to the next, and the query
 * map being refilled.
 */
#include "common/foundation/zn_url_parser.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace {

using ZnLib::ZNUrlParser;

// One row of the table. The rebuilt text is separate from the input because the two may differ:
// leading blanks go, a default port is dropped, and an empty path without a query gains a '/'.
struct ParseCase {
  const wchar_t* url;
  const wchar_t* scheme;
  const wchar_t* host;
  int port;
  const wchar_t* path;
  const wchar_t* query;
  const wchar_t* rebuilt;
};

TEST(ZNUrlParserTest, SplitsAndRebuilds) {
  const ParseCase cases[] = {
      {L"ftp://h:8021/a/b?x=1&y=2", L"ftp", L"h", 8021, L"a/b", L"x=1&y=2",
       L"ftp://h:8021/a/b?x=1&y=2"},
      {L"ftp://h", L"ftp", L"h", 80, L"", L"", L"ftp://h/"},
      {L"ftp://h?x=1", L"ftp", L"h", 80, L"", L"x=1", L"ftp://h?x=1"},
      {L"ftp://h:81?x=1/y", L"ftp", L"h", 81, L"", L"x=1/y", L"ftp://h:81?x=1/y"},
      {L"  \thttps://example.org/p", L"https", L"example.org", 443, L"p", L"",
       L"https://example.org/p"},
      // The default port follows "https" with case only.
      {L"HTTPS://h/", L"HTTPS", L"h", 80, L"", L"", L"HTTPS://h/"},
      // A port equal to the other scheme's default is kept.
      {L"https://h:80/", L"https", L"h", 80, L"", L"", L"https://h:80/"},
      {L"http://h:443/", L"http", L"h", 443, L"", L"", L"http://h:443/"},
      {L"ftp://h:443/", L"ftp", L"h", 443, L"", L"", L"ftp://h:443/"},
      {L"http://h:80/a", L"http", L"h", 80, L"a", L"", L"http://h/a"},
      {L"ftp://[::1]:81/x", L"ftp", L"[::1]", 81, L"x", L"", L"ftp://[::1]:81/x"},
      {L"ftp://[::1]/x", L"ftp", L"[::1]", 80, L"x", L"", L"ftp://[::1]/x"},
      {L"ftp://[::1/x", L"ftp", L"", 80, L"", L"", L"ftp:///"},
      // A ':' after the first '/' is no port separator.
      {L"ftp://h/a:b", L"ftp", L"h", 80, L"a:b", L"", L"ftp://h/a:b"},
      {L"ftp://h:x/", L"ftp", L"h", 0, L"", L"", L"ftp://h:0/"},
      // A fragment stays in the query; nothing is decoded.
      {L"http://h/a%20b?q=1#top", L"http", L"h", 80, L"a%20b", L"q=1#top",
       L"http://h/a%20b?q=1#top"},
      // No "//" after the colon: the text before it is taken for the scheme.
      {L"h:8080/a", L"h", L"", 80, L"", L"", L"h:///"},
  };
  for (const ParseCase& c : cases) {
    // A fresh parser for each row, since a scheme left by an earlier row could otherwise hide a
    // failure to read this one.
    ZNUrlParser parser;
    EXPECT_TRUE(parser.Parse(c.url));
    EXPECT_EQ(c.scheme, parser.GetScheme()) << c.url;
    EXPECT_EQ(c.host, parser.GetHost()) << c.url;
    EXPECT_EQ(c.port, parser.GetPort()) << c.url;
    EXPECT_EQ(c.path, parser.GetPath()) << c.url;
    EXPECT_EQ(c.query, parser.GetQuery()) << c.url;
    EXPECT_EQ(c.rebuilt, parser.GetUrl()) << c.url;
  }
}

TEST(ZNUrlParserTest, UrlWithoutSchemeKeepsTheDefaultOrTheLastScheme) {
  ZNUrlParser parser(L"https");
  parser.Parse(L"h/a");
  EXPECT_EQ(L"https", parser.GetScheme());
  EXPECT_EQ(L"h", parser.GetHost());
  EXPECT_EQ(L"a", parser.GetPath());
  EXPECT_EQ(80, parser.GetPort());  // the default port follows the URL's own scheme

  ZNUrlParser other;
  EXPECT_EQ(L"http", other.GetScheme());
  // The first URL fills every part, so the second shows which are replaced: host, path and query
  // change, and the query becomes empty, while the scheme ftp remains.
  other.Parse(L"ftp://first/x?q=1");
  other.Parse(L"second/y");
  EXPECT_EQ(L"ftp", other.GetScheme());
  EXPECT_EQ(L"second", other.GetHost());
  EXPECT_EQ(L"y", other.GetPath());
  EXPECT_EQ(L"", other.GetQuery());
}

TEST(ZNUrlParserTest, QueryPairs) {
  ZNUrlParser parser;
  // Holds a second '=' in a value, an empty piece between two '&', a name without '=', a repeated
  // name and a trailing '&'.
  parser.Parse(L"http://h/p?a=1&b=x=y&&flag&a=2&C=3&");
  // The stale entry proves that the map is cleared before it is filled.
  std::map<std::wstring, std::wstring> params = {{L"stale", L"1"}};
  parser.GetParamsMap(params);
  const std::map<std::wstring, std::wstring> expected = {
      {L"a", L"1"}, {L"b", L"x=y"}, {L"", L""}, {L"flag", L""}, {L"C", L"3"}};
  EXPECT_EQ(expected, params);
  EXPECT_EQ(L"1", parser.GetParam(L"a"));
  EXPECT_EQ(L"x=y", parser.GetParam(L"b"));
  // The query has C but not c, so this checks that case matters.
  EXPECT_EQ(L"", parser.GetParam(L"c"));
  EXPECT_EQ(L"", parser.GetParam(L"missing"));

  // An empty query must leave the map empty, with no entry for an empty name.
  parser.Parse(L"http://h/p");
  parser.GetParamsMap(params);
  EXPECT_TRUE(params.empty());
}

}  // namespace
