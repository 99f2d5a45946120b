/*
 * Wraps a rapidxml document so that callers can load, walk, edit and print XML through untyped
 * handles. Loading ends in ParseOwnText, which parses m_text in place, so names and values of
 * parsed nodes are pointers into that buffer, while strings added by edits are copied into the
 * document's pool. Both are released by the next parse or by Clear, and handles and returned char
 * pointers die with them. Wide strings are converted to narrow ones on the way in and back on the
 * way out. Printing is refused after a parse that kept no text nodes.
 */
#include "common/foundation/zn_xml_rapid_parse.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <string>
#include <utility>

#include "common/foundation/zn_file.h"
#include "common/foundation/zn_log.h"
#include "common/foundation/zn_string_convert.h"
#include "rapidxml/rapidxml.hpp"
#include "rapidxml/rapidxml_print.hpp"

namespace ZnLib {

namespace {

using Node = rapidxml::xml_node<char>;
using Attribute = rapidxml::xml_attribute<char>;
using Document = rapidxml::xml_document<char>;

// rapidxml reads a numeric character reference into an unsigned long and
// takes the letters a-f as digits of a decimal one: &#4294967361; comes out
// as 'A', and &#0; or &#; as a NUL that cuts the value short wherever it is
// read as a C string. A reference that names no character (none, 0, past
// U+10FFFF, or not closed by ';') makes the text no XML; it is refused
// before rapidxml reads it, wherever it stands (a comment or a CDATA section
// holding one is refused too: no list or reply of ours has one there).
bool ReferencesNameCharacters(const char* text) {
  // The search resumes just past the "&#", so every reference up to the text's NUL is checked.
  for (const char* at = std::strstr(text, "&#"); at != nullptr; at = std::strstr(at + 2, "&#")) {
    const char* digit = at + 2;
    // Only a small x opens a hexadecimal reference. For "&#X41;" no digit is read and the text is
    // refused.
    const bool hex = *digit == 'x';
    if (hex) ++digit;
    const char* const first = digit;
    // The cap in the loop keeps this from wrapping: the largest value it can reach is 1114111 * 16
    // + 15 = 17825791. For &#4294967361; it grows to 4294967 after seven digits, passes 1114111
    // and stays there, so the reference is refused.
    unsigned long code = 0;
    for (;; ++digit) {
      const char c = *digit;
      unsigned value = 0;
      if (c >= '0' && c <= '9') {
        value = static_cast<unsigned>(c - '0');
      } else if (hex && c >= 'a' && c <= 'f') {
        value = static_cast<unsigned>(c - 'a' + 10);
      } else if (hex && c >= 'A' && c <= 'F') {
        value = static_cast<unsigned>(c - 'A' + 10);
      } else {
        break;
      }
      // Held at one past the last character, however many digits follow.
      code = code > 0x10FFFF ? code : code * (hex ? 16 : 10) + value;
    }
    if (digit == first || *digit != ';' || code == 0 || code > 0x10FFFF) return false;
  }
  return true;
}

std::string ToAnsi(const std::wstring& text) {
  return ZNStringConvert::ZNStringToZNStringA(text);
}

// Takes the length from the node instead of looking for a NUL. The bytes are decoded by the
// system's ANSI code page, whatever encoding the document declares.
std::wstring FromAnsi(const char* text, size_t length) {
  if (length == 0) return std::wstring();
  return ZNStringConvert::MultiByteToUnicodeString(text, static_cast<int>(length), CP_ACP);
}

Node* AsNode(void* handle) {
  return static_cast<Node*>(handle);
}

Attribute* AsAttribute(void* handle) {
  return static_cast<Attribute*>(handle);
}

// Taking a Node* first matters for a document, which has two base classes: it is converted to its
// node part before the type is lost, and AsNode can then cast back to the same type.
void* Handle(Node* node) {
  return node;
}

// A NUL-terminated copy in the document's pool, so that names and texts the
// caller passes outlive the call and print whole.
char* PoolCopy(Document* document, const std::string& text) {
  return document->allocate_string(text.c_str(), text.size() + 1);
}

// Sizes are compared first, so memcmp stays within both names. The comparison is exact in case,
// and an empty name matches nameless nodes such as texts.
bool NameIs(const Node* node, const std::string& name) {
  return node->name_size() == name.size() &&
         std::memcmp(node->name(), name.data(), name.size()) == 0;
}

// Searches depth first: a node, then all below it, then its next sibling. In <a><x/></a><x/> a
// search for x from a finds the inner one. It never climbs above the start's level, and it
// recurses once per level of nesting.
Node* FindFirst(const std::string& name, Node* start) {
  for (Node* node = start; node != nullptr; node = node->next_sibling()) {
    if (NameIs(node, name)) return node;
    if (Node* found = FindFirst(name, node->first_node())) return found;
  }
  return nullptr;
}

// The parser stores an element's text twice: as the element's value and as
// its first data node, which is what the printer writes. An edit of the value
// goes to that node too, or a saved document would not show it.
Node* FirstDataNode(Node* element) {
  for (Node* child = element->first_node(); child != nullptr; child = child->next_sibling()) {
    if (child->type() == rapidxml::node_data) return child;
  }
  return nullptr;
}

// Pointers are compared, not texts: equal ones show that the data node holds the element's own
// value. The comparison must come before the element's value is changed. Afterwards both share the
// new pointer, so the next edit finds them linked again. An element with no data node, such as one
// made by AddChildElement, gets only its own value.
void ReplaceValue(Node* element, const char* value, size_t size) {
  Node* data = FirstDataNode(element);
  if (data != nullptr && data->value() == element->value()) data->value(value, size);
  element->value(value, size);
}

}  // namespace

ZNXmlRapidParse::ZNXmlRapidParse()
    : m_loaded(false), m_readOnly(false), m_document(new Document()) {}

ZNXmlRapidParse::ZNXmlRapidParse(const std::wstring& path)
    : m_path(path), m_loaded(false), m_readOnly(false), m_document(new Document()) {
  LoadXmlFile(path);
}

ZNXmlRapidParse::~ZNXmlRapidParse() {
  delete m_document;
}

// The path is kept even when loading fails, and SaveFile falls back on it. If the file can't be
// opened or read, the earlier document stays in place, but IsLoadSuccess turns false.
bool ZNXmlRapidParse::LoadXmlFile(const std::wstring& path) {
  m_path = path;
  m_loaded = false;
  if (path.empty()) return false;
  ZNFile file;
  // Sharing for writing is needed too: without it the open would fail while another program holds
  // the file open for writing.
  if (!file.Create(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                   FILE_ATTRIBUTE_NORMAL)) {
    return false;
  }
  unsigned long long size = 0;
  // The text and its NUL must fit the buffer's 32-bit size.
  if (!file.GetSize(size) || size >= 0xFFFFFFFFull) return false;
  ZNBuffer<char> text(static_cast<unsigned>(size) + 1);
  // The zero after the last byte read ends the text for ParseXmlBuff, which measures it with
  // strlen; a NUL inside the file therefore ends the document there.
  std::memset(text.data(), 0, text.GetCapacity());
  unsigned done = 0;
  // A read may deliver less than was asked for, so reading goes on from where the last one
  // stopped. An empty file skips the loop and is parsed as an empty text.
  while (done < size) {
    DWORD got = 0;
    if (!file.Read(text.data() + done, static_cast<DWORD>(size - done), got)) return false;
    done += got;
  }
  text.SetDataLength(done);
  return ParseXmlBuff(text.data());
}

// A null or oversized text is turned down before anything changes: the earlier document and its
// load result both stay.
bool ZNXmlRapidParse::ParseXmlBuff(const char* text) {
  if (text == nullptr) return false;
  // Copied before the document is cleared: the text may live in its pool.
  const size_t length = std::strlen(text);
  if (length >= 0xFFFFFFFFu) return false;
  ZNBuffer<char> copy(static_cast<unsigned>(length) + 1);
  std::memcpy(copy.data(), text, length + 1);
  copy.SetDataLength(static_cast<unsigned>(length));
  // Nodes are dropped before the buffer they point into is replaced.
  m_document->clear();
  m_text = copy;
  return ParseOwnText(true);
}

bool ZNXmlRapidParse::ParseTakenText(ZNBuffer<char>& text) {
  // The parser stops at a NUL, so one must lie within the buffer. A text without one is left with
  // the caller, and the current document is untouched.
  if (text.data() == nullptr || std::memchr(text.data(), '\0', text.GetCapacity()) == nullptr) {
    return false;
  }
  m_document->clear();
  // The swap hands the previous text to the caller's buffer, and Free then releases it, which is
  // how that buffer ends up empty.
  m_text.Swap(text);
  text.Free();
  return ParseOwnText(false);
}

bool ZNXmlRapidParse::ParseOwnText(bool textNodes) {
  m_readOnly = !textNodes;
  char* start = m_text.data();
  // The tests stop at the first mismatch, so a text shorter than three bytes is not read past its
  // NUL.
  if (static_cast<unsigned char>(start[0]) == 0xEF && static_cast<unsigned char>(start[1]) == 0xBB &&
      static_cast<unsigned char>(start[2]) == 0xBF) {
    start += 3;
  }
  if (!ReferencesNameCharacters(start)) {
    m_document->clear();
    ZN_LOG_WARN(L"ZNXmlRapidParse: a character reference names no character");
    m_loaded = false;
    return false;
  }
  try {
    // The parse flags are a template argument, fixed at compile time, so each mode needs a call of
    // its own.
    if (textNodes) {
      m_document->parse<rapidxml::parse_default>(start);
    } else {
      m_document->parse<rapidxml::parse_no_data_nodes>(start);
    }
  } catch (const rapidxml::parse_error& error) {
    // The offset counts from the start of the buffer, a skipped byte-order mark included: an error
    // 5 bytes into the XML is logged as 8. This handler must stand before the one for
    // std::exception, from which parse_error derives.
    ZN_LOG_WARN(L"ZNXmlRapidParse: parse error: " << ZNStringConvert::CharToZNString(error.what())
                                                  << L" at offset "
                                                  << (error.where<char>() - m_text.data()));
    m_loaded = false;
    return false;
  } catch (const std::exception& error) {
    // Catches what else parsing can throw, such as std::bad_alloc when the pool can't grow.
    ZN_LOG_ERROR(L"ZNXmlRapidParse: " << ZNStringConvert::CharToZNString(error.what()));
    m_loaded = false;
    return false;
  }
  m_loaded = true;
  return true;
}

// Looks only at the document's top level; GetFirstElement searches deeper.
void* ZNXmlRapidParse::GetElement(const std::wstring& name) {
  const std::string ansi = ToAnsi(name);
  return Handle(m_document->first_node(ansi.c_str(), ansi.size()));
}

void* ZNXmlRapidParse::GetElement(const std::wstring& name, const std::wstring& childName) {
  Node* element = AsNode(GetElement(name));
  if (element == nullptr) return nullptr;
  const std::string ansi = ToAnsi(childName);
  return Handle(element->first_node(ansi.c_str(), ansi.size()));
}

std::wstring ZNXmlRapidParse::GetElementName(void* element) {
  if (element == nullptr) return std::wstring();
  return FromAnsi(AsNode(element)->name(), AsNode(element)->name_size());
}

// The bytes are returned unconverted. A nameless node gives an empty string, not null.
const char* ZNXmlRapidParse::GetElementNameA(void* element) {
  return element != nullptr ? AsNode(element)->name() : "";
}

// The start node itself can be the match, and its later siblings are searched too. A null start
// finds nothing.
void* ZNXmlRapidParse::GetFirstElement(const std::wstring& name, void* start) {
  return Handle(FindFirst(ToAnsi(name), AsNode(start)));
}

void* ZNXmlRapidParse::GetChildElement(void* element, const std::wstring& name) {
  if (element == nullptr) return nullptr;
  const std::string ansi = ToAnsi(name);
  return Handle(AsNode(element)->first_node(ansi.c_str(), ansi.size()));
}

void* ZNXmlRapidParse::GetChildElement(void* element) {
  return element != nullptr ? Handle(AsNode(element)->first_node()) : nullptr;
}

void* ZNXmlRapidParse::GetChildElement(const std::wstring& name) {
  return GetChildElement(GetElement(name));
}

void* ZNXmlRapidParse::GetNextElement(void* element) {
  return element != nullptr ? Handle(AsNode(element)->next_sibling()) : nullptr;
}

const char* ZNXmlRapidParse::GetElementValue(void* element) {
  return element != nullptr ? AsNode(element)->value() : "";
}

bool ZNXmlRapidParse::GetElementValue(void* element, std::wstring& out) {
  out.clear();
  if (element == nullptr) return false;
  out = FromAnsi(AsNode(element)->value(), AsNode(element)->value_size());
  return true;
}

// A null element leaves `out` as it was, while a missing or empty attribute clears it.
bool ZNXmlRapidParse::GetElementAttributeValue(void* element, const std::wstring& attributeName,
                                               std::wstring& out, bool utf8) {
  if (element == nullptr) return false;
  out.clear();
  const std::string ansi = ToAnsi(attributeName);
  Attribute* attribute = AsNode(element)->first_attribute(ansi.c_str(), ansi.size());
  if (attribute == nullptr || attribute->value_size() == 0) return false;
  if (utf8) {
    ZNStringConvert::ConvertUTF8ToUnicode(attribute->value(),
                                          static_cast<unsigned>(attribute->value_size()), out);
  } else {
    out = FromAnsi(attribute->value(), attribute->value_size());
  }
  return true;
}

void* ZNXmlRapidParse::GetFirstAttribute(void* element) {
  return element != nullptr ? AsNode(element)->first_attribute() : nullptr;
}

void* ZNXmlRapidParse::GetNextAttribute(void* attribute) {
  if (attribute == nullptr || AsAttribute(attribute)->parent() == nullptr) return nullptr;
  return AsAttribute(attribute)->next_attribute();
}

bool ZNXmlRapidParse::GetAttributeName(void* attribute, std::wstring& out) {
  if (attribute == nullptr) return false;
  out = FromAnsi(AsAttribute(attribute)->name(), AsAttribute(attribute)->name_size());
  return true;
}

bool ZNXmlRapidParse::GetAttributeValue(void* attribute, std::wstring& out) {
  if (attribute == nullptr) return false;
  out = FromAnsi(AsAttribute(attribute)->value(), AsAttribute(attribute)->value_size());
  return true;
}

// Text counts as a child: for <a>x</a> `out` is false after ParseXmlBuff but true after
// ParseTakenText, which keeps no text nodes.
bool ZNXmlRapidParse::NoChildren(void* element, bool& out) const {
  if (element == nullptr) return false;
  out = AsNode(element)->first_node() == nullptr;
  return true;
}

// Returns the first top-level node of whatever kind. When AddDeclaration was called before
// CreateRootElement, that is the declaration, so keep the handle CreateRootElement returns.
void* ZNXmlRapidParse::RootElement() {
  return Handle(m_document->first_node());
}

// The path stays, so a document built afterwards can still be saved with an empty path. Lifting
// the read-only state makes it printable again.
void ZNXmlRapidParse::Clear() {
  m_document->clear();
  m_text.Free();
  m_loaded = false;
  m_readOnly = false;
}

// Appends to the top level and replaces nothing, so a second call adds a second root.
void* ZNXmlRapidParse::CreateRootElement(const std::wstring& name) {
  return AddChildElement(nullptr, name);
}

void* ZNXmlRapidParse::AddChildElement(void* parent, const std::wstring& name) {
  Node* target = parent != nullptr ? AsNode(parent) : m_document;
  const std::string ansi = ToAnsi(name);
  Node* node = m_document->allocate_node(rapidxml::node_element, PoolCopy(m_document, ansi),
                                         nullptr, ansi.size());
  target->append_node(node);
  return Handle(node);
}

void ZNXmlRapidParse::RemoveChildElement(void* parent, void* child) {
  if (child == nullptr) return;
  Node* target = parent != nullptr ? AsNode(parent) : m_document;
  // RapidXML asserts on a child of another parent; such a call removes nothing.
  if (AsNode(child)->parent() != target) return;
  // This only unlinks the node; its memory stays in the pool until the document is cleared.
  target->remove_node(AsNode(child));
}

void ZNXmlRapidParse::AddElementValue(void* element, const std::wstring& text) {
  Node* target = element != nullptr ? AsNode(element) : m_document;
  std::string value = ToAnsi(text);
  // The old value is copied out before ReplaceValue points the element at the new one.
  value.append(target->value(), target->value_size());
  ReplaceValue(target, PoolCopy(m_document, value), value.size());
}

void ZNXmlRapidParse::SetElementValue(void* element, const std::wstring& text) {
  Node* target = element != nullptr ? AsNode(element) : m_document;
  const std::string value = ToAnsi(text);
  ReplaceValue(target, PoolCopy(m_document, value), value.size());
}

void ZNXmlRapidParse::AddAttribute(void* element, const std::wstring& name,
                                   const std::wstring& value) {
  Node* target = element != nullptr ? AsNode(element) : m_document;
  const std::string ansiName = ToAnsi(name);
  const std::string ansiValue = ToAnsi(value);
  target->append_attribute(m_document->allocate_attribute(PoolCopy(m_document, ansiName),
                                                          PoolCopy(m_document, ansiValue),
                                                          ansiName.size(), ansiValue.size()));
}

void ZNXmlRapidParse::AddDeclaration(const std::wstring& version, const std::wstring& encoding,
                                     const std::wstring& standalone) {
  // The declaration is appended like any other node, so call this before CreateRootElement to have
  // it printed first.
  Node* declaration = m_document->allocate_node(rapidxml::node_declaration);
  const std::pair<const char*, const std::wstring*> attributes[] = {
      {"version", &version}, {"encoding", &encoding}, {"standalone", &standalone}};
  for (const auto& attribute : attributes) {
    const std::string value = ToAnsi(*attribute.second);
    // The attribute names are literals and need no pool copy; the size 0 makes rapidxml measure
    // them.
    declaration->append_attribute(m_document->allocate_attribute(
        attribute.first, PoolCopy(m_document, value), 0, value.size()));
  }
  m_document->append_node(declaration);
}

void ZNXmlRapidParse::AddComment(void* parent, const std::wstring& text) {
  Node* target = parent != nullptr ? AsNode(parent) : m_document;
  const std::string value = ToAnsi(text);
  // A comment has no name; its text is the node's value.
  target->append_node(m_document->allocate_node(rapidxml::node_comment, nullptr,
                                                PoolCopy(m_document, value), 0, value.size()));
}

bool ZNXmlRapidParse::SaveFile(const std::wstring& path) {
  const std::wstring& target = path.empty() ? m_path : path;
  if (target.empty() || m_readOnly) return false;
  std::string text;
  // Printing to memory comes first, because opening with "w" empties the file, which may be the
  // one that was loaded.
  rapidxml::print(std::back_inserter(text), *m_document, 0);
  // Text mode, as the library's stream printer writes.
  FILE* file = _wfopen(target.c_str(), L"w");
  if (file == nullptr) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // Closing writes out what is still buffered, so a full disk may show only here. It runs even
  // after a short write, so the file is always closed.
  const bool closed = std::fclose(file) == 0;
  return written && closed;
}

bool ZNXmlRapidParse::SaveToBuffer(ZNBuffer<char>& out) {
  if (m_readOnly) return false;
  std::string text;
  rapidxml::print(std::back_inserter(text), *m_document, 0);
  // The capacity becomes the exact length of the text, with no NUL after it: callers must take the
  // length from GetCapacity.
  out.SetCapacity(static_cast<unsigned>(text.size()));
  if (!text.empty()) std::memcpy(out.data(), text.data(), text.size());
  return true;
}

// Tells how the last load or parse went. Edits don't set it, so a document built only by them
// reports false.
bool ZNXmlRapidParse::IsLoadSuccess() const {
  return m_loaded;
}

}  // namespace ZnLib
