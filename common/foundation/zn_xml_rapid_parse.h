#ifndef COMMON_FOUNDATION_ZN_XML_RAPID_PARSE_H_
#define COMMON_FOUNDATION_ZN_XML_RAPID_PARSE_H_

#include <string>

#include "common/foundation/i_xml_parse.h"
#include "common/foundation/zn_buffer.h"
#include "common/foundation/zn_export.h"

namespace rapidxml {
template <class Ch>
class xml_document;
}  // namespace rapidxml

namespace ZnLib {

// IXmlParse over RapidXML's in-place parser: fast, for reading lists such as
// the update and download lists by position. Handles are RapidXML nodes (or
// attributes).
//
// Unlike ZNXmlParse, the child and sibling steps visit nodes of every kind:
// text before a child element is a node of its own, while white space before
// a tag makes none. An element's value is the text of its first data node.
//
// The parsed text is always a private copy, so a caller's text is never
// written to. Names and texts added by the editing operations are copied into
// the document. A parse error leaves what was built before it in the
// document and a false result; nothing throws.
class ZN_API ZNXmlRapidParse : public IXmlParse {
 public:
  ZNXmlRapidParse();
  // Loads the file at once; see IsLoadSuccess for the outcome.
  explicit ZNXmlRapidParse(const std::wstring& path);
  ~ZNXmlRapidParse() override;

  ZNXmlRapidParse(const ZNXmlRapidParse&) = delete;
  ZNXmlRapidParse& operator=(const ZNXmlRapidParse&) = delete;

  // Reads the whole file, sharing it with readers (read-only files and files
  // other programs read load too).
  bool LoadXmlFile(const std::wstring& path) override;
  // A UTF-8 byte-order mark is skipped; the previous document is dropped.
  bool ParseXmlBuff(const char* text) override;
  // As ParseXmlBuff, for a document that is only read, on text taken over
  // from the caller (left empty; false when it holds no NUL): no copy is
  // made and no text nodes are kept. Every element keeps its value as with
  // ParseXmlBuff, but text and CDATA sections beside elements are dropped,
  // and the document cannot be saved (SaveFile and SaveToBuffer fail). For
  // lists of many thousand elements read once, where the copy and the text
  // nodes cost more than parsing.
  bool ParseTakenText(ZNBuffer<char>& text);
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
  // True for every non-null element, also when its value is empty.
  bool GetElementValue(void* element, std::wstring& out) override;
  // False also for an attribute whose value is empty.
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
  // The value becomes `text` followed by the old value.
  void AddElementValue(void* element, const std::wstring& text) override;
  void SetElementValue(void* element, const std::wstring& text) override;
  // Appends even when an attribute of that name exists.
  void AddAttribute(void* element, const std::wstring& name, const std::wstring& value) override;
  void AddDeclaration(const std::wstring& version, const std::wstring& encoding,
                      const std::wstring& standalone) override;
  void AddComment(void* parent, const std::wstring& text) override;
  // Tab indentation, "\n" line breaks; false when the file can't be written
  // in full.
  bool SaveFile(const std::wstring& path) override;
  bool SaveToBuffer(ZNBuffer<char>& out) override;
  bool IsLoadSuccess() const override;

 private:
  // Parses m_text in place, with or without text nodes.
  bool ParseOwnText(bool textNodes);

  std::wstring m_path;
  bool m_loaded;
  // Parsed without text nodes: printing would lose the elements' texts.
  bool m_readOnly;
  // The document's strings point into this text: it lives as long as the
  // nodes parsed from it.
  ZNBuffer<char> m_text;
  rapidxml::xml_document<char>* m_document;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_XML_RAPID_PARSE_H_
