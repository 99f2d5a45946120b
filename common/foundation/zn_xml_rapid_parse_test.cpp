#include "common/foundation/zn_xml_rapid_parse.h"

#include <windows.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/utf8_append.h"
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

// What a document's text says, read apart from the product: elements, their
// attributes in order, and their contents as the reader hands them out
// (each run of text that is not white space alone, and each CDATA section,
// as a nameless node; an element's value is its first such run of text).
struct XmlModel {
  std::string name;
  std::string value;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<XmlModel> children;
};

class XmlModelReader {
 public:
  enum Verdict { kRead, kNoCharacter, kNotModelled };
  explicit XmlModelReader(const std::string& text) : s_(text) {}

  // kNoCharacter: a character reference that names no character (none at
  // all, 0, or past U+10FFFF however many digits it has); such a document is
  // not XML, and must be refused.
  Verdict Read(XmlModel& root) {
    if (s_.find('\0') != std::string::npos) return kNotModelled;
    if (s_.compare(0, 3, "\xEF\xBB\xBF") == 0) at_ = 3;
    bool seen = false;
    for (;;) {
      Space();
      if (at_ >= s_.size()) return seen ? verdict_ : kNotModelled;
      if (s_[at_] != '<') return kNotModelled;
      if (Skipped()) continue;
      if (broken_) return kNotModelled;
      if (verdict_ != kRead) return verdict_;
      XmlModel element;
      if (!Element(element, 0)) return verdict_ == kRead ? kNotModelled : verdict_;
      if (!seen) root = element;
      seen = true;
    }
  }

 private:
  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  void Space() {
    while (at_ < s_.size() && IsSpace(s_[at_])) ++at_;
  }
  // A comment or a processing instruction (the declaration among them),
  // which the reader passes over.
  bool Skipped() {
    const bool comment = s_.compare(at_, 4, "<!--") == 0;
    const char* close = comment ? "-->" : s_.compare(at_, 2, "<?") == 0 ? "?>" : nullptr;
    if (close == nullptr) return false;
    // The end is looked for after the whole opening: "<!-->" opens a
    // comment and does not end it.
    const size_t end = s_.find(close, at_ + (comment ? 4 : 2));
    if (end == std::string::npos) {
      broken_ = true;  // not modelled: the document ends inside
      at_ = s_.size();
      return false;
    }
    at_ = end + std::strlen(close);
    return true;
  }
  bool Name(std::string& out) {
    const size_t from = at_;
    while (at_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[at_])) ||
                               std::strchr("_:.-", s_[at_]) != nullptr)) {
      ++at_;
    }
    out = s_.substr(from, at_ - from);
    return !out.empty() && !std::isdigit(static_cast<unsigned char>(out[0])) && out[0] != '-' && out[0] != '.';
  }
  static void Utf8(uint32_t code, std::string& out) { qvtest::AppendUtf8(code, out); }
  // Text up to `stop`, its references decoded; false when a reference names
  // no character.
  bool Text(char stop, std::string& out) {
    while (at_ < s_.size() && s_[at_] != stop) {
      if (s_[at_] != '&') {
        out += s_[at_++];
        continue;
      }
      static const char* const kNamed[][2] = {{"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"},
                                              {"&quot;", "\""}, {"&apos;", "'"}};
      bool named = false;
      for (const auto& entity : kNamed) {
        if (s_.compare(at_, std::strlen(entity[0]), entity[0]) == 0) {
          out += entity[1];
          at_ += std::strlen(entity[0]);
          named = true;
          break;
        }
      }
      if (named) continue;
      if (s_.compare(at_, 2, "&#") != 0) {
        out += s_[at_++];
        continue;
      }
      at_ += 2;
      const bool hex = at_ < s_.size() && s_[at_] == 'x';
      if (hex) ++at_;
      const size_t digits = at_;
      uint64_t code = 0;
      while (at_ < s_.size() && (hex ? std::isxdigit(static_cast<unsigned char>(s_[at_]))
                                     : std::isdigit(static_cast<unsigned char>(s_[at_])))) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s_[at_])));
        code = code * (hex ? 16 : 10) + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        if (code > 0x10FFFF) code = 0x110000;  // past every character, however long
        ++at_;
      }
      if (at_ == digits || at_ >= s_.size() || s_[at_] != ';' || code == 0 || code > 0x10FFFF) {
        verdict_ = kNoCharacter;
        return false;
      }
      ++at_;
      Utf8(static_cast<uint32_t>(code), out);
    }
    return true;
  }
  bool Element(XmlModel& out, int depth) {
    if (depth > 100) return false;
    ++at_;  // '<'
    if (!Name(out.name)) return false;
    for (;;) {
      Space();
      if (at_ >= s_.size()) return false;
      if (s_.compare(at_, 2, "/>") == 0) {
        at_ += 2;
        return true;
      }
      if (s_[at_] == '>') {
        ++at_;
        break;
      }
      std::string name, value;
      if (!Name(name)) return false;
      Space();
      if (at_ >= s_.size() || s_[at_] != '=') return false;
      ++at_;
      Space();
      if (at_ >= s_.size() || (s_[at_] != '"' && s_[at_] != '\'')) return false;
      const char quote = s_[at_++];
      if (!Text(quote, value) || at_ >= s_.size()) return false;
      ++at_;
      out.attributes.emplace_back(name, value);
    }
    bool valued = false;
    for (;;) {
      const size_t run = at_;
      Space();
      if (at_ >= s_.size()) return false;
      if (s_[at_] != '<') {
        at_ = run;
        XmlModel text;
        if (!Text('<', text.value)) return false;
        if (at_ >= s_.size()) return false;
        if (!valued) out.value = text.value;
        valued = true;
        out.children.push_back(text);
        continue;
      }
      if (s_.compare(at_, 2, "</") == 0) {
        at_ += 2;
        std::string name;
        if (!Name(name) || name != out.name) return false;
        Space();
        if (at_ >= s_.size() || s_[at_] != '>') return false;
        ++at_;
        return true;
      }
      if (s_.compare(at_, 9, "<![CDATA[") == 0) {
        const size_t end = s_.find("]]>", at_ + 9);
        if (end == std::string::npos) return false;
        XmlModel cdata;
        cdata.value = s_.substr(at_ + 9, end - at_ - 9);
        out.children.push_back(cdata);
        at_ = end + 3;
        continue;
      }
      if (Skipped()) continue;
      if (broken_ || s_.compare(at_, 2, "<!") == 0) return false;
      XmlModel child;
      if (!Element(child, depth + 1)) return false;
      out.children.push_back(child);
    }
  }

  const std::string& s_;
  size_t at_ = 0;
  bool broken_ = false;
  Verdict verdict_ = kRead;
};

// The bytes as the reader's wide texts give them back (the system's code page).
std::wstring Wide(const std::string& bytes) {
  if (bytes.empty()) return std::wstring();
  const int length = MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), &out[0], length);
  return out;
}

// Where the product's node differs from the model; "" where it does not.
std::string XmlDiffers(ZNXmlRapidParse& xml, void* node, const XmlModel& model, const std::string& where) {
  const std::string here = where + "/" + (model.name.empty() ? "(text)" : model.name);
  if (node == nullptr) return here + ": missing";
  if (xml.GetElementNameA(node) != model.name) return here + ": named " + xml.GetElementNameA(node);
  std::wstring value;
  xml.GetElementValue(node, value);
  if (value != Wide(model.value)) return here + ": a value other than the text's";
  void* attribute = xml.GetFirstAttribute(node);
  for (const auto& expected : model.attributes) {
    std::wstring name, got;
    if (attribute == nullptr) return here + ": attribute " + expected.first + " missing";
    xml.GetAttributeName(attribute, name);
    xml.GetAttributeValue(attribute, got);
    if (name != Wide(expected.first) || got != Wide(expected.second)) {
      return here + ": attribute " + expected.first + " read otherwise";
    }
    attribute = xml.GetNextAttribute(attribute);
  }
  if (attribute != nullptr) return here + ": an attribute the text does not have";
  void* child = xml.GetChildElement(node);
  for (const XmlModel& expected : model.children) {
    const std::string d = XmlDiffers(xml, child, expected, here);
    if (!d.empty()) return d;
    child = xml.GetNextElement(child);
  }
  return child == nullptr ? "" : here + ": a node the text does not have";
}

// Changed documents, as lists and replies from outside arrive: each parse
// returns in time and memory; a document that parses holds what its text
// says, read apart from the product (names, attribute values, texts,
// references decoded); and one with a character reference that names no
// character (0, or past U+10FFFF however many digits: 2^32 + 65 is not 'A')
// is refused.
TEST(ZNXmlRapidParseSearchTest, ChangedDocumentsParseToWhatTheirTextSays) {
  const std::vector<std::string> seeds = {
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<list version=\"3\" md5=\"0a1b\">"
      "<item id=\"1\" name=\"a&amp;b\">one</item><item id=\"2\"><![CDATA[<two>]]></item>"
      "<!-- note --><empty/></list>",
      "<r a='1' b=\"&#x4E2D;&#20013;\">text &lt;&gt;<c>more</c>tail</r>",
      "<f size=\"4294967297\" n=\"&#65;&#x41;\">&#x10FFFF;&#1114111;</f>",
  };
  qvtest::InputSearch search("XML documents", 3000, "xml-documents", 23261226);
  search.AddTokens(qvtest::search_tokens::Xml());
  unsigned compared = 0, refused = 0;
  search.Run(seeds, [&](const std::string& input, std::string& why) {
    ZNXmlRapidParse xml;
    const bool parsed = xml.ParseXmlBuff(input.c_str());
    XmlModel model;
    const XmlModelReader::Verdict verdict = XmlModelReader(input).Read(model);
    if (verdict == XmlModelReader::kNoCharacter) {
      ++refused;
      if (parsed) why = "a character reference that names no character was taken";
      return !parsed;
    }
    if (!parsed || verdict != XmlModelReader::kRead) return true;
    ++compared;
    why = XmlDiffers(xml, xml.RootElement(), model, "");
    return why.empty();
  });
  std::printf("XML documents held to their own text: %u; refused for a reference: %u\n", compared,
              refused);
}

}  // namespace
