#ifndef COMMON_FOUNDATION_INTERNAL_ZN_XML_HTML_DOCUMENT_H_
#define COMMON_FOUNDATION_INTERNAL_ZN_XML_HTML_DOCUMENT_H_

#include <tinyxml.h>

namespace ZnLib {
namespace internal {

// A TinyXML document that can also read everyday HTML. With the HTML mode
// off it is TinyXML's document unchanged. With it on, elements are parsed by
// our own layer (ZNXmlHtmlElement), which differs from TinyXML's in two ways:
//  - an attribute without "=" is accepted with an empty value;
//  - an element whose name starts with "meta", "p" or "DT" (any letter case)
//    ends at its start tag: it gets no content and no end tag is looked for,
//    so what follows becomes its siblings.
// Everything else (text, entities, comments, declarations, end tags) is read
// by TinyXML's own node parsers. In the HTML mode error positions
// (ErrorRow/ErrorCol) are not tracked, and a UTF-8 byte-order mark is read
// but not written back on save.
class ZNXmlHtmlDocument : public TiXmlDocument {
 public:
  ZNXmlHtmlDocument() = default;
  explicit ZNXmlHtmlDocument(const char* name) : TiXmlDocument(name) {}

  void SetHtmlMode(bool on) { m_html = on; }
  bool IsHtmlMode() const { return m_html; }

  const char* Parse(const char* p, TiXmlParsingData* data = nullptr,
                    TiXmlEncoding encoding = TIXML_DEFAULT_ENCODING) override;

 private:
  bool m_html = false;
};

}  // namespace internal
}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_INTERNAL_ZN_XML_HTML_DOCUMENT_H_
