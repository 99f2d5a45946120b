/*
 * Exercises ZNXmlParse through its public interface: documents come from strings or temporary
 * files, nodes are reached by child and sibling steps, and results are checked as values, saved
 * text or failed calls. The first tests fix the strict XML behaviour, namely what counts as an
 * element's value, how edits change the tree and how output is laid out. The later ones turn the
 * HTML filter on and check both what it accepts and what still fails. Element handles belong to
 * the parser object, so each test keeps its parser alive while it uses them.
 */
#include "common/foundation/zn_xml_parse.h"

#include <string>

#include <gtest/gtest.h>

#include "testing/scoped_temp_dir.h"
#include "testing/xml_lint.h"

namespace {

using ZnLib::ZNBuffer;
using ZnLib::ZNXmlParse;

// The seed text makes a lookup that writes nothing look different from an attribute that is
// present with an empty value, which the bare HTML attributes below depend on.
std::wstring AttributeOf(ZNXmlParse& xml, void* element, const wchar_t* name) {
  std::wstring value = L"<missing>";
  xml.GetElementAttributeValue(element, name, value, false);
  return value;
}

// Covers elements whose first child is an element, a text or nothing. Only the second has a value;
// "after" does not count for mixed because b stands before it.
TEST(ZNXmlParseTest, ValueIsTheLeadingTextOnly) {
  ZNXmlParse xml;
  ASSERT_TRUE(xml.ParseXmlBuff("<r><mixed><b/>after</mixed><t>text<b/></t><e></e></r>"));
  void* mixed = xml.GetChildElement(L"r");
  // Starts non-empty so that the check after the failed call shows that the call emptied it.
  std::wstring out = L"x";
  EXPECT_STREQ("", xml.GetElementValue(mixed));
  EXPECT_FALSE(xml.GetElementValue(mixed, out));
  EXPECT_EQ(L"", out);
  void* text = xml.GetNextElement(mixed);
  EXPECT_TRUE(xml.GetElementValue(text, out));
  EXPECT_EQ(L"text", out);
  EXPECT_FALSE(xml.GetElementValue(xml.GetNextElement(text), out));
  // The named child must be an element: the text node "text" is not.
  EXPECT_EQ(nullptr, xml.GetElement(L"r", L"text"));
  EXPECT_EQ(mixed, xml.GetElement(L"r", L"mixed"));
}

// Changes a parsed tree in place, then saves it once at the end so that all edits are checked
// together in the exact output.
TEST(ZNXmlParseTest, EditsFollowTinyXmlRules) {
  ZNXmlParse xml;
  ASSERT_TRUE(xml.ParseXmlBuff("<r a=\"1\"><v>old</v><w><c/></w></r>"));
  void* root = xml.RootElement();
  xml.AddAttribute(root, L"a", L"2");  // overwrites
  EXPECT_EQ(L"2", AttributeOf(xml, root, L"a"));
  // No second attribute follows, so the new value replaced the old one instead of being added
  // beside it.
  EXPECT_EQ(nullptr, xml.GetNextAttribute(xml.GetFirstAttribute(root)));

  void* v = xml.GetChildElement(root, L"v");
  xml.SetElementValue(v, L"new");
  EXPECT_STREQ("new", xml.GetElementValue(v));
  // The first child is an element: the text goes after it.
  void* w = xml.GetNextElement(v);
  xml.SetElementValue(w, L"tail");
  // The value is still empty after the write: c remains the first child, and only leading text
  // counts as the value.
  EXPECT_STREQ("", xml.GetElementValue(w));

  ZNBuffer<char> out;
  ASSERT_TRUE(xml.SaveToBuffer(out));
  // An element holding just text stays on one line, while w, which also holds an element, puts
  // each child on its own line at eight spaces. Building the string from GetCapacity also checks
  // that the buffer is exactly as long as the text, with no terminator counted.
  EXPECT_EQ("<r a=\"2\">\n    <v>new</v>\n    <w>\n        <c />\n        tail\n    </w>\n</r>\n",
            std::string(out.data(), out.GetCapacity()));
}

// Runs a good, a bad and another good parse on one object, showing that a failure neither blocks
// later parses nor removes earlier nodes.
TEST(ZNXmlParseTest, ParseAddsToTheDocumentAndKeepsTheFlagOnError) {
  ZNXmlParse xml;
  ASSERT_TRUE(xml.ParseXmlBuff("<a/>"));
  EXPECT_FALSE(xml.ParseXmlBuff("<b>"));
  // Still true after the failed parse of an unclosed b, so the flag does not report the latest
  // ParseXmlBuff call; its own return value does.
  EXPECT_TRUE(xml.IsLoadSuccess());
  ASSERT_TRUE(xml.ParseXmlBuff("<c/>"));
  EXPECT_NE(nullptr, xml.GetElement(L"a"));
  EXPECT_NE(nullptr, xml.GetElement(L"c"));
  EXPECT_FALSE(xml.ParseXmlBuff(nullptr));
}

// Loads one indented source file and saves it both ways. The order matters at the end, where the
// last save overwrites the source itself.
TEST(ZNXmlParseTest, CompactAndFormattedFiles) {
  qvtest::ScopedTempDir dir;
  const std::wstring source = dir.Join(L"in.xml");
  ASSERT_TRUE(qvtest::WriteFileBytes(source, "<r>\n  <a x=\"1\">t</a>\n  <b/>\n</r>\n"));
  ZNXmlParse xml(source);
  ASSERT_TRUE(xml.IsLoadSuccess());

  const std::wstring compact = dir.Join(L"compact.xml");
  ASSERT_TRUE(xml.SaveFile(compact, false));
  // The line breaks and indentation of the source are gone, so whitespace between elements was not
  // kept as text.
  EXPECT_EQ("<r><a x=\"1\">t</a><b /></r>", qvtest::ReadFileBytes(compact));
  EXPECT_TRUE(qvtest::XmlLintAccepts(compact));

  const std::wstring formatted = dir.Join(L"formatted.xml");
  ASSERT_TRUE(xml.SaveFile(formatted, true));
  const std::string text = qvtest::ReadFileBytes(formatted);
  EXPECT_NE(std::string::npos, text.find("    <a x=\"1\">t</a>")) << text;
  EXPECT_TRUE(qvtest::XmlLintAccepts(formatted));

  // The folder "none" is never created, so the file cannot be opened for writing.
  EXPECT_FALSE(xml.SaveFile(dir.Join(L"none\\x.xml"), false));
  // The constructor's path is the default target.
  xml.AddChildElement(xml.RootElement(), L"c");
  ASSERT_TRUE(xml.SaveFile(L"", false));
  EXPECT_EQ("<r><a x=\"1\">t</a><b /><c /></r>", qvtest::ReadFileBytes(source));
}

// A page in the style of what the program meets on the web: doctype, meta
// and p without end tags, bare and unquoted attributes.
const char kPage[] =
    "<!DOCTYPE html>\n"
    "<html>\n"
    "<head>\n"
    "  <meta charset=\"utf-8\">\n"
    "  <META name=viewport content='width=device-width'>\n"
    "  <title>Class songs</title>\n"
    "</head>\n"
    "<body>\n"
    "  <p>Pick a song:\n"
    "  <div class=\"list\" hidden>\n"
    "    <a href=\"ode.html\" target=_blank>Ode</a>\n"
    "    <input type=checkbox checked name=\"pick\"/>\n"
    "    <dl><DT>Term<dd>Meaning</dd></dl>\n"
    "  </div>\n"
    "</body>\n"
    "</html>\n";

// Walks the parsed page element by element, since the position of each node shows where the parser
// closed the one before it.
TEST(ZNXmlParseTest, HtmlModeReadsEverydayPages) {
  ZNXmlParse xml;
  EXPECT_FALSE(xml.ParseXmlBuff(kPage));  // off by default: strict XML
  // Parsing adds to the document, so anything the failed attempt left behind must go before the
  // page is parsed again.
  xml.Clear();
  ASSERT_TRUE(xml.SetHtmlFilter(true));
  ASSERT_TRUE(xml.ParseXmlBuff(kPage));

  void* html = xml.GetElement(L"html");
  void* head = xml.GetChildElement(html, L"head");
  void* meta = xml.GetChildElement(head);
  bool empty = false;
  ASSERT_TRUE(xml.NoChildren(meta, empty));
  EXPECT_TRUE(empty);
  EXPECT_EQ(L"utf-8", AttributeOf(xml, meta, L"charset"));
  void* upperMeta = xml.GetNextElement(meta);
  // The upper-case tag is closed at its start tag like the lower-case one, yet its name keeps the
  // spelling of the page.
  EXPECT_EQ(L"META", xml.GetElementName(upperMeta));
  EXPECT_EQ(L"viewport", AttributeOf(xml, upperMeta, L"name"));
  EXPECT_EQ(L"width=device-width", AttributeOf(xml, upperMeta, L"content"));
  EXPECT_STREQ("Class songs", xml.GetElementValue(xml.GetNextElement(upperMeta)));

  // p ends at its start tag; its text and the div follow as siblings.
  void* p = xml.GetChildElement(xml.GetNextElement(head));
  EXPECT_EQ(L"p", xml.GetElementName(p));
  ASSERT_TRUE(xml.NoChildren(p, empty));
  EXPECT_TRUE(empty);
  // The text "Pick a song:" lies between p and div, but sibling steps pass over text nodes.
  void* div = xml.GetNextElement(p);
  EXPECT_EQ(L"list", AttributeOf(xml, div, L"class"));
  EXPECT_EQ(L"", AttributeOf(xml, div, L"hidden"));
  void* a = xml.GetChildElement(div);
  EXPECT_EQ(L"_blank", AttributeOf(xml, a, L"target"));
  EXPECT_STREQ("Ode", xml.GetElementValue(a));
  // A bare attribute does not swallow the one after it.
  void* input = xml.GetNextElement(a);
  EXPECT_EQ(L"", AttributeOf(xml, input, L"checked"));
  EXPECT_EQ(L"pick", AttributeOf(xml, input, L"name"));
  // From input the next element is dl, whose first child is DT. As DT ends at its start tag, dd is
  // its sibling and not its child.
  void* dt = xml.GetChildElement(xml.GetNextElement(input));
  EXPECT_EQ(L"DT", xml.GetElementName(dt));
  EXPECT_STREQ("Meaning", xml.GetElementValue(xml.GetNextElement(dt)));

  // What was read saves as XML.
  qvtest::ScopedTempDir dir;
  const std::wstring saved = dir.Join(L"page.xml");
  ASSERT_TRUE(xml.SaveFile(saved));
  EXPECT_TRUE(qvtest::XmlLintAccepts(saved));
}

// Pairs short inputs with the expected outcome, so a change in leniency in either direction shows
// up here.
TEST(ZNXmlParseTest, HtmlModeLimits) {
  struct Case {
    const char* text;
    bool parses;
  };
  const Case cases[] = {
      {"<p>unclosed paragraph", true},
      {"<head><meta a=1><meta b></head>", true},
      {"<td nowrap width=5>x</td>", true},
      // pre starts with "p": closed at its start tag, so its end tag closes
      // nothing that is open.
      {"<div><pre>code</pre></div>", false},
      {"<div><br></div>", false},  // other unclosed elements stay errors
      {"<a href=x\"y\">z</a>", false},
      {"<a b=1 b=2/>", false},
      {"<a><!-- note --><![CDATA[<raw>]]></a>", true},
  };
  for (const Case& c : cases) {
    // A new parser for each case keeps nodes from an earlier input out of the next one.
    ZNXmlParse xml;
    xml.SetHtmlFilter(true);
    EXPECT_EQ(c.parses, xml.ParseXmlBuff(c.text)) << c.text;
  }
  ZNXmlParse xml;
  xml.SetHtmlFilter(true);
  ASSERT_TRUE(xml.ParseXmlBuff("<td nowrap width=5>x</td>"));
  EXPECT_EQ(L"", AttributeOf(xml, xml.RootElement(), L"nowrap"));
  EXPECT_EQ(L"5", AttributeOf(xml, xml.RootElement(), L"width"));
  // The result is the new state, not success, so switching off gives false.
  EXPECT_FALSE(xml.SetHtmlFilter(false));
  // The same text parses in the table above with the filter on, so the switch takes effect on an
  // object already in use.
  EXPECT_FALSE(xml.ParseXmlBuff("<p>unclosed paragraph"));
}

// The file begins with the three bytes of the UTF-8 byte order mark, which must not prevent the
// root from being found. The unquoted charset makes the strict load fail first; no Clear is needed
// before the second load because loading clears the document itself.
TEST(ZNXmlParseTest, HtmlModeAppliesToFiles) {
  qvtest::ScopedTempDir dir;
  const std::wstring path = dir.Join(L"page.html");
  ASSERT_TRUE(qvtest::WriteFileBytes(path, "\xEF\xBB\xBF<html><meta charset=utf-8><p>x</html>"));
  ZNXmlParse xml;
  EXPECT_FALSE(xml.LoadXmlFile(path));
  xml.SetHtmlFilter(true);
  ASSERT_TRUE(xml.LoadXmlFile(path));
  EXPECT_EQ(L"html", xml.GetElementName(xml.RootElement()));
}

}  // namespace
