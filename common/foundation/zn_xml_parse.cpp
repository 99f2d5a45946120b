/*
 * Wraps a TinyXML document behind untyped handles and wide strings, converting names and values to
 * ANSI on the way in and back on the way out. Loading or parsing fills m_document, lookups hand
 * out pointers into its tree, editing calls change that tree in place, and the save calls print
 * it. The document owns the nodes, so a handle is valid only until its node is removed or the
 * document is cleared, loaded again or destroyed.
 */
#include "common/foundation/zn_xml_parse.h"

#include <cstdio>
#include <cstring>

#include <tinyxml.h>

#include "common/foundation/internal/zn_xml_html_document.h"
#include "common/foundation/zn_file.h"
#include "common/foundation/zn_string_convert.h"

namespace ZnLib {

namespace {

std::string ToAnsi(const std::wstring& text) {
  return ZNStringConvert::ZNStringToZNStringA(text);
}

// Null becomes an empty string, so a TinyXML result can be passed on unchecked.
std::wstring FromAnsi(const char* text) {
  return text != nullptr ? ZNStringConvert::CharToZNString(text) : std::wstring();
}

// Handles always travel as TiXmlNode* (or TiXmlAttribute*), so a handle of the
// wrong kind reads as "not an element" instead of a bad cast.
void* Handle(TiXmlNode* node) {
  return node;
}

TiXmlNode* AsNode(void* handle) {
  return static_cast<TiXmlNode*>(handle);
}

// ToElement gives null for text, comments and other nodes that are not elements.
TiXmlElement* AsElement(void* handle) {
  return handle != nullptr ? AsNode(handle)->ToElement() : nullptr;
}

// The cast checks nothing, so the handle must come from GetFirstAttribute or GetNextAttribute.
TiXmlAttribute* AsAttribute(void* handle) {
  return static_cast<TiXmlAttribute*>(handle);
}

// Searches depth first: `start`, its descendants, then its following siblings. In <A><C/></A><C/>,
// a search for C from A finds the nested one. The recursion goes as deep as the elements nest.
TiXmlElement* FindFirst(const std::string& name, TiXmlElement* start) {
  for (TiXmlElement* element = start; element != nullptr;
       element = element->NextSiblingElement()) {
    if (element->ValueStr() == name) return element;
    if (TiXmlElement* found = FindFirst(name, element->FirstChildElement())) return found;
  }
  return nullptr;
}

}  // namespace

ZNXmlParse::ZNXmlParse() : m_document(new internal::ZNXmlHtmlDocument()), m_loaded(false) {}

ZNXmlParse::ZNXmlParse(const std::wstring& path)
    : m_path(path),
      m_document(new internal::ZNXmlHtmlDocument(ToAnsi(path).c_str())),
      m_loaded(false) {
  // The result is dropped here; callers learn it from IsLoadSuccess.
  LoadXmlFile(path);
}

ZNXmlParse::~ZNXmlParse() {
  delete m_document;
}

bool ZNXmlParse::LoadXmlFile(const std::wstring& path) {
  // Taken before the file is opened, so even after a failed load an empty path given to SaveFile
  // means this one.
  m_path = path;
  m_loaded = false;
  // A wide open so that paths outside the ANSI code page load too.
  FILE* file = path.empty() ? nullptr : _wfopen(path.c_str(), L"rb");
  if (file == nullptr) {
    // Drops the earlier content, so it cannot pass for that of the file that did not open.
    m_document->Clear();
    return false;
  }
  m_loaded = m_document->LoadFile(file, TIXML_DEFAULT_ENCODING);
  // LoadFile leaves a FILE* it was given open, so it is closed here whether or not the load
  // worked.
  fclose(file);
  return m_loaded;
}

bool ZNXmlParse::ParseXmlBuff(const char* text) {
  m_document->Parse(text, nullptr, TIXML_DEFAULT_ENCODING);
  // A failed parse returns before m_loaded is touched, so the flag keeps its earlier value.
  if (m_document->Error()) return false;
  m_loaded = true;
  return true;
}

void* ZNXmlParse::GetElement(const std::wstring& name) {
  return Handle(m_document->FirstChildElement(ToAnsi(name)));
}

void* ZNXmlParse::GetElement(const std::wstring& name, const std::wstring& childName) {
  TiXmlElement* element = m_document->FirstChildElement(ToAnsi(name));
  if (element == nullptr) return nullptr;
  TiXmlNode* child = element->FirstChild(ToAnsi(childName));
  // FirstChild matches nodes of any kind by value; ToElement turns a match that is not an element
  // into null.
  return child != nullptr ? Handle(child->ToElement()) : nullptr;
}

std::wstring ZNXmlParse::GetElementName(void* element) {
  TiXmlElement* node = AsElement(element);
  return node != nullptr ? FromAnsi(node->Value()) : std::wstring();
}

// The pointer belongs to the element and must not be kept beyond it.
const char* ZNXmlParse::GetElementNameA(void* element) {
  TiXmlElement* node = AsElement(element);
  return node != nullptr ? node->Value() : "";
}

void* ZNXmlParse::GetFirstElement(const std::wstring& name, void* start) {
  return Handle(FindFirst(ToAnsi(name), AsElement(start)));
}

void* ZNXmlParse::GetChildElement(void* element, const std::wstring& name) {
  TiXmlElement* node = AsElement(element);
  return node != nullptr ? Handle(node->FirstChildElement(ToAnsi(name))) : nullptr;
}

void* ZNXmlParse::GetChildElement(void* element) {
  TiXmlElement* node = AsElement(element);
  return node != nullptr ? Handle(node->FirstChildElement()) : nullptr;
}

void* ZNXmlParse::GetChildElement(const std::wstring& name) {
  return GetChildElement(GetElement(name));
}

void* ZNXmlParse::GetNextElement(void* element) {
  TiXmlElement* node = AsElement(element);
  return node != nullptr ? Handle(node->NextSiblingElement()) : nullptr;
}

// GetText looks only at the first child, so <a><b/>x</a> gives "" although it holds text.
const char* ZNXmlParse::GetElementValue(void* element) {
  TiXmlElement* node = AsElement(element);
  const char* text = node != nullptr ? node->GetText() : nullptr;
  return text != nullptr ? text : "";
}

bool ZNXmlParse::GetElementValue(void* element, std::wstring& out) {
  out.clear();
  TiXmlElement* node = AsElement(element);
  const char* text = node != nullptr ? node->GetText() : nullptr;
  if (text == nullptr) return false;
  out = FromAnsi(text);
  return true;
}

bool ZNXmlParse::GetElementAttributeValue(void* element, const std::wstring& attributeName,
                                          std::wstring& out, bool utf8) {
  TiXmlElement* node = AsElement(element);
  // A handle that is no element leaves `out` as it was, while a missing attribute clears it.
  if (node == nullptr) return false;
  out.clear();
  const char* value = node->Attribute(ToAnsi(attributeName).c_str());
  if (value == nullptr) return false;
  out = utf8 ? ZNStringConvert::Utf8ToZNString(value) : FromAnsi(value);
  return true;
}

void* ZNXmlParse::GetFirstAttribute(void* element) {
  TiXmlElement* node = AsElement(element);
  return node != nullptr ? node->FirstAttribute() : nullptr;
}

void* ZNXmlParse::GetNextAttribute(void* attribute) {
  return attribute != nullptr ? AsAttribute(attribute)->Next() : nullptr;
}

bool ZNXmlParse::GetAttributeName(void* attribute, std::wstring& out) {
  if (attribute == nullptr) return false;
  out = FromAnsi(AsAttribute(attribute)->Name());
  return true;
}

bool ZNXmlParse::GetAttributeValue(void* attribute, std::wstring& out) {
  if (attribute == nullptr) return false;
  out = FromAnsi(AsAttribute(attribute)->Value());
  return true;
}

bool ZNXmlParse::NoChildren(void* element, bool& out) const {
  if (element == nullptr) return false;
  // Text and comments count as children too, so an element holding only text gives false.
  out = AsNode(element)->NoChildren();
  return true;
}

void* ZNXmlParse::RootElement() {
  return Handle(m_document->RootElement());
}

void ZNXmlParse::Clear() {
  m_document->Clear();
  m_loaded = false;
}

void* ZNXmlParse::CreateRootElement(const std::wstring& name) {
  // LinkEndChild hands the new element to the document. An existing root is not replaced: a second
  // call adds another top-level element, and RootElement still gives the first.
  return Handle(m_document->LinkEndChild(new TiXmlElement(ToAnsi(name))));
}

void* ZNXmlParse::AddChildElement(void* parent, const std::wstring& name) {
  // A null parent stands for the document itself, so the element becomes a top-level one.
  TiXmlNode* node = parent != nullptr ? AsNode(parent) : m_document;
  return Handle(node->LinkEndChild(new TiXmlElement(ToAnsi(name))));
}

void ZNXmlParse::RemoveChildElement(void* parent, void* child) {
  if (child == nullptr) return;
  TiXmlNode* node = parent != nullptr ? AsNode(parent) : m_document;
  // TinyXML asserts on a child of another parent; such a call removes nothing.
  if (AsNode(child)->Parent() != node) return;
  // RemoveChild deletes the node with everything below it, so handles into that subtree end here.
  node->RemoveChild(AsNode(child));
}

void ZNXmlParse::AddElementValue(void* element, const std::wstring& text) {
  if (element == nullptr) return;
  // Each call adds another text node and replaces none; SetElementValue is the one that replaces.
  AsNode(element)->LinkEndChild(new TiXmlText(ToAnsi(text)));
}

void ZNXmlParse::SetElementValue(void* element, const std::wstring& text) {
  if (element == nullptr) return;
  TiXmlNode* node = AsNode(element);
  TiXmlNode* first = node->FirstChild();
  // Saving an enciphered file relies on this: the first call adds the placeholder to an empty MD5
  // element, and the second overwrites it with the digest instead of appending.
  if (first != nullptr && first->ToText() != nullptr) {
    first->SetValue(ToAnsi(text));
  } else {
    node->LinkEndChild(new TiXmlText(ToAnsi(text)));
  }
}

void ZNXmlParse::AddAttribute(void* element, const std::wstring& name, const std::wstring& value) {
  TiXmlElement* node = AsElement(element);
  if (node != nullptr) node->SetAttribute(ToAnsi(name), ToAnsi(value));
}

void ZNXmlParse::AddDeclaration(const std::wstring& version, const std::wstring& encoding,
                                const std::wstring& standalone) {
  // Appended like other nodes, so it must be added before the root element to be printed ahead of
  // it.
  m_document->LinkEndChild(
      new TiXmlDeclaration(ToAnsi(version), ToAnsi(encoding), ToAnsi(standalone)));
}

void ZNXmlParse::AddComment(void* parent, const std::wstring& text) {
  TiXmlNode* node = parent != nullptr ? AsNode(parent) : m_document;
  TiXmlComment* comment = new TiXmlComment();
  comment->SetValue(ToAnsi(text));
  node->LinkEndChild(comment);
}

bool ZNXmlParse::SaveFile(const std::wstring& path) {
  const std::wstring& target = path.empty() ? m_path : path;
  if (target.empty()) return false;
  // Text mode, as TinyXML's own SaveFile(name) writes.
  FILE* file = _wfopen(target.c_str(), L"w");
  if (file == nullptr) return false;
  const bool printed = m_document->SaveFile(file);
  // Closed even after a failed print. Buffered text may reach the disk only now, so the result of
  // fclose counts as well.
  const bool closed = fclose(file) == 0;
  return printed && closed;
}

bool ZNXmlParse::SaveToBuffer(ZNBuffer<char>& out) {
  TiXmlPrinter printer;
  printer.SetIndent("    ");
  printer.SetLineBreak("\n");
  m_document->Accept(&printer);
  const unsigned length = static_cast<unsigned>(printer.Size());
  // The capacity is exactly the text's length, without a terminating null, because callers such as
  // PrintPadded take GetCapacity as the length.
  out.SetCapacity(length);
  if (length != 0) std::memcpy(out.data(), printer.CStr(), length);
  return true;
}

bool ZNXmlParse::IsLoadSuccess() const {
  return m_loaded;
}

bool ZNXmlParse::SaveFile(const std::wstring& path, bool formatted) {
  if (formatted) return SaveFile(path);
  const std::wstring& target = path.empty() ? m_path : path;
  if (target.empty()) return false;
  TiXmlPrinter printer;
  // Stream printing leaves out indentation and line breaks.
  printer.SetStreamPrinting();
  m_document->Accept(&printer);
  ZNFile file;
  // CREATE_ALWAYS empties an existing file at once, so the text is printed before this call.
  if (!file.Create(target, GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL)) return false;
  const char* data = printer.CStr();
  size_t left = printer.Size();
  while (left != 0) {
    DWORD written = 0;
    if (!file.Write(data, static_cast<DWORD>(left), written)) return false;
    // A write may take less than asked: after 60 of 100 bytes, the next round sends the remaining
    // 40.
    data += written;
    left -= written;
  }
  return file.Close();
}

bool ZNXmlParse::SetHtmlFilter(bool on) {
  m_document->SetHtmlMode(on);
  // The result is the mode read back from the document, not a sign of success.
  return m_document->IsHtmlMode();
}

}  // namespace ZnLib
