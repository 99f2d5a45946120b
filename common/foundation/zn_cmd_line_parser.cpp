/*
 * Splits a command line into named entries and answers lookups on them. Parse walks the text once,
 * and AddEntry stores what it finds in a map keyed by name alone; text outside the switches
 * becomes an entry without a value. Every lookup goes through FindKey, which brings the asked name
 * into the stored form. Build writes the entries back as text in map order, not in the order they
 * were given.
 */
#include "common/foundation/zn_cmd_line_parser.h"

#include <wchar.h>

#include "common/foundation/zn_string_utils.h"

namespace ZnLib {

namespace {

// wcschr also matches the terminator of the set, so without the first test a NUL would count as a
// member.
bool IsIn(const wchar_t* set, wchar_t ch) { return ch != L'\0' && wcschr(set, ch) != nullptr; }

std::wstring TrimmedOfBlanks(const std::wstring& text) {
  std::wstring copy(text);
  ZNStringUtils::Trim(copy, L" ");
  return copy;
}

}  // namespace

const wchar_t* const ZNCmdLineParser::m_keyDelimeters = L"-/";
// The blank belongs to this set because it ends a key that has no value.
const wchar_t* const ZNCmdLineParser::m_valueSeparates = L" :=";
const wchar_t* const ZNCmdLineParser::m_quotes = L"\"";

// The prefix takes no part in the order, so "-a" and "/a" are the same key.
bool ZNCmdLineParser::ZNKey::operator<(const ZNKey& other) const {
  return ZNStringUtils::Compare(name, other.name) < 0;
}

ZNCmdLineParser::ZNCmdLineParser(const wchar_t* cmdLine, bool caseSensitive)
    : m_caseSensitive(caseSensitive) {
  if (cmdLine != nullptr) Parse(cmdLine);
}

ZNCmdLineParser::ZNCmdLineParser(const ZNCmdLineParser& other) = default;

ZNCmdLineParser& ZNCmdLineParser::operator=(const ZNCmdLineParser& other) = default;

ZNCmdLineParser::~ZNCmdLineParser() = default;

void ZNCmdLineParser::AddEntry(std::wstring name, int prefix, const std::wstring& value,
                               int separator, bool keepCase) {
  // Drops empty names, such as the blanks in front of a first switch once they are trimmed.
  if (name.empty()) return;
  // Text outside the switches arrives with keepCase set and is stored as written.
  if (!keepCase && !m_caseSensitive) ZNStringUtils::MakeLower(name);
  ZNKey key;
  key.name = name;
  key.prefix = prefix;
  ZNValue entry;
  entry.value = value;
  entry.separator = separator;
  m_keys.insert(KeyMap::value_type(key, entry));  // never overwrites: the first wins
}

bool ZNCmdLineParser::Parse(const wchar_t* text, const wchar_t* keyDelimeters,
                            const wchar_t* valueSeparates, const wchar_t* quotes) {
  if (text == nullptr) return false;
  m_cmdLine = text;
  m_keys.clear();
  if (keyDelimeters == nullptr) keyDelimeters = m_keyDelimeters;
  if (valueSeparates == nullptr) valueSeparates = m_valueSeparates;
  if (quotes == nullptr) quotes = m_quotes;

  const std::wstring& s = m_cmdLine;
  const std::wstring::size_type npos = std::wstring::npos;
  const std::wstring::size_type n = s.size();
  std::wstring::size_type p = 0;
  // Each round reads one switch. With the default sets, `-a:1 /b file` gives a = 1 with prefix 1,
  // then b with prefix 2; the last round finds no switch character and stores `file` with prefix
  // 0.
  while (p < n) {
    int prefix = 0;
    // An empty set turns switch characters off: each word is then read as a key with prefix 0.
    if (*keyDelimeters != L'\0') {
      const std::wstring::size_type mark = s.find_first_of(keyDelimeters, p);
      if (mark == npos) {
        AddEntry(TrimmedOfBlanks(s.substr(p)), 0, std::wstring(), 0, true);
        return true;
      }
      // All text up to the next switch forms one entry: `-a one two -b` yields a, `one two` and b.
      if (mark > p) AddEntry(TrimmedOfBlanks(s.substr(p, mark - p)), 0, std::wstring(), 0, true);
      prefix = s[mark] == L'-' ? 1 : (s[mark] == L'/' ? 2 : 0);
      p = mark + 1;
    }
    if (p >= n) break;

    const std::wstring::size_type sep = s.find_first_of(valueSeparates, p);
    if (sep == npos) {
      AddEntry(s.substr(p), prefix, std::wstring(), 0, false);
      break;
    }
    // A separator in the last position has no value behind it. Leaving here also guarantees that
    // s[valueStart] below lies inside the text.
    if (s[sep] == L' ' || sep == n - 1) {
      AddEntry(s.substr(p, sep - p), prefix, std::wstring(), 0, false);
      p = sep + 1;
      continue;
    }

    const int separator = s[sep] == L':' ? 1 : (s[sep] == L'=' ? 2 : 0);
    const std::wstring name = s.substr(p, sep - p);
    std::wstring::size_type valueStart = sep + 1;
    std::wstring::size_type valueEnd;
    // If the opening quote is the last character, valueStart becomes n; the search then finds
    // nothing and substr(n) gives an empty value.
    if (IsIn(quotes, s[valueStart])) {
      ++valueStart;
      valueEnd = s.find_first_of(quotes, valueStart);
    } else {
      // Only a blank ends an unquoted value: it may hold '-', '/', ':' and '='.
      valueEnd = s.find(L' ', valueStart);
    }
    // A value that runs to the end of the text, or whose closing quote is absent, takes all that
    // remains.
    if (valueEnd == npos) {
      AddEntry(name, prefix, s.substr(valueStart), separator, false);
      break;
    }
    AddEntry(name, prefix, s.substr(valueStart, valueEnd - valueStart), separator, false);
    // Steps over the closing quote or blank.
    p = valueEnd + 1;
  }
  return true;
}

// Strips at most one leading switch character and one trailing separator, so "-port:" finds the
// entry `port`.
ZNCmdLineParser::KeyMap::const_iterator ZNCmdLineParser::FindKey(const std::wstring& name) const {
  if (name.empty()) return m_keys.end();
  ZNKey key;
  key.name = name;
  if (!m_caseSensitive) ZNStringUtils::MakeLower(key.name);
  // Always the default switch characters, whatever sets Parse was given.
  if (key.name[0] == L'-' || key.name[0] == L'/') key.name.erase(0, 1);
  // Removing the switch character can leave nothing, and back() on an empty string is undefined.
  if (!key.name.empty()) {
    const wchar_t last = key.name.back();
    if (last == L' ' || last == L':' || last == L'=') key.name.pop_back();
  }
  if (key.name.empty()) return m_keys.end();
  return m_keys.find(key);
}

std::wstring ZNCmdLineParser::GetValue(const std::wstring& name) const {
  // A key without a value and an absent key both give an empty string; HasKey tells them apart.
  const KeyMap::const_iterator found = FindKey(name);
  return found == m_keys.end() ? std::wstring() : found->second.value;
}

bool ZNCmdLineParser::HasKey(const std::wstring& name) const {
  return FindKey(name) != m_keys.end();
}

bool ZNCmdLineParser::HasValue(const std::wstring& name) const {
  const KeyMap::const_iterator found = FindKey(name);
  return found != m_keys.end() && !found->second.value.empty();
}

unsigned ZNCmdLineParser::GetKeyNum() const { return static_cast<unsigned>(m_keys.size()); }

void ZNCmdLineParser::SetKeyValue(const std::wstring& name, const std::wstring& value) {
  ZNKey key;
  key.name = name;
  ZNValue entry;
  entry.value = value;
  // Replaced whole: the entry takes prefix 0 even when it was parsed with one.
  m_keys.erase(key);
  m_keys.insert(KeyMap::value_type(key, entry));
}

// Affects later parsing and lookups; names already stored stay as they are.
void ZNCmdLineParser::SetCaseSensitive(bool caseSensitive) { m_caseSensitive = caseSensitive; }

void ZNCmdLineParser::Clear() { m_keys.clear(); }

// Switch characters are not written: `-f:"x y"` comes back as `f="x y"`.
std::wstring ZNCmdLineParser::Build() {
  std::wstring text;
  bool first = true;
  for (const KeyMap::value_type& entry : m_keys) {
    if (!first) text += L' ';
    first = false;
    text += entry.first.name;
    const std::wstring& value = entry.second.value;
    if (value.empty()) continue;
    text += L'=';
    // A value with a blank or separator is quoted so that it stays in one piece.
    if (value.find_first_of(L" :=") != std::wstring::npos) {
      text += L'"';
      text += value;
      text += L'"';
    } else {
      text += value;
    }
  }
  return text;
}

}  // namespace ZnLib
