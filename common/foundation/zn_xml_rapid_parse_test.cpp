#include "common/foundation/zn_xml_rapid_parse.h"

#include <windows.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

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

}  // namespace
