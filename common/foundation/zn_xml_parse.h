#ifndef COMMON_FOUNDATION_ZN_XML_PARSE_H_
#define COMMON_FOUNDATION_ZN_XML_PARSE_H_

#include <string>

#include "common/foundation/i_xml_parse.h"
#include "common/foundation/zn_buffer.h"
#include "common/foundation/zn_export.h"

namespace ZnLib {

namespace internal {
class ZNXmlHtmlDocument;
}  // namespace internal

// IXmlParse over TinyXML. Handles are TiXmlElement (or TiXmlAttribute) nodes.
// Child and sibling steps visit elements only; text, comments and
// declarations are skipped.
//
// Besides strict XML it reads everyday HTML when SetHtmlFilter(true) is on:
// attributes without "=" are accepted, and meta, p and DT elements (and
// every element whose name starts so) end at their start tag. That mode is
// lenient, not an HTML parser: entities, scripts and unclosed elements of
// other names still fail as in XML.
//
// Loading clears the document first; ParseXmlBuff adds what it parses after
// the nodes already there. Nothing throws.
class ZN_API ZNXmlParse : public IXmlParse {
 public:
  ZNXmlParse();
  // Loads the file at once; see IsLoadSuccess for the outcome.
  explicit ZNXmlParse(const std::wstring& path);
  ~ZNXmlParse() override;

  ZNXmlParse(const ZNXmlParse&) = delete;
  ZNXmlParse& operator=(const ZNXmlParse&) = delete;

  bool LoadXmlFile(const std::wstring& path) override;
  bool ParseXmlBuff(const char* text) override;
  void* GetElement(const std::wstring& name) override;
  void* GetElement(const std::wstring& name, const std::wstring& childName) override;
  std::wstring GetElementName(void* element) override;
  const char* GetElementNameA(void* element) override;
  void* GetFirstElement(const std::wstring& name, void* start) override;
  void* GetChildElement(void* element, const std::wstring& name) override;
  void* GetChildElement(void* element) override;
  void* GetChildElement(const std::wstring& name) override;
  void* GetNextElement(void* element) override;
  const char* GetElementValue(void* element) override;
  bool GetElementValue(void* element, std::wstring& out) override;
  bool GetElementAttributeValue(void* element, const std::wstring& attributeName,
                                std::wstring& out, bool utf8) override;
  void* GetFirstAttribute(void* element) override;
  void* GetNextAttribute(void* attribute) override;
  bool GetAttributeName(void* attribute, std::wstring& out) override;
  bool GetAttributeValue(void* attribute, std::wstring& out) override;
  bool NoChildren(void* element, bool& out) const override;
  void* RootElement() override;
  void Clear() override;
  void* CreateRootElement(const std::wstring& name) override;
  void* AddChildElement(void* parent, const std::wstring& name) override;
  void RemoveChildElement(void* parent, void* child) override;
  void AddElementValue(void* element, const std::wstring& text) override;
  void SetElementValue(void* element, const std::wstring& text) override;
  void AddAttribute(void* element, const std::wstring& name, const std::wstring& value) override;
  void AddDeclaration(const std::wstring& version, const std::wstring& encoding,
                      const std::wstring& standalone) override;
  void AddComment(void* parent, const std::wstring& text) override;
  // Indented output; false when nothing could be written in full.
  bool SaveFile(const std::wstring& path) override;
  // Four-space indentation, "\n" line breaks.
  bool SaveToBuffer(ZNBuffer<char>& out) override;
  bool IsLoadSuccess() const override;

  // Without `formatted` the document is written compact (no indentation, no
  // line breaks); true only when every byte was written.
  bool SaveFile(const std::wstring& path, bool formatted);

  // Switches the lenient HTML reading for later loads and parses; returns
  // whether it is now on.
  bool SetHtmlFilter(bool on);

 private:
  std::wstring m_path;
  internal::ZNXmlHtmlDocument* m_document;
  bool m_loaded;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_XML_PARSE_H_
