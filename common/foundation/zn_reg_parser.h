#ifndef COMMON_FOUNDATION_ZN_REG_PARSER_H_
#define COMMON_FOUNDATION_ZN_REG_PARSER_H_

#include <deque>
#include <string>

#include "common/foundation/zn_buffer.h"
#include "common/foundation/zn_export.h"
#include "common/foundation/zn_reg_file_observer.h"
#include "common/foundation/zn_reg_key.h"

namespace ZnLib {

// Reads .reg text ("REGEDIT4" in the ANSI code page, or "Windows Registry
// Editor Version 5.00" in UTF-16LE behind FF FE) into a flat list of keys in
// text order: one ZNRegKey per bracketed section, holding its values, no sub
// keys. Each Load appends to the list.
//
// A section whose key cannot be placed (a root without a name here, such as
// HKEY_CLASSES_ROOT, or a broken key line) is dropped together with its
// values and logged; its values never go to another key.
//
// Errors throw std::runtime_error: "Wrong file format" (no known header or
// undecodable text), "Load file failed", "Keys list is empty" (a value before
// the first key line). Keys parsed before the error stay in the list.
class ZN_API ZNRegParser : public ZNRegFileObserver {
 public:
  ZNRegParser();
  ~ZNRegParser() override;

  std::deque<ZNRegKey>& GetRegList() { return m_keys; }
  const std::deque<ZNRegKey>& GetRegList() const { return m_keys; }

  // The whole file, with three zero bytes behind the data (so that text
  // decoding always finds its end). False for an empty or unreadable file.
  static bool ReadFile(const std::wstring& path, ZNBuffer<unsigned char>& out);
  // 1 for "REGEDIT4", 2 for version 5 text, 0 otherwise; `text` receives the
  // decoded text behind the header.
  static unsigned GetRegVersion(const ZNBuffer<unsigned char>& bytes, std::wstring& text);

  void Load(const ZNBuffer<unsigned char>& bytes);
  void Load(const std::wstring& path);

  void OnKeyFound(const wchar_t* begin, const wchar_t* end) override;
  void OnValueFound(const wchar_t* nameBegin, const wchar_t* nameEnd, const wchar_t* dataBegin,
                    const wchar_t* dataEnd) override;

 private:
  enum CurrentKey { kNoKeyYet, kKeyDropped, kKeyInList };

  ZNBuffer<unsigned char> m_bytes;
  std::deque<ZNRegKey> m_keys;
  CurrentKey m_current;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_REG_PARSER_H_
