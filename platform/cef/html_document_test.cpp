// What the runtime reads of a document: title, frames, scripts in order with
// their lines, and elements by id, all from the tree a browser builds.
#include "platform/cef/internal/html_document.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using cef_internal::HtmlDocument;
using cef_internal::ParseHtml;

std::vector<std::wstring> ScriptTexts(const HtmlDocument& document) {
  std::vector<std::wstring> texts;
  for (const auto& script : document.scripts) {
    texts.push_back(script.src.empty() ? script.text : L"src=" + script.src);
  }
  return texts;
}

std::vector<std::wstring> Ids(const HtmlDocument& document) {
  std::vector<std::wstring> ids;
  for (const auto& element : document.identified) {
    ids.push_back(element.tag + L"#" + element.Attribute(L"id"));
  }
  return ids;
}

TEST(HtmlDocumentTest, ScriptsEndOnlyAtTheirEndTagAndKeepTheirLines) {
  const HtmlDocument document = ParseHtml(
      u8"<!DOCTYPE html>\n"
      u8"<html><head><title>A &amp; B &#x4E2D; &#x80;</title>\n"
      u8"<!-- <script>commented()</script> -->\n"
      u8"<script src='lib.js'></script><SCRIPT type=\"text/javascript\">\n"
      u8"var s = '<b>' + \"</scrip\" + '</script-ish>';\n"
      u8"</script >\n"
      u8"<script type=\"text/template\">not run</script>\n"
      u8"<script>last()</script>\n"
      u8"</head><body>\n"
      u8"<div id=main data-x=1 hidden>x</div>\n"
      u8"<iframe name=\"content\" id='container' src=\"/inner?a=1&amp;b=2\"></iframe>\n"
      u8"<iframe id=\"blank\"></iframe>\n"
      u8"<title>second title</title>\n");
  // A numeric reference in the C1 range means the Windows-1252 character.
  EXPECT_EQ(L"A & B \u4E2D \u20AC", document.title);
  ASSERT_EQ(3u, document.scripts.size());
  EXPECT_EQ(L"lib.js", document.scripts[0].src);
  EXPECT_EQ(4, document.scripts[0].line);
  EXPECT_EQ(L"\nvar s = '<b>' + \"</scrip\" + '</script-ish>';\n", document.scripts[1].text);
  EXPECT_EQ(4, document.scripts[1].line);
  EXPECT_EQ(L"last()", document.scripts[2].text);
  EXPECT_EQ(8, document.scripts[2].line);

  ASSERT_EQ(1u, document.frames.size());
  EXPECT_EQ(L"/inner?a=1&b=2", document.frames[0].Attribute(L"src"));
  EXPECT_EQ(L"content", document.frames[0].Attribute(L"name"));

  ASSERT_NE(nullptr, document.FindById(L"main"));
  EXPECT_EQ(L"div", document.FindById(L"main")->tag);
  EXPECT_EQ(L"1", document.FindById(L"main")->Attribute(L"data-x"));
  EXPECT_EQ(L"iframe", document.FindById(L"container")->tag);
  EXPECT_NE(nullptr, document.FindById(L"blank"));
  EXPECT_EQ(nullptr, document.FindById(L"commented"));
}

// Markup a browser moves, merges or drops ends up where the browser puts it.
TEST(HtmlDocumentTest, MisplacedMarkupIsReadAsABrowserBuildsIt) {
  const struct {
    std::string html;
    std::vector<std::wstring> scripts;
    std::vector<std::wstring> ids;
    size_t frames;
  } cases[] = {
      // Frames belong in a frameset; in a body a frame element is dropped.
      {u8"<frameset><frame id=a src=a.html><frame src=b.html></frameset>", {}, {L"frame#a"}, 2},
      {u8"<body><frame id=a src=a.html><iframe src=b.html></iframe>", {}, {}, 1},
      // A template's contents are not part of the document.
      {u8"<template id=t><script>hidden()</script><div id=inner></div></template>"
       u8"<script>shown()</script>",
       {L"shown()"},
       {L"template#t"},
       0},
      // With scripts on, a noscript element's content is text.
      {u8"<body><noscript id=n><div id=fallback></div><script>no()</script></noscript>",
       {},
       {L"noscript#n"},
       0},
      // A second body only adds the attributes the first lacks.
      {u8"<body id=first><p id=p><body id=second class=x>", {}, {L"body#first", L"p#p"}, 0},
      // Text areas hold text, not markup; content after </html> still
      // belongs to the body, in order.
      {u8"<textarea id=t><script>no()</script></textarea></html><script>after()</script>",
       {L"after()"},
       {L"textarea#t"},
       0},
      // A line break as CR LF is one line break; a NUL becomes U+FFFD.
      {std::string("<script>a();\r\nb();\0c()</script>", 31), {L"a();\nb();\uFFFDc()"}, {}, 0},
  };
  for (const auto& c : cases) {
    const HtmlDocument document = ParseHtml(c.html);
    EXPECT_EQ(c.scripts, ScriptTexts(document)) << c.html;
    EXPECT_EQ(c.ids, Ids(document)) << c.html;
    EXPECT_EQ(c.frames, document.frames.size()) << c.html;
  }
}

TEST(HtmlDocumentTest, LinesCountFromTheDocumentsStartWhateverItsLineBreaks) {
  const HtmlDocument document =
      ParseHtml("<html>\r\n<head>\r\n<script>\r\none();\r\n</script>\r\n<script>two()</script>");
  ASSERT_EQ(2u, document.scripts.size());
  EXPECT_EQ(3, document.scripts[0].line);
  EXPECT_EQ(L"\none();\n", document.scripts[0].text);
  EXPECT_EQ(6, document.scripts[1].line);
}

TEST(HtmlDocumentTest, UnfinishedMarkupEndsTheDocument) {
  for (const char* html :
       {"<script>never closed", "<div id='x", "<!-- open", "<", "", "<iframe src='a"}) {
    const HtmlDocument document = ParseHtml(html);
    EXPECT_TRUE(document.frames.empty()) << html;
    EXPECT_TRUE(document.identified.empty()) << html;
  }
  EXPECT_EQ(L"never closed", ParseHtml("<script>never closed").scripts.at(0).text);
}

// Nesting past the parser's limit stops the document there; what came before
// stays readable.
TEST(HtmlDocumentTest, DeepNestingStopsTheDocumentButKeepsWhatCameBefore) {
  std::string html = "<title>deep</title><script>first()</script>";
  for (int i = 0; i < 5000; ++i) html += "<div>";
  html += "<script>unreached()</script>";
  const HtmlDocument document = ParseHtml(html);
  EXPECT_EQ(L"deep", document.title);
  EXPECT_EQ((std::vector<std::wstring>{L"first()"}), ScriptTexts(document));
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
      {L"http://h/a/b.html", L"?v=2", L"http://h/a/b.html?v=2"},
      {L"http://h/a/b.html?old#top", L"?v=2", L"http://h/a/b.html?v=2"},
      {L"http://h/a/b.html?q#top", L"#f", L"http://h/a/b.html?q#f"},
      {L"http://h:1", L"?v", L"http://h:1/?v"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.resolved, cef_internal::ResolveUrl(c.base, c.relative)) << c.relative;
  }
}

}  // namespace
