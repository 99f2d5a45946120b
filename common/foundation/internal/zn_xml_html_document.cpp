/*
 * Parses everyday HTML into TinyXML's node tree, loosening how elements and attributes are read.
 * In HTML mode the document's Parse settles the encoding, then loops: MakeNode picks a node type
 * from the characters after "<", the node is linked to its parent, and only then does it parse
 * itself. Elements recurse through Parse and ReadContent, and each step hands back the position
 * where the next one starts. Failures are recorded on the document by Fail, which finds it through
 * the parent links.
 */
#include "common/foundation/internal/zn_xml_html_document.h"

#include <cctype>
#include <string>

namespace ZnLib {
namespace internal {

namespace {

const unsigned char kUtf8Lead0 = 0xEF;
const unsigned char kUtf8Lead1 = 0xBB;
const unsigned char kUtf8Lead2 = 0xBF;

// A longer name matches too: "param" starts with "p", while "d" fails against "DT" because it runs
// out first. The casts matter, since tolower is undefined for the negative values a plain char can
// hold.
bool StartsWithNoCase(const std::string& text, const char* prefix) {
  size_t i = 0;
  for (; prefix[i] != '\0'; ++i) {
    if (i >= text.size()) return false;
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// TiXmlText::Blank, which TinyXML keeps to its own element class.
bool IsBlank(const std::string& text) {
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// HTML writes these without end tags often enough that pages must read.
bool EndsAtStartTag(const std::string& name) {
  return StartsWithNoCase(name, "meta") || StartsWithNoCase(name, "p") ||
         StartsWithNoCase(name, "DT");
}

}  // namespace

// An element parsed leniently. Once parsed it behaves as a TiXmlElement
// (Clone makes plain TinyXML elements). The TiXmlBase helpers it calls are
// protected, hence the class rather than free functions.
class ZNXmlHtmlElement : public TiXmlElement {
 public:
  ZNXmlHtmlElement() : TiXmlElement("") {}

  const char* Parse(const char* p, TiXmlParsingData* data, TiXmlEncoding encoding) override;

  // TinyXML's Identify, with the element replaced by a lenient one. The
  // caller links the node before parsing it, so that errors reach the
  // document.
  static TiXmlNode* MakeNode(const char* p, TiXmlEncoding encoding);

 private:
  const char* ReadAttribute(const char* p, TiXmlEncoding encoding);
  const char* ReadContent(const char* p, TiXmlEncoding encoding);
  // Does nothing for an element not linked under a document. Enclosing elements call this again as
  // a failure unwinds, but TinyXML's SetError keeps the first error, so the innermost cause is the
  // one reported.
  void Fail(int error, TiXmlEncoding encoding) {
    if (TiXmlDocument* document = GetDocument()) document->SetError(error, nullptr, nullptr, encoding);
  }
};

TiXmlNode* ZNXmlHtmlElement::MakeNode(const char* p, TiXmlEncoding encoding) {
  p = SkipWhiteSpace(p, encoding);
  if (p == nullptr || *p != '<') return nullptr;
  // Same order as TinyXML: declaration, comment, CDATA, other "<!" nodes,
  // elements, and anything else as an unknown node.
  TiXmlNode* node = nullptr;
  // "<!" is a prefix of both the comment and the CDATA openings, so testing it before them would
  // turn both into unknown nodes. The caller owns the returned node until it links it.
  if (StringEqual(p, "<?xml", true, encoding)) {
    node = new TiXmlDeclaration();
  } else if (StringEqual(p, "<!--", false, encoding)) {
    node = new TiXmlComment();
  } else if (StringEqual(p, "<![CDATA[", false, encoding)) {
    TiXmlText* text = new TiXmlText("");
    text->SetCDATA(true);
    node = text;
  } else if (StringEqual(p, "<!", false, encoding)) {
    node = new TiXmlUnknown();
  } else if (IsAlpha(static_cast<unsigned char>(p[1]), encoding) || p[1] == '_') {
    node = new ZNXmlHtmlElement();
  } else {
    node = new TiXmlUnknown();
  }
  return node;
}

// Returns the position just past the element, or null once an error has been recorded. A partly
// read element stays linked in the tree.
const char* ZNXmlHtmlElement::Parse(const char* p, TiXmlParsingData* /*data*/,
                                    TiXmlEncoding encoding) {
  p = SkipWhiteSpace(p, encoding);
  if (p == nullptr || *p != '<') {
    Fail(TIXML_ERROR_PARSING_ELEMENT, encoding);
    return nullptr;
  }
  std::string name;
  p = ReadName(SkipWhiteSpace(p + 1, encoding), &name, encoding);
  if (p == nullptr || *p == '\0') {
    Fail(TIXML_ERROR_FAILED_TO_READ_ELEMENT_NAME, encoding);
    return nullptr;
  }
  SetValue(name);
  const bool endsAtStartTag = EndsAtStartTag(name);

  // Each round either ends the tag or consumes one attribute. ReadName fails on a character that
  // can't start a name, so the loop can't stand still.
  while (true) {
    p = SkipWhiteSpace(p, encoding);
    if (p == nullptr || *p == '\0') {
      Fail(TIXML_ERROR_READING_ATTRIBUTES, encoding);
      return nullptr;
    }
    if (*p == '/') {
      if (p[1] != '>') {
        Fail(TIXML_ERROR_PARSING_EMPTY, encoding);
        return nullptr;
      }
      return p + 2;
    }
    if (*p == '>') {
      if (endsAtStartTag) return p + 1;
      p = ReadContent(p + 1, encoding);
      // Null means the content failed to parse or ran out; a NUL means only white space was left.
      // Otherwise p stands at some "</", not yet known to be ours.
      if (p == nullptr || *p == '\0') {
        Fail(TIXML_ERROR_READING_END_TAG, encoding);
        return nullptr;
      }
      const std::string endTag = "</" + name;
      // StringEqual accepts a prefix, so for an element "b" the text "</bold>" passes here and is
      // rejected below, where "o" stands in place of ">". Letter case must match the start tag.
      if (!StringEqual(p, endTag.c_str(), false, encoding)) {
        Fail(TIXML_ERROR_READING_END_TAG, encoding);
        return nullptr;
      }
      p = SkipWhiteSpace(p + endTag.size(), encoding);
      if (p == nullptr || *p != '>') {
        Fail(TIXML_ERROR_READING_END_TAG, encoding);
        return nullptr;
      }
      return p + 1;
    }
    p = ReadAttribute(p, encoding);
    if (p == nullptr || *p == '\0') {
      Fail(TIXML_ERROR_PARSING_ELEMENT, encoding);
      return nullptr;
    }
  }
}

// Returns null without recording an error; Parse does that for it. On success p stands right after
// the attribute, before any white space when it had a value.
const char* ZNXmlHtmlElement::ReadAttribute(const char* p, TiXmlEncoding encoding) {
  std::string name;
  p = ReadName(p, &name, encoding);
  if (p == nullptr || *p == '\0') return nullptr;
  std::string value;
  const char* afterName = SkipWhiteSpace(p, encoding);
  if (afterName != nullptr && *afterName == '=') {
    p = SkipWhiteSpace(afterName + 1, encoding);
    if (p == nullptr || *p == '\0') return nullptr;
    if (*p == '\'' || *p == '"') {
      // The value ends at the same quote that opened it, so title="it's" keeps its apostrophe.
      const char end[2] = {*p, '\0'};
      p = ReadText(p + 1, &value, false, end, false, encoding);
    } else {
      // Unquoted, as TinyXML allows; a stray quote means the tag is garbled.
      while (*p != '\0' && !IsWhiteSpace(*p) && *p != '/' && *p != '>') {
        if (*p == '\'' || *p == '"') return nullptr;
        value += *p++;
      }
    }
  } else {
    // A bare HTML attribute ("selected", "nowrap") has the empty value and
    // leaves what follows to be read as the next attribute.
    p = afterName;
  }
  // A bare attribute has an empty value, not a missing one, so "nowrap nowrap" counts as a
  // duplicate too.
  if (Attribute(name) != nullptr) return nullptr;  // duplicates fail as in XML
  SetAttribute(name, value);
  return p;
}

// Reads children until an end tag and returns its position without consuming it; Parse checks
// whose it is. Nested elements come back here through their own Parse.
const char* ZNXmlHtmlElement::ReadContent(const char* p, TiXmlEncoding encoding) {
  const char* withWhiteSpace = p;
  p = SkipWhiteSpace(p, encoding);
  while (p != nullptr && *p != '\0') {
    if (*p != '<') {
      TiXmlNode* text = LinkEndChild(new TiXmlText(""));
      // When white space is not condensed, the text must start at the position saved before
      // skipping, or its leading blanks would be lost.
      p = text->Parse(IsWhiteSpaceCondensed() ? p : withWhiteSpace, nullptr, encoding);
      // Text can still be blank once decoded, for example a lone "&#32;". RemoveChild deletes the
      // node, but p points into the input and stays valid.
      if (IsBlank(text->ValueStr())) RemoveChild(text);
    } else {
      if (StringEqual(p, "</", false, encoding)) return p;
      TiXmlNode* node = MakeNode(p, encoding);
      if (node == nullptr) return nullptr;
      // Linking hands ownership to this element, so the node is freed with the tree even if its
      // parsing fails.
      LinkEndChild(node);
      p = node->Parse(p, nullptr, encoding);
    }
    withWhiteSpace = p;
    p = SkipWhiteSpace(p, encoding);
  }
  if (p == nullptr) Fail(TIXML_ERROR_READING_ELEMENT_VALUE, encoding);
  return p;
}

// A null result does not mean failure: SkipWhiteSpace gives null at the end of the input, so a
// page that ends right after its last tag returns null as well. Error() tells the two apart.
const char* ZNXmlHtmlDocument::Parse(const char* p, TiXmlParsingData* data,
                                     TiXmlEncoding encoding) {
  if (!m_html) return TiXmlDocument::Parse(p, data, encoding);

  ClearError();
  if (p == nullptr || *p == '\0') {
    SetError(TIXML_ERROR_DOCUMENT_EMPTY, nullptr, nullptr, TIXML_ENCODING_UNKNOWN);
    return nullptr;
  }
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(p);
  // This must precede the skip below, which steps over the mark only under UTF-8; otherwise the
  // first character would not be "<" and the page would count as empty.
  if (encoding == TIXML_ENCODING_UNKNOWN && bytes[0] == kUtf8Lead0 && bytes[1] == kUtf8Lead1 &&
      bytes[2] == kUtf8Lead2) {
    encoding = TIXML_ENCODING_UTF8;
  }
  p = SkipWhiteSpace(p, encoding);
  while (p != nullptr && *p != '\0') {
    TiXmlNode* node = ZNXmlHtmlElement::MakeNode(p, encoding);
    // Top-level text ends the parse without an error: "<a></a>tail" keeps the element and returns
    // the position of "tail".
    if (node == nullptr) break;
    LinkEndChild(node);
    p = node->Parse(p, nullptr, encoding);
    // Reached only while the encoding is open, so one passed in or set by a byte-order mark wins
    // over the declaration. A declaration naming none means UTF-8; "gb2312" gives the legacy
    // encoding.
    if (encoding == TIXML_ENCODING_UNKNOWN && node->ToDeclaration() != nullptr) {
      const char* declared = node->ToDeclaration()->Encoding();
      encoding = (*declared == '\0' || StringEqual(declared, "UTF-8", true, TIXML_ENCODING_UNKNOWN) ||
                  StringEqual(declared, "UTF8", true, TIXML_ENCODING_UNKNOWN))
                     ? TIXML_ENCODING_UTF8
                     : TIXML_ENCODING_LEGACY;
    }
    p = SkipWhiteSpace(p, encoding);
  }
  if (FirstChild() == nullptr) {
    SetError(TIXML_ERROR_DOCUMENT_EMPTY, nullptr, nullptr, encoding);
    return nullptr;
  }
  return p;
}

}  // namespace internal
}  // namespace ZnLib
