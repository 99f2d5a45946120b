/*
 * Runs the same checks against the TinyXML and RapidXML backends, so a difference between them
 * shows up as one failing instance. Each test gets a fresh parser and temporary folder from the
 * fixture and works through opaque node handles. Where saved output matters, a second parser reads
 * it back, which proves that the text holds the change and not just the tree in memory. An
 * independent lint check also judges the saved files.
 */
#include "common/foundation/i_xml_parse.h"

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/foundation/zn_xml_parse.h"
#include "common/foundation/zn_xml_rapid_parse.h"
#include "testing/scoped_temp_dir.h"
#include "testing/xml_lint.h"

// Behaviour both readers share, run through the one interface.

namespace {

using ZnLib::IXmlParse;
using ZnLib::ZNBuffer;

// One backend under test. The factory is kept instead of an instance because the round-trip tests
// need a second, empty parser of the same kind.
struct Reader {
  const char* name;
  std::function<std::unique_ptr<IXmlParse>()> make;
};

// A further IXmlParse implementation added here runs through every TEST_P below.
const Reader kReaders[] = {
    {"TinyXml", [] { return std::unique_ptr<IXmlParse>(new ZnLib::ZNXmlParse()); }},
    {"RapidXml", [] { return std::unique_ptr<IXmlParse>(new ZnLib::ZNXmlRapidParse()); }},
};

class XmlReaderTest : public ::testing::TestWithParam<Reader> {
 protected:
  std::unique_ptr<IXmlParse> xml_ = GetParam().make();
  qvtest::ScopedTempDir dir_;
};

// White space only between elements: both readers then see the same nodes.
const char kSongs[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<songs count=\"2\" title=\"Caf\xC3\xA9\">\n"
    "  <song id=\"1\" level=\"easy\">Ode &amp; Joy</song>\n"
    "  <song id=\"2\">Canon</song>\n"
    "  <empty/>\n"
    "</songs>\n";

// Drops the success flag, so a failed read has to show up in the caller's comparison.
std::wstring Value(IXmlParse& xml, void* element) {
  std::wstring value;
  xml.GetElementValue(element, value);
  return value;
}

std::wstring Attribute(IXmlParse& xml, void* element, const wchar_t* name) {
  std::wstring value;
  xml.GetElementAttributeValue(element, name, value, false);
  return value;
}

TEST_P(XmlReaderTest, LoadWalkChangeSaveAndReload) {
  const std::wstring path = dir_.Join(L"songs.xml");
  ASSERT_TRUE(qvtest::WriteFileBytes(path, kSongs));
  ASSERT_TRUE(xml_->LoadXmlFile(path));
  EXPECT_TRUE(xml_->IsLoadSuccess());

  void* root = xml_->GetElement(L"songs");
  ASSERT_NE(nullptr, root);
  EXPECT_EQ(root, xml_->RootElement());
  std::wstring title;
  // Passing true decodes the bytes C3 A9 as UTF-8, giving the single character U+00E9 whatever the
  // ANSI code page is.
  ASSERT_TRUE(xml_->GetElementAttributeValue(root, L"title", title, true));
  EXPECT_EQ(L"Caf\u00e9", title);

  void* first = xml_->GetChildElement(root);
  ASSERT_NE(nullptr, first);
  EXPECT_STREQ("song", xml_->GetElementNameA(first));
  EXPECT_STREQ("Ode & Joy", xml_->GetElementValue(first));
  void* second = xml_->GetNextElement(first);
  EXPECT_EQ(L"Canon", Value(*xml_, second));
  // Of the two song elements the two-name lookup must give the first, as the very same handle that
  // walking the children gave.
  EXPECT_EQ(first, xml_->GetElement(L"songs", L"song"));
  EXPECT_EQ(nullptr, xml_->GetElement(L"none", L"song"));
  void* empty = xml_->GetNextElement(second);
  EXPECT_EQ(L"empty", xml_->GetElementName(empty));
  EXPECT_EQ(nullptr, xml_->GetNextElement(empty));
  bool noChildren = false;
  ASSERT_TRUE(xml_->NoChildren(empty, noChildren));
  EXPECT_TRUE(noChildren);
  // The first song holds only text, and that text counts as a child. Reusing the variable, now
  // true, also proves that the call writes false instead of leaving it alone.
  ASSERT_TRUE(xml_->NoChildren(first, noChildren));
  EXPECT_FALSE(noChildren);

  // Attributes in document order.
  std::wstring names;
  for (void* a = xml_->GetFirstAttribute(first); a != nullptr; a = xml_->GetNextAttribute(a)) {
    std::wstring name, value;
    ASSERT_TRUE(xml_->GetAttributeName(a, name));
    ASSERT_TRUE(xml_->GetAttributeValue(a, value));
    names += name + L"=" + value + L";";
  }
  EXPECT_EQ(L"id=1;level=easy;", names);
  // Starts out filled so that the empty string expected below proves a failed lookup clears the
  // output.
  std::wstring missing = L"old";
  EXPECT_FALSE(xml_->GetElementAttributeValue(first, L"nope", missing, false));
  EXPECT_EQ(L"", missing);

  // Change: a value, an attribute, a new child, a removal.
  xml_->SetElementValue(second, L"Canon in D");
  xml_->AddAttribute(second, L"level", L"hard");
  // The new song goes behind the existing children, so after the reload it is expected third,
  // following Canon in D.
  void* added = xml_->AddChildElement(root, L"song");
  xml_->AddAttribute(added, L"id", L"3");
  // The angle brackets must be escaped on saving, or the reload would see an element called on
  // inside the text.
  xml_->AddElementValue(added, L"Air <on> G");
  // The handle in empty is dead from here on. The removal is confirmed after the reload, where the
  // third song has no next element.
  xml_->RemoveChildElement(root, empty);

  const std::wstring saved = dir_.Join(L"saved.xml");
  ASSERT_TRUE(xml_->SaveFile(saved));
  EXPECT_TRUE(qvtest::XmlLintAccepts(saved));

  std::unique_ptr<IXmlParse> again = GetParam().make();
  ASSERT_TRUE(again->LoadXmlFile(saved));
  void* song = again->GetChildElement(again->GetElement(L"songs"), L"song");
  EXPECT_EQ(L"Ode & Joy", Value(*again, song));
  song = again->GetNextElement(song);
  EXPECT_EQ(L"Canon in D", Value(*again, song));
  EXPECT_EQ(L"hard", Attribute(*again, song, L"level"));
  song = again->GetNextElement(song);
  EXPECT_EQ(L"Air <on> G", Value(*again, song));
  EXPECT_EQ(L"3", Attribute(*again, song, L"id"));
  EXPECT_EQ(nullptr, again->GetNextElement(song));
}

TEST_P(XmlReaderTest, BuildsDocumentAndPrintsIntoBufferCapacity) {
  xml_->AddDeclaration(L"1.0", L"UTF-8", L"yes");
  void* root = xml_->CreateRootElement(L"list");
  xml_->AddComment(root, L"generated");
  void* item = xml_->AddChildElement(root, L"item");
  xml_->AddAttribute(item, L"name", L"a&b");
  xml_->AddElementValue(item, L"1");

  ZNBuffer<char> out;
  ASSERT_TRUE(xml_->SaveToBuffer(out));
  // The data length stays 0 although text was printed, which is why the string below is built from
  // the capacity.
  EXPECT_EQ(0u, out.GetDataLength());
  ASSERT_GT(out.GetCapacity(), 0u);
  const std::string text(out.data(), out.GetCapacity());
  EXPECT_EQ(std::string::npos, text.find('\0'));
  // Position 0 means that nothing precedes the declaration. The match stops before the closing
  // mark, so it doesn't fix what follows the last attribute.
  EXPECT_EQ(0u, text.find("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"")) << text;
  EXPECT_NE(std::string::npos, text.find("<!--generated-->")) << text;
  EXPECT_NE(std::string::npos, text.find("name=\"a&amp;b\"")) << text;

  const std::wstring path = dir_.Join(L"built.xml");
  ASSERT_TRUE(qvtest::WriteFileBytes(path, text));
  EXPECT_TRUE(qvtest::XmlLintAccepts(path));

  std::unique_ptr<IXmlParse> again = GetParam().make();
  // The parser takes a NUL-terminated text, which the printed buffer is not; the std::string copy
  // supplies the terminator.
  ASSERT_TRUE(again->ParseXmlBuff(text.c_str()));
  // The search starts at list itself and descends, passing the comment node that was added before
  // item.
  void* parsedItem = again->GetFirstElement(L"item", again->GetElement(L"list"));
  EXPECT_EQ(L"a&b", Attribute(*again, parsedItem, L"name"));
  EXPECT_EQ(L"1", Value(*again, parsedItem));
}

TEST_P(XmlReaderTest, FirstElementSearchIsDepthFirst) {
  ASSERT_TRUE(xml_->ParseXmlBuff("<r><a><x id=\"1\"/></a><x id=\"2\"/></r>"));
  // The x with id 1 sits one level deeper but comes first, because the descendants of a are
  // visited before its sibling. A breadth-first search would give id 2.
  void* found = xml_->GetFirstElement(L"x", xml_->RootElement());
  EXPECT_EQ(L"1", Attribute(*xml_, found, L"id"));
  void* a = xml_->GetChildElement(xml_->RootElement());
  // Starting at the sibling of a shows that the start node itself can match and that the search
  // doesn't go back to earlier siblings.
  void* second = xml_->GetFirstElement(L"x", xml_->GetNextElement(a));
  EXPECT_EQ(L"2", Attribute(*xml_, second, L"id"));
  EXPECT_EQ(nullptr, xml_->GetFirstElement(L"nothing", xml_->RootElement()));
  EXPECT_EQ(nullptr, xml_->GetFirstElement(L"x", nullptr));
  // This overload takes the name of the parent, not of the child: no element is called missing, so
  // there is no child to return. With r it gives a.
  EXPECT_EQ(nullptr, xml_->GetChildElement(L"missing"));
  EXPECT_EQ(L"a", xml_->GetElementName(xml_->GetChildElement(L"r")));
}

TEST_P(XmlReaderTest, NullHandlesGiveNeutralResults) {
  // The document has an attribute and a text, so the neutral results below come from the null
  // handles and not from an empty tree.
  ASSERT_TRUE(xml_->ParseXmlBuff("<r a=\"1\">t</r>"));
  std::wstring out = L"x";
  bool flag = false;
  EXPECT_EQ(L"", xml_->GetElementName(nullptr));
  EXPECT_STREQ("", xml_->GetElementNameA(nullptr));
  EXPECT_STREQ("", xml_->GetElementValue(nullptr));
  EXPECT_FALSE(xml_->GetElementValue(nullptr, out));
  EXPECT_FALSE(xml_->GetElementAttributeValue(nullptr, L"a", out, false));
  // A bare nullptr selects the void* overload here, not the one taking a name.
  EXPECT_EQ(nullptr, xml_->GetChildElement(nullptr));
  EXPECT_EQ(nullptr, xml_->GetChildElement(nullptr, L"a"));
  EXPECT_EQ(nullptr, xml_->GetNextElement(nullptr));
  EXPECT_EQ(nullptr, xml_->GetFirstAttribute(nullptr));
  EXPECT_EQ(nullptr, xml_->GetNextAttribute(nullptr));
  EXPECT_FALSE(xml_->GetAttributeName(nullptr, out));
  EXPECT_FALSE(xml_->GetAttributeValue(nullptr, out));
  EXPECT_FALSE(xml_->NoChildren(nullptr, flag));
  // Has no result to check; the test only needs it to return without crashing.
  xml_->RemoveChildElement(nullptr, nullptr);
  // A child of another parent is left alone rather than tripping the library.
  void* inner = xml_->AddChildElement(xml_->RootElement(), L"inner");
  xml_->RemoveChildElement(nullptr, inner);
  EXPECT_EQ(inner, xml_->GetChildElement(xml_->RootElement(), L"inner"));
  EXPECT_EQ(L"r", xml_->GetElementName(xml_->RootElement()));
}

TEST_P(XmlReaderTest, FailuresShowInResultsAndLoadFlag) {
  EXPECT_FALSE(xml_->IsLoadSuccess());
  EXPECT_FALSE(xml_->LoadXmlFile(dir_.Join(L"missing.xml")));
  EXPECT_FALSE(xml_->IsLoadSuccess());
  EXPECT_FALSE(xml_->ParseXmlBuff("<a><b></a>"));
  EXPECT_FALSE(xml_->IsLoadSuccess());
  EXPECT_FALSE(xml_->LoadXmlFile(L""));

  // Nothing to save to: no path given, none stored.
  EXPECT_FALSE(xml_->SaveFile(L""));
  // Parsing from memory succeeds after the earlier failures, so a failed load doesn't leave the
  // parser unusable and the flag follows the latest attempt.
  ASSERT_TRUE(xml_->ParseXmlBuff("<ok/>"));
  EXPECT_TRUE(xml_->IsLoadSuccess());
  // A write that cannot happen is reported.
  EXPECT_FALSE(xml_->SaveFile(dir_.Join(L"no-such-folder\\out.xml")));
  xml_->Clear();
  EXPECT_FALSE(xml_->IsLoadSuccess());
  EXPECT_EQ(nullptr, xml_->RootElement());
}

TEST_P(XmlReaderTest, NonAnsiPathsLoadAndSave) {
  // Chinese and Cyrillic letters in one name would be lost if the path went through a Western ANSI
  // code page on its way to the file system.
  const std::wstring path = dir_.Join(L"\u4e50\u8c31-\u0436.xml");
  ASSERT_TRUE(qvtest::WriteFileBytes(path, "<a>1</a>"));
  ASSERT_TRUE(xml_->LoadXmlFile(path));
  xml_->SetElementValue(xml_->RootElement(), L"2");
  ASSERT_TRUE(xml_->SaveFile(L""));  // the stored path
  std::unique_ptr<IXmlParse> again = GetParam().make();
  // Reading 2 from the original path proves both that loading stored the path intact and that the
  // empty-path save wrote there.
  ASSERT_TRUE(again->LoadXmlFile(path));
  EXPECT_EQ(L"2", Value(*again, again->RootElement()));
}

// The judge itself: a broken file must not pass.
TEST(XmlLintTest, RejectsBrokenFile) {
  qvtest::ScopedTempDir dir;
  const std::wstring path = dir.Join(L"broken.xml");
  ASSERT_TRUE(qvtest::WriteFileBytes(path, "<a><b></a>"));
  EXPECT_FALSE(qvtest::XmlLintAccepts(path));
}

// The lambda puts the backend's name into the test name in place of an index. GoogleTest accepts
// only unique names of letters, digits and underscores, so the names in kReaders must keep to
// that.
INSTANTIATE_TEST_SUITE_P(Readers, XmlReaderTest, ::testing::ValuesIn(kReaders),
                         [](const ::testing::TestParamInfo<Reader>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
