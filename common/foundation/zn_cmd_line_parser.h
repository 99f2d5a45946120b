#ifndef COMMON_FOUNDATION_ZN_CMD_LINE_PARSER_H_
#define COMMON_FOUNDATION_ZN_CMD_LINE_PARSER_H_

#include <map>
#include <string>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Reads a command line into a table of switches with optional values. The
// syntax is shared between the programs (the updater and crash reporter
// command lines): a switch starts with '-' or '/'; its name ends at a blank,
// ':' or '='; the value after ':' or '=' ends at the next blank unless it
// starts with a double quote, then it runs to the next one. Names are
// lower-cased unless the parser is case-sensitive; the first of two equal
// names wins. Text before the first switch (the program path) becomes an
// entry of its own that keeps its case.
//
// Owned by one thread; const look-ups may run in parallel once it is filled.
class ZN_API ZNCmdLineParser {
 public:
  struct ZNKey {
    std::wstring name;
    int prefix = 0;  // 1 '-', 2 '/', 0 anything else

    // Ordered by name alone: the switch character takes no part.
    bool operator<(const ZNKey& other) const;
  };
  struct ZNValue {
    std::wstring value;
    int separator = 0;  // 1 ':', 2 '=', 0 none
  };

  static const wchar_t* const m_keyDelimeters;   // "-/"
  static const wchar_t* const m_valueSeparates;  // " :="
  static const wchar_t* const m_quotes;          // one double quote

  explicit ZNCmdLineParser(const wchar_t* cmdLine = nullptr, bool caseSensitive = false);
  ZNCmdLineParser(const ZNCmdLineParser& other);
  ZNCmdLineParser& operator=(const ZNCmdLineParser& other);
  ~ZNCmdLineParser();

  // Starts from an empty table; null sets mean the defaults above. False
  // only for a null text, which keeps the previous table.
  bool Parse(const wchar_t* text, const wchar_t* keyDelimeters = nullptr,
             const wchar_t* valueSeparates = nullptr, const wchar_t* quotes = nullptr);

  // Look-ups accept the name as written on a command line: one leading '-'
  // or '/' and one trailing ' ', ':' or '=' are ignored.
  std::wstring GetValue(const std::wstring& name) const;
  bool HasKey(const std::wstring& name) const;
  bool HasValue(const std::wstring& name) const;
  unsigned GetKeyNum() const;

  // Exactly this name: not lower-cased, no switch character removed.
  void SetKeyValue(const std::wstring& name, const std::wstring& value);
  // Affects later parsing and look-ups only.
  void SetCaseSensitive(bool caseSensitive);
  void Clear();
  // Entries as name=value without switch characters; Parse cannot read it back.
  std::wstring Build();

 private:
  using KeyMap = std::map<ZNKey, ZNValue>;

  KeyMap::const_iterator FindKey(const std::wstring& name) const;
  void AddEntry(std::wstring name, int prefix, const std::wstring& value, int separator,
                bool keepCase);

  std::wstring m_cmdLine;
  bool m_caseSensitive;
  KeyMap m_keys;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_CMD_LINE_PARSER_H_
