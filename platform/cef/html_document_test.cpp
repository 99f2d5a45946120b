// What the runtime reads of a document: title, frames, scripts in order with
// their lines, and elements by id.
#include "platform/cef/internal/html_document.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using cef_internal::HtmlDocument;
using cef_internal::ParseHtml;

TEST(HtmlDocumentTest, ScriptsEndOnlyAtTheirEndTagAndKeepTheirLines) {
  const HtmlDocument document = ParseHtml(
      L"<!DOCTYPE html>\n"
      L"<html><head><title>A &amp; B &#x4E2D;</title>\n"
      L"<!-- <script>commented()</script> -->\n"
      L"<script src='lib.js'></script><SCRIPT type=\"text/javascript\">\n"
      L"var s = '<b>' + \"</scrip\" + '</script-ish>';\n"
      L"</script >\n"
      L"<script type=\"text/template\">not run</script>\n"
      L"<script>last()</script>\n"
      L"</head><body>\n"
      L"<div id=main data-x=1 hidden>x</div>\n"
      L"<iframe name=\"content\" id='container' src=\"/inner?a=1&amp;b=2\"></iframe>\n"
      L"<iframe id=\"blank\"></iframe><frame src=x.html>\n"
      L"<title>second title</title>\n");
  EXPECT_EQ(L"A & B \u4E2D", document.title);
  ASSERT_EQ(3u, document.scripts.size());
  EXPECT_EQ(L"lib.js", document.scripts[0].src);
  EXPECT_EQ(4, document.scripts[0].line);
  EXPECT_EQ(L"\nvar s = '<b>' + \"</scrip\" + '</script-ish>';\n", document.scripts[1].text);
  EXPECT_EQ(4, document.scripts[1].line);
  EXPECT_EQ(L"last()", document.scripts[2].text);
  EXPECT_EQ(8, document.scripts[2].line);

  ASSERT_EQ(2u, document.frames.size());
  EXPECT_EQ(L"/inner?a=1&b=2", document.frames[0].Attribute(L"src"));
  EXPECT_EQ(L"content", document.frames[0].Attribute(L"name"));
  EXPECT_EQ(L"x.html", document.frames[1].Attribute(L"src"));

  ASSERT_NE(nullptr, document.FindById(L"main"));
  EXPECT_EQ(L"div", document.FindById(L"main")->tag);
  EXPECT_EQ(L"1", document.FindById(L"main")->Attribute(L"data-x"));
  EXPECT_EQ(L"iframe", document.FindById(L"container")->tag);
  EXPECT_NE(nullptr, document.FindById(L"blank"));
  EXPECT_EQ(nullptr, document.FindById(L"commented"));
}

TEST(HtmlDocumentTest, UnfinishedMarkupEndsTheDocument) {
  for (const wchar_t* html : {L"<script>never closed", L"<div id='x", L"<!-- open", L"<", L""}) {
    const HtmlDocument document = ParseHtml(html);
    EXPECT_TRUE(document.frames.empty()) << html;
  }
  EXPECT_EQ(L"never closed", ParseHtml(L"<script>never closed").scripts.at(0).text);
}

TEST(HtmlDocumentTest, AddressesResolveAgainstTheDocument) {
  const struct {
    const wchar_t* base;
    const wchar_t* relative;
    const wchar_t* resolved;
  } cases[] = {
      {L"http://h:1/a/b.html?q", L"c.js", L"http://h:1/a/c.js"},
      {L"http://h:1/a/b.html", L"/c.js", L"http://h:1/c.js"},
      {L"http://h:1", L"c.js", L"http://h:1/c.js"},
      {L"https://h/a/", L"//cdn/x.js", L"https://cdn/x.js"},
      {L"http://h/a/", L"http://other/x.js", L"http://other/x.js"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.resolved, cef_internal::ResolveUrl(c.base, c.relative)) << c.relative;
  }
}

}  // namespace
