#include "common/foundation/zn_xml_rapid_parse.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/input_search.h"
#include "testing/scoped_temp_dir.h"
#include "testing/xml_lint.h"

namespace {

using ZnLib::ZNBuffer;
using ZnLib::ZNXmlRapidParse;

std::string Print(ZNXmlRapidParse& xml) {
  ZNBuffer<char> out;
  EXPECT_TRUE(xml.SaveToBuffer(out));
  return std::string(out.data() != nullptr ? out.data() : "", out.GetCapacity());
}

TEST(ZNXmlRapidParseTest, CallersTextIsCopiedNotWritten) {
  char text[] = "<list><item a=\"x&amp;y\">one</item></list>";
  const std::string original = text;
  ZNXmlRapidParse xml;
  ASSERT_TRUE(xml.ParseXmlBuff(text));
  EXPECT_EQ(original, text);
  std::memset(text, 'z', sizeof text - 1);  // the document does not depend on it
  void* item = xml.GetChildElement(xml.RootElement());
  EXPECT_STREQ("one", xml.GetElementValue(item));
  std::wstring value;
  ASSERT_TRUE(xml.GetElementAttributeValue(item, L"a", value, false));
  EXPECT_EQ(L"x&y", value);

  // Reparsing a text that lives in the document itself is safe too.
  ASSERT_TRUE(xml.ParseXmlBuff("<r>&lt;again/&gt;</r>"));
  ASSERT_TRUE(xml.ParseXmlBuff(xml.GetElementValue(xml.RootElement())));
  EXPECT_EQ(L"again", xml.GetElementName(xml.RootElement()));
}

// The update list is read by position: these are the steps it relies on.
TEST(ZNXmlRapidParseTest, PositionalStepsSeeTextNodesButNotWhiteSpace) {
  ZNXmlRapidParse xml;
  ASSERT_TRUE(xml.ParseXmlBuff("\xEF\xBB\xBF<update>\n\t<file>a.dll</file>\n\t<file>b.exe</file>\n"
                               "<note>see <b>this</b></note></update>"));
  void* root = xml.RootElement();
  EXPECT_EQ(L"update", xml.GetElementName(root));
  void* first = xml.GetChildElement(root);
  EXPECT_EQ(L"file", xml.GetElementName(first));
  void* second = xml.GetNextElement(first);
  EXPECT_STREQ("b.exe", xml.GetElementValue(second));
  void* note = xml.GetNextElement(second);
  // Text before a child is a node of its own, with no name.
  void* text = xml.GetChildElement(note);
  EXPECT_EQ(L"", xml.GetElementName(text));
  EXPECT_STREQ("see ", xml.GetElementValue(text));
  EXPECT_STREQ("see ", xml.GetElementValue(note));
  EXPECT_EQ(L"b", xml.GetElementName(xml.GetNextElement(text)));
  EXPECT_EQ(nullptr, xml.GetNextElement(note));
}

// A taken text gives every element the value a copied one gives, with the
// elements alone as children; the caller's buffer is emptied, and the
// document, which lacks its texts, is not printed.
TEST(ZNXmlRapidParseTest, TakenTextKeepsValuesButNoTextNodes) {
  const char kText[] =
      "\xEF\xBB\xBF<list>loose<g><n>x&amp;y</n><b><![CDATA[c]]>b1<i/>b2</b></g>"
      "<![CDATA[d]]><g><n>two</n></g></list>";
  ZNXmlRapidParse copied;
  ASSERT_TRUE(copied.ParseXmlBuff(kText));
  ZNBuffer<char> text(sizeof kText);
  std::memcpy(text.data(), kText, sizeof kText);
  ZNXmlRapidParse taken;
  ASSERT_TRUE(taken.ParseTakenText(text));
  EXPECT_EQ(nullptr, text.data());
  EXPECT_EQ(0u, text.GetCapacity());

  // Each element, in order, with its value; the copied document's text and
  // CDATA nodes (no name) are the only nodes the taken one lacks.
  auto walk = [](ZNXmlRapidParse& xml) {
    std::string seen;
    void* list = xml.RootElement();
    seen += xml.GetElementNameA(list) + std::string("=") + xml.GetElementValue(list) + ";";
    for (void* g = xml.GetChildElement(list); g != nullptr; g = xml.GetNextElement(g)) {
      if (*xml.GetElementNameA(g) == '\0') continue;
      for (void* child = xml.GetChildElement(g); child != nullptr;
           child = xml.GetNextElement(child)) {
        if (*xml.GetElementNameA(child) == '\0') continue;
        seen += xml.GetElementNameA(child) + std::string("=") + xml.GetElementValue(child) + ";";
      }
    }
    return seen;
  };
  EXPECT_EQ("list=loose;n=x&y;b=b1;n=two;", walk(copied));
  EXPECT_EQ(walk(copied), walk(taken));
  EXPECT_EQ(L"g", taken.GetElementName(taken.GetChildElement(taken.RootElement())));

  ZNBuffer<char> printed;
  EXPECT_FALSE(taken.SaveToBuffer(printed));
  qvtest::ScopedTempDir dir;
  EXPECT_FALSE(taken.SaveFile(dir.Join(L"taken.xml")));
  // Parsed again from a copy, it prints as any other.
  ASSERT_TRUE(taken.ParseXmlBuff("<r>v</r>"));
  EXPECT_TRUE(taken.SaveToBuffer(printed));

  ZNBuffer<char> unterminated(3);
  std::memcpy(unterminated.data(), "<r>", 3);
  EXPECT_FALSE(taken.ParseTakenText(unterminated));
  ZNBuffer<char> none;
  EXPECT_FALSE(taken.ParseTakenText(none));
}

TEST(ZNXmlRapidParseTest, EmptyValuesAndDuplicateAttributes) {
  ZNXmlRapidParse xml;
  ASSERT_TRUE(xml.ParseXmlBuff("<r empty=\"\"><e/></r>"));
  void* root = xml.RootElement();
  std::wstring out = L"x";
  EXPECT_TRUE(xml.GetElementValue(xml.GetChildElement(root), out));
  EXPECT_EQ(L"", out);
  out = L"x";
  EXPECT_FALSE(xml.GetElementAttributeValue(root, L"empty", out, false));
  EXPECT_EQ(L"", out);

  xml.AddAttribute(root, L"k", L"1");
  xml.AddAttribute(root, L"k", L"2");  // appended, not replaced
  std::wstring names;
  for (void* a = xml.GetFirstAttribute(root); a != nullptr; a = xml.GetNextAttribute(a)) {
    std::wstring name, value;
    xml.GetAttributeName(a, name);
    xml.GetAttributeValue(a, value);
    names += name + L"=" + value + L";";
  }
  EXPECT_EQ(L"empty=;k=1;k=2;", names);
}

TEST(ZNXmlRapidParseTest, ValueEditsPrependOrReplaceAndReachTheOutput) {
  ZNXmlRapidParse xml;
  ASSERT_TRUE(xml.ParseXmlBuff("<r><v>B</v></r>"));
  void* v = xml.GetChildElement(xml.RootElement());
  xml.AddElementValue(v, L"A");
  EXPECT_STREQ("AB", xml.GetElementValue(v));
  EXPECT_NE(std::string::npos, Print(xml).find("<v>AB</v>")) << Print(xml);
  xml.SetElementValue(v, L"C");
  EXPECT_NE(std::string::npos, Print(xml).find("<v>C</v>")) << Print(xml);
}

TEST(ZNXmlRapidParseTest, PrintsWithTabsAndDeclarationAttributesInOrder) {
  ZNXmlRapidParse xml;
  xml.AddDeclaration(L"1.0", L"GBK", L"no");
  void* root = xml.CreateRootElement(L"list");
  xml.AddElementValue(xml.AddChildElement(root, L"item"), L"1");
  EXPECT_EQ("<?xml version=\"1.0\" encoding=\"GBK\" standalone=\"no\"?>\n<list>\n\t<item>1</item>\n</list>\n\n",
            Print(xml));
  // SaveToBuffer keeps the leading bytes while it resizes, and leaves the
  // data length alone.
  ZNBuffer<char> out(4);
  out.SetDataLength(3);
  ASSERT_TRUE(xml.SaveToBuffer(out));
  EXPECT_EQ(3u, out.GetDataLength());
  EXPECT_EQ(Print(xml).size(), out.GetCapacity());
}

TEST(ZNXmlRapidParseTest, ParseErrorIsReportedNotThrown) {
  ZNXmlRapidParse xml;
  ASSERT_TRUE(xml.ParseXmlBuff("<ok/>"));
  EXPECT_FALSE(xml.ParseXmlBuff("<a><b/><c>"));
  // The earlier document is gone: the flag says so.
  EXPECT_FALSE(xml.IsLoadSuccess());
  EXPECT_EQ(nullptr, xml.GetElement(L"ok"));
  EXPECT_FALSE(xml.ParseXmlBuff(nullptr));
}

TEST(ZNXmlRapidParseTest, LoadsFilesOthersHoldOrThatAreReadOnly) {
  qvtest::ScopedTempDir dir;
  const std::wstring path = dir.Join(L"list.xml");
  ASSERT_TRUE(qvtest::WriteFileBytes(path, "<list><f>x</f></list>"));

  HANDLE held = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, held);
  ZNXmlRapidParse whileHeld(path);
  EXPECT_TRUE(whileHeld.IsLoadSuccess());
  CloseHandle(held);

  ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
  ZNXmlRapidParse readOnly;
  EXPECT_TRUE(readOnly.LoadXmlFile(path));
  EXPECT_STREQ("x", readOnly.GetElementValue(readOnly.GetChildElement(readOnly.RootElement())));
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);

  // An empty file holds an empty document.
  const std::wstring empty = dir.Join(L"empty.xml");
  ASSERT_TRUE(qvtest::WriteFileBytes(empty, ""));
  EXPECT_TRUE(readOnly.LoadXmlFile(empty));
  EXPECT_EQ(nullptr, readOnly.RootElement());
}

// Changed documents, as lists and replies from outside arrive: each parse
// returns in time and memory, and a document that parses prints a text
// that parses again. (Not to the same print: indenting adds white space to
// the text beside elements.) A character reference the parser reads as NUL
// (&#0;, or one past 32 bits, which wraps) prints a text cut at the NUL;
// such documents are counted, not checked.
TEST(ZNXmlRapidParseSearchTest, ChangedDocumentsParseOrFailCleanly) {
  const std::vector<std::string> seeds = {
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<list version=\"3\" md5=\"0a1b\">"
      "<item id=\"1\" name=\"a&amp;b\">one</item><item id=\"2\"><![CDATA[<two>]]></item>"
      "<!-- note --><empty/></list>",
      "<r a='1' b=\"&#x4E2D;&#20013;\">text &lt;&gt;<c>more</c>tail</r>",
  };
  qvtest::InputSearch search("XML documents", 3000);
  unsigned cut_at_nul = 0;
  search.Run(seeds, [&cut_at_nul](const std::string& input, std::string& why) {
    ZNXmlRapidParse xml;
    if (!xml.ParseXmlBuff(input.c_str())) return true;
    const std::string printed = Print(xml);
    const size_t text_end = printed.find_last_not_of('\0');
    if (text_end != std::string::npos && printed.find('\0') < text_end) {
      ++cut_at_nul;
      return true;
    }
    ZNXmlRapidParse again;
    if (!again.ParseXmlBuff(printed.c_str())) {
      why = "its print does not parse: " + printed;
      return false;
    }
    return true;
  });
  std::printf("XML documents whose print a NUL cut short: %u\n", cut_at_nul);
}

}  // namespace
