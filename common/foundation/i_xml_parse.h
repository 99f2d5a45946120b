#ifndef COMMON_FOUNDATION_I_XML_PARSE_H_
#define COMMON_FOUNDATION_I_XML_PARSE_H_

#include <string>

#include "common/foundation/zn_buffer.h"

namespace ZnLib {

// The library's abstract XML document: load a file or parse a text, walk
// elements and attributes through opaque node handles, edit the tree and save
// it. ZNXmlParse (TinyXML) and ZNXmlRapidParse (RapidXML) implement it.
//
// Handles are the backend's own nodes (elements, or attributes for the
// attribute operations); they stay valid until the node is removed or the
// document is cleared, reparsed or destroyed. A null handle is accepted
// everywhere and gives a neutral result (null, "", false or nothing done).
//
// Names and texts cross as UTF-16 and are converted to and from the ANSI
// code page at every call; the tree keeps the document's own bytes. The
// `const char*` results point into the tree and live as long as the node.
//
// The order of the virtual operations is part of the exported interface:
// add new ones at the end only.
class IXmlParse {
 public:
  virtual ~IXmlParse() = default;

  virtual bool LoadXmlFile(const std::wstring& path) = 0;
  virtual bool ParseXmlBuff(const char* text) = 0;
  virtual void* GetElement(const std::wstring& name) = 0;
  virtual void* GetElement(const std::wstring& name, const std::wstring& childName) = 0;
  virtual std::wstring GetElementName(void* element) = 0;
  virtual const char* GetElementNameA(void* element) = 0;
  // Depth-first: `start` and each following sibling, each before its
  // descendants.
  virtual void* GetFirstElement(const std::wstring& name, void* start) = 0;
  virtual void* GetChildElement(void* element, const std::wstring& name) = 0;
  virtual void* GetChildElement(void* element) = 0;
  // The first child of GetElement(name).
  virtual void* GetChildElement(const std::wstring& name) = 0;
  virtual void* GetNextElement(void* element) = 0;
  virtual const char* GetElementValue(void* element) = 0;
  virtual bool GetElementValue(void* element, std::wstring& out) = 0;
  // With `utf8` the attribute's bytes are decoded as UTF-8, else as the ANSI
  // code page.
  virtual bool GetElementAttributeValue(void* element, const std::wstring& attributeName,
                                        std::wstring& out, bool utf8) = 0;
  virtual void* GetFirstAttribute(void* element) = 0;
  virtual void* GetNextAttribute(void* attribute) = 0;
  virtual bool GetAttributeName(void* attribute, std::wstring& out) = 0;
  virtual bool GetAttributeValue(void* attribute, std::wstring& out) = 0;
  virtual bool NoChildren(void* element, bool& out) const = 0;
  virtual void* RootElement() = 0;
  virtual void Clear() = 0;
  virtual void* CreateRootElement(const std::wstring& name) = 0;
  // A null parent means the document.
  virtual void* AddChildElement(void* parent, const std::wstring& name) = 0;
  virtual void RemoveChildElement(void* parent, void* child) = 0;
  virtual void AddElementValue(void* element, const std::wstring& text) = 0;
  virtual void SetElementValue(void* element, const std::wstring& text) = 0;
  virtual void AddAttribute(void* element, const std::wstring& name, const std::wstring& value) = 0;
  virtual void AddDeclaration(const std::wstring& version, const std::wstring& encoding,
                              const std::wstring& standalone) = 0;
  virtual void AddComment(void* parent, const std::wstring& text) = 0;
  // An empty path means the path last loaded or given at construction.
  virtual bool SaveFile(const std::wstring& path) = 0;
  // `out`'s capacity becomes exactly the printed text's length and holds the
  // text without a NUL; its data length is left as it was, so callers take
  // the capacity as the length.
  virtual bool SaveToBuffer(ZNBuffer<char>& out) = 0;
  virtual bool IsLoadSuccess() const = 0;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_I_XML_PARSE_H_
