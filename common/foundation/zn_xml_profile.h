#ifndef COMMON_FOUNDATION_ZN_XML_PROFILE_H_
#define COMMON_FOUNDATION_ZN_XML_PROFILE_H_

#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// An INI-style settings store (sections of keys with values) kept in memory
// and read from and written to an XML file:
//
//   <VERSION>version text<OPTIONS><Section><Key>value</Key></Section></OPTIONS></VERSION>
//
// Sections and keys are ordered by UTF-16 code units (case-sensitive), and
// are XML element names. Only texts reach the file: integers are written as
// decimal text and binary values are not stored at all, so a profile saved
// and opened again holds every value as text and its binary values as empty
// texts. A key whose element is empty reads back as the caller's default.
//
// Not thread-safe.
class ZN_API ZNXmlProfile {
 public:
  ZNXmlProfile();
  ~ZNXmlProfile();

  ZNXmlProfile(const ZNXmlProfile&) = delete;
  ZNXmlProfile& operator=(const ZNXmlProfile&) = delete;

  // A missing file gives false unless `create`, which makes it empty. From
  // there on the result is true even when the file holds no readable XML (it
  // then loads as an empty profile); IsFileOpen tells whether it loaded.
  bool Open(const std::wstring& path, bool create);
  bool IsFileOpen() const;
  // The XML writer's result.
  bool Save(const std::wstring& path) const;
  // Removes every section and forgets the file; the version text stays.
  void Close();

  std::wstring GetVersion() const;
  void SetVersion(const std::wstring& version);

  bool IsSection(const std::wstring& section) const;
  bool IsKey(const std::wstring& section, const std::wstring& key) const;
  void DeleteSection(const std::wstring& section);
  void DeleteKey(const std::wstring& section, const std::wstring& key);

  // False, nothing changed, when the section or key is empty or not an XML
  // name (it could not be saved); otherwise creates what is missing and
  // replaces the value.
  bool WriteIntValue(const std::wstring& section, const std::wstring& key, int value);
  bool WriteUIntValue(const std::wstring& section, const std::wstring& key,
                      unsigned long long value);
  // Stored as "%lf" text (six decimals).
  bool WriteDoubleValue(const std::wstring& section, const std::wstring& key, double value);
  bool WriteStringValue(const std::wstring& section, const std::wstring& key,
                        const std::wstring& value);
  bool WriteBinaryValue(const std::wstring& section, const std::wstring& key,
                        const std::string& bytes);

  // The text when the key holds a non-empty text, else `defaultValue`.
  std::wstring GetStringValue(const std::wstring& section, const std::wstring& key,
                              const std::wstring& defaultValue) const;
  // A text is read as a signed decimal ("12abc" gives 12, "" gives 0); a
  // missing key or a binary value gives `defaultValue`.
  int GetIntValue(const std::wstring& section, const std::wstring& key, int defaultValue) const;
  unsigned long long GetUIntValue(const std::wstring& section, const std::wstring& key,
                                  unsigned long long defaultValue) const;
  double GetDoubleValue(const std::wstring& section, const std::wstring& key,
                        double defaultValue) const;
  // True with the bytes for a binary value. A key of another type empties
  // `bytes` and gives false; a missing key leaves `bytes` untouched.
  bool GetBinaryValue(const std::wstring& section, const std::wstring& key,
                      std::string& bytes) const;

 private:
  struct Data;
  Data* m_data;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_XML_PROFILE_H_
