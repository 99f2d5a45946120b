/*
 * Keeps settings in a nested map from section name to key name to a typed byte string, and
 * converts that map to and from an XML tree. Open fills the map through Data::Load; after that the
 * getters, setters and deletes work in memory, and changes reach the disk only through Save.
 * Setters go through Data::Write, which checks the names, and value lookups through Data::Find. A
 * value's type decides which getters accept it, and the type can change over a save and reopen
 * because Load creates text values only.
 */
#include "common/foundation/zn_xml_profile.h"

#include <windows.h>

#include <cstring>
#include <cwchar>
#include <map>
#include <memory>
#include <new>

#include "common/foundation/zn_file.h"
#include "common/foundation/zn_log.h"
#include "common/foundation/zn_string_utils.h"
#include "common/foundation/zn_xml_parse.h"

namespace ZnLib {

namespace {

// Save and Load must agree on these two names; files already written are found by them.
const wchar_t kVersionElement[] = L"VERSION";
const wchar_t kOptionsElement[] = L"OPTIONS";

// The numbers are those of the stored record layout.
enum ValueType { kIntValue = 1, kTextValue = 2, kBinaryValue = 3 };

// The bytes mean nothing without the type: an int is held as its memory image, a text as UTF-16
// units, a binary value as given. The default, a text of zero bytes, is what Load keeps for an
// empty element.
struct Value {
  int type = kTextValue;
  std::string bytes;
};

using Section = std::map<std::wstring, Value>;
using Sections = std::map<std::wstring, Section>;

// Counting the terminator makes even an empty text 2 bytes long, which sets it apart from the
// zero-byte value of an empty element. L"7" takes 4 bytes.
Value TextValue(const std::wstring& text) {
  Value value;
  value.type = kTextValue;
  // UTF-16LE with its 16-bit terminator, as the value has always been held.
  value.bytes.assign(reinterpret_cast<const char*>(text.c_str()),
                     (text.size() + 1) * sizeof(wchar_t));
  return value;
}

// Reverses TextValue by cutting at the first zero unit: the 4 bytes of L"7" give two units, the
// zero is found at index 1 and the length becomes 1. A text with a zero inside comes back only up
// to that zero.
std::wstring TextOf(const Value& value) {
  const size_t units = value.bytes.size() / sizeof(wchar_t);
  std::wstring text(units, L'\0');
  if (units != 0) std::memcpy(&text[0], value.bytes.data(), units * sizeof(wchar_t));
  const size_t end = text.find(L'\0');
  if (end != std::wstring::npos) text.resize(end);
  return text;
}

// What TinyXML reads back as an element name. Anything else would save a
// file that loads as an empty profile.
bool IsXmlName(const std::wstring& name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const wchar_t c = name[i];
    // Each UTF-16 unit is tested alone. Those from 0x80 up all pass, which admits names in other
    // scripts; below that, only ASCII letters and the underscore may start a name.
    const bool letter = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || c >= 0x80 || c == L'_';
    const bool other = (c >= L'0' && c <= L'9') || c == L'-' || c == L'.' || c == L':';
    // Digits, '-', '.' and ':' are accepted from the second position on: "s1" passes, "1s" fails
    // at i == 0.
    if (!(letter || (i != 0 && other))) return false;
  }
  return true;
}

std::wstring FormatDouble(double value) {
  std::wstring text;
  ZNStringUtils::Format(text, L"%lf", value);
  return text;
}

}  // namespace

struct ZNXmlProfile::Data {
  std::wstring unused;
  Sections sections;
  std::wstring version;
  bool opened = false;
  std::wstring path;
  std::unique_ptr<ZNXmlParse> xml;

  // Uses find rather than operator[], so asking for a missing name does not create it. The pointer
  // refers into the map and is good only until that key is erased, its section is deleted or the
  // map is cleared.
  const Value* Find(const std::wstring& section, const std::wstring& key) const {
    auto found = sections.find(section);
    if (found == sections.end()) return nullptr;
    auto value = found->second.find(key);
    return value != found->second.end() ? &value->second : nullptr;
  }

  // Both names are checked before operator[] runs, because that call would create the section even
  // if the key were then refused. An existing value is replaced together with its type.
  bool Write(const std::wstring& section, const std::wstring& key, Value value) {
    if (!IsXmlName(section) || !IsXmlName(key)) return false;
    sections[section][key] = std::move(value);
    return true;
  }

  bool Load(const std::wstring& file);
};

// Drops the old document and sections before reading, so nothing from an earlier file mixes with
// the new one. It gives false only when the document cannot be allocated; a parse failure still
// counts as loaded.
bool ZNXmlProfile::Data::Load(const std::wstring& file) {
  xml.reset();
  path = file;
  sections.clear();
  try {
    xml.reset(new ZNXmlParse(file));
  } catch (const std::bad_alloc&) {
    ZN_LOG_ERROR(L"ZNXmlProfile: no memory for the XML document of " << file);
    return false;
  }
  // A file that does not parse simply has no elements below.
  void* versionElement = xml->GetElement(kVersionElement);
  std::wstring text;
  if (versionElement != nullptr && xml->GetElementValue(versionElement, text) && !text.empty()) {
    version = text;
  }
  // OPTIONS is looked for under VERSION when that element exists, otherwise at the top level, so a
  // file without the VERSION wrapper is read too.
  void* options = versionElement != nullptr ? xml->GetChildElement(versionElement, kOptionsElement)
                                            : xml->GetElement(kOptionsElement);
  for (void* sectionElement = xml->GetChildElement(options); sectionElement != nullptr;
       sectionElement = xml->GetNextElement(sectionElement)) {
    // A section name that occurs twice in the file yields the same map entry, so its keys are
    // merged, and a repeated key keeps the last value.
    Section& section = sections[xml->GetElementName(sectionElement)];
    for (void* keyElement = xml->GetChildElement(sectionElement); keyElement != nullptr;
         keyElement = xml->GetNextElement(keyElement)) {
      Value value;
      // An empty element keeps an empty byte string: it reads as the default.
      if (xml->GetElementValue(keyElement, text)) value = TextValue(text);
      section[xml->GetElementName(keyElement)] = value;
    }
  }
  return true;
}

// Data is only declared in the header, so the raw pointer is created and deleted here, where the
// type is complete. The deleted copy operations keep two profiles from owning the same Data.
ZNXmlProfile::ZNXmlProfile() : m_data(new Data()) {}

ZNXmlProfile::~ZNXmlProfile() {
  delete m_data;
}

// Both false results come before Load, so a failed Open leaves the sections and the open flag of
// an earlier file as they were.
bool ZNXmlProfile::Open(const std::wstring& path, bool create) {
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (!create) return false;
    ZNFile file;
    // The ZNFile object lives only inside this block and is destroyed before Load opens the same
    // path.
    if (!file.Create(path, GENERIC_WRITE, FILE_SHARE_WRITE, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL)) {
      return false;
    }
  }
  m_data->opened = m_data->Load(path);
  return true;
}

bool ZNXmlProfile::IsFileOpen() const {
  return m_data->opened;
}

// Rebuilds the whole tree from the map on every call. It can be const although it changes the
// document, since constness covers the m_data pointer and not what it points to.
bool ZNXmlProfile::Save(const std::wstring& path) const {
  if (m_data->xml) {
    // The document may still hold the tree that Load parsed or an earlier Save built.
    m_data->xml->Clear();
  } else {
    try {
      m_data->xml.reset(new ZNXmlParse());
    } catch (const std::bad_alloc&) {
      ZN_LOG_ERROR(L"ZNXmlProfile: no memory for the XML document of " << path);
      return false;
    }
  }
  ZNXmlParse& xml = *m_data->xml;
  void* root = xml.CreateRootElement(kVersionElement);
  // The version text has to go in before OPTIONS: Load takes only the leading text of the element
  // as its value, so text placed after a child would not be found.
  xml.AddElementValue(root, m_data->version);
  void* options = xml.AddChildElement(root, kOptionsElement);
  for (const auto& section : m_data->sections) {
    void* sectionElement = xml.AddChildElement(options, section.first);
    // The element is added whatever the value's type. A binary value gets no text, so after
    // reopening its key exists but holds an empty text.
    for (const auto& key : section.second) {
      void* keyElement = xml.AddChildElement(sectionElement, key.first);
      const Value& value = key.second;
      if (value.type == kIntValue && value.bytes.size() == sizeof(int)) {
        int number = 0;
        std::memcpy(&number, value.bytes.data(), sizeof number);
        xml.AddElementValue(keyElement, ZNStringUtils::ConvertInt64ToString(number));
      } else if (value.type == kTextValue) {
        xml.AddElementValue(keyElement, TextOf(value));
      }
    }
  }
  return xml.SaveFile(path);
}

void ZNXmlProfile::Close() {
  m_data->sections.clear();
  m_data->path.clear();
  m_data->opened = false;
}

std::wstring ZNXmlProfile::GetVersion() const {
  return m_data->version;
}

void ZNXmlProfile::SetVersion(const std::wstring& version) {
  m_data->version = version;
}

// A section without keys still counts, for instance one whose last key went through DeleteKey.
bool ZNXmlProfile::IsSection(const std::wstring& section) const {
  return m_data->sections.count(section) != 0;
}

bool ZNXmlProfile::IsKey(const std::wstring& section, const std::wstring& key) const {
  return m_data->Find(section, key) != nullptr;
}

void ZNXmlProfile::DeleteSection(const std::wstring& section) {
  m_data->sections.erase(section);
}

void ZNXmlProfile::DeleteKey(const std::wstring& section, const std::wstring& key) {
  auto found = m_data->sections.find(section);
  if (found != m_data->sections.end()) found->second.erase(key);
}

// Stores the four bytes of the int, not digits. Until the profile is saved and reopened,
// GetIntValue can read it, while the getters built on GetStringValue return their default.
bool ZNXmlProfile::WriteIntValue(const std::wstring& section, const std::wstring& key, int value) {
  Value stored;
  stored.type = kIntValue;
  stored.bytes.assign(reinterpret_cast<const char*>(&value), sizeof value);
  return m_data->Write(section, key, std::move(stored));
}

bool ZNXmlProfile::WriteUIntValue(const std::wstring& section, const std::wstring& key,
                                  unsigned long long value) {
  return m_data->Write(section, key, TextValue(ZNStringUtils::ConvertUInt64ToString(value)));
}

bool ZNXmlProfile::WriteDoubleValue(const std::wstring& section, const std::wstring& key,
                                    double value) {
  return m_data->Write(section, key, TextValue(FormatDouble(value)));
}

bool ZNXmlProfile::WriteStringValue(const std::wstring& section, const std::wstring& key,
                                    const std::wstring& value) {
  return m_data->Write(section, key, TextValue(value));
}

bool ZNXmlProfile::WriteBinaryValue(const std::wstring& section, const std::wstring& key,
                                    const std::string& bytes) {
  Value stored;
  stored.type = kBinaryValue;
  stored.bytes = bytes;
  return m_data->Write(section, key, std::move(stored));
}

std::wstring ZNXmlProfile::GetStringValue(const std::wstring& section, const std::wstring& key,
                                          const std::wstring& defaultValue) const {
  const Value* value = m_data->Find(section, key);
  // The test is on the bytes, not on the text: a value written as L"" has its terminator and
  // returns L"", whereas an empty element from a file has no bytes and returns the default.
  if (value == nullptr || value->type != kTextValue || value->bytes.empty()) return defaultValue;
  return TextOf(*value);
}

int ZNXmlProfile::GetIntValue(const std::wstring& section, const std::wstring& key,
                              int defaultValue) const {
  const Value* value = m_data->Find(section, key);
  if (value == nullptr) return defaultValue;
  // There is no check for empty bytes here, so an empty element is converted as "" and gives 0
  // instead of the default.
  if (value->type == kTextValue) {
    return static_cast<int>(ZNStringUtils::ConvertStringToInt64(TextOf(*value).c_str()));
  }
  if (value->type == kIntValue && value->bytes.size() == sizeof(int)) {
    int number = 0;
    std::memcpy(&number, value->bytes.data(), sizeof number);
    return number;
  }
  return defaultValue;
}

unsigned long long ZNXmlProfile::GetUIntValue(const std::wstring& section, const std::wstring& key,
                                              unsigned long long defaultValue) const {
  // The default travels as text as well, so both outcomes pass through one conversion: a default
  // of 99 becomes "99" and is parsed back to 99.
  const std::wstring text =
      GetStringValue(section, key, ZNStringUtils::ConvertUInt64ToString(defaultValue));
  return ZNStringUtils::ConvertStringToUInt64(text.c_str());
}

double ZNXmlProfile::GetDoubleValue(const std::wstring& section, const std::wstring& key,
                                    double defaultValue) const {
  // Works like GetUIntValue, with the default formatted to text first: 2.25 becomes "2.250000" and
  // is read back as 2.25.
  const std::wstring text = GetStringValue(section, key, FormatDouble(defaultValue));
  return std::wcstod(text.c_str(), nullptr);
}

bool ZNXmlProfile::GetBinaryValue(const std::wstring& section, const std::wstring& key,
                                  std::string& bytes) const {
  const Value* value = m_data->Find(section, key);
  if (value == nullptr) return false;
  // Only the type is checked, so a binary value of zero bytes still gives true.
  if (value->type != kBinaryValue) {
    bytes.clear();
    return false;
  }
  bytes = value->bytes;
  return true;
}

}  // namespace ZnLib
