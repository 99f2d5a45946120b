/*
 * Splits text into units, each a two-byte Chinese character with its syllable or a piece that is
 * its own spelling, and searches them by text or by spelling. The constructor takes the units from
 * ZNLetterConvert and adds them through Append, which keeps the string of first letters in step.
 * IndexOf and IndexOfSpell return unit indexes, not byte offsets, and GetSub takes such indexes as
 * a range. The static Spell produces both spelling strings directly, without building units.
 */
#include "common/hooks/zn_spell_split.h"

#include <cctype>
#include <utility>

#include "common/foundation/zn_letter_convert.h"
#include "common/foundation/zn_string_convert.h"

namespace ZnLib {

namespace {

// The cast to unsigned char matters: tolower is undefined for negative values, which bytes from
// 0x80 up become where char is signed.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool EqualNoCase(const std::string& a, const std::string& b) { return Lower(a) == Lower(b); }

// A byte of a syllable or of the text as a unit's spelling holds it: ASCII
// letters lowered (the converter's lowering and then Lower), other bytes
// as they are.
char LowerByte(char c) {
  if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

}  // namespace

// Before C++17 a static constant needs this definition once it is bound to a reference, as test
// macros and std::min do.
const unsigned ZNSpellSplit::npos;

ZNSpellSplit::ZNSpellSplit() : m_noChinese(true) {}

ZNSpellSplit::ZNSpellSplit(const std::wstring& text) : m_noChinese(true) {
  const std::string bytes = ZNStringConvert::UnicodeStringToMultiByte(text, 0);
  std::vector<std::pair<std::string, std::string>> pairs;
  const bool converted = ZNLetterConvert(false, false, false, false)
                             .ConvertChineseToLetter(bytes, pairs);
  for (const auto& pair : pairs) {
    Unit unit;
    unit.text = pair.first;
    unit.spell = Lower(pair.second);
    // True where the spelling is just the text, as for "A" and "a"; GetSub uses it to tell whether
    // a part contains Chinese.
    unit.same = EqualNoCase(unit.text, unit.spell);
    Append(unit);
  }
  m_noChinese = !converted;
}

void ZNSpellSplit::Spell(const std::wstring& text, std::string& spell, std::string& miniSpell) {
  const std::string bytes = ZNStringConvert::UnicodeStringToMultiByte(text, 0);
  spell.clear();
  miniSpell.clear();
  // A character's two bytes reserve six letters, enough for a syllable as long as "zhuang".
  spell.reserve(bytes.size() * 3);
  miniSpell.reserve(bytes.size());
  // The units as the letter converter splits them: two bytes, both at least
  // 0xA1, make a character; any other byte stands alone.
  const size_t size = bytes.size();
  for (size_t i = 0; i < size; ++i) {
    const unsigned char byte = static_cast<unsigned char>(bytes[i]);
    // A last byte gets 0 as its partner, so it fails the pair test and stands alone.
    const unsigned char next = i + 1 < size ? static_cast<unsigned char>(bytes[i + 1]) : 0;
    // If D6 D0 has the syllable "zhong", the bytes D6 D0 61 give the spelling "zhonga" and the
    // first letters "za".
    if (byte >= 0xA1 && next >= 0xA1) {
      const char* syllable = ZNLetterConvert::FindSyllable(byte, next);
      miniSpell.push_back(LowerByte(syllable[0]));
      for (const char* c = syllable; *c != '\0'; ++c) spell.push_back(LowerByte(*c));
      ++i;
    } else {
      const char unit = LowerByte(bytes[i]);
      spell.push_back(unit);
      miniSpell.push_back(unit);
    }
  }
}

void ZNSpellSplit::Append(const Unit& unit) {
  m_units.push_back(unit);
  // A unit with an empty spelling adds no letter, so a position in m_miniSpell equals the unit
  // index only if no earlier unit was empty.
  if (!unit.spell.empty()) m_miniSpell.push_back(unit.spell[0]);
}

std::string ZNSpellSplit::GetSpell() const {
  std::string out;
  for (const Unit& unit : m_units) out += unit.spell;
  return out;
}

std::string ZNSpellSplit::GetString() const {
  std::string out;
  for (const Unit& unit : m_units) out += unit.text;
  return out;
}

std::string ZNSpellSplit::GetMiniSpell() const { return m_miniSpell; }

unsigned ZNSpellSplit::GetSize() const { return static_cast<unsigned>(m_units.size()); }

bool ZNSpellSplit::IsContainChinese() const { return !m_noChinese; }

// Finds the key's bytes but accepts a match only where it starts and ends on unit boundaries. In
// B0 A1 B0 A1 the key A1 B0 is found at byte 1, but the units start at 0 and 2, so it is refused.
unsigned ZNSpellSplit::IndexOf(const std::wstring& key, bool ignoreCase) const {
  std::string needle = ZNStringConvert::ZNStringToZNStringA(key);
  std::string haystack = GetString();
  // Lowering works byte for byte and keeps the length, so offsets computed from the unlowered
  // units still fit.
  if (ignoreCase) {
    needle = Lower(needle);
    haystack = Lower(haystack);
  }
  // Unit starts, and the end, as byte offsets.
  std::vector<size_t> starts;
  size_t offset = 0;
  for (const Unit& unit : m_units) {
    starts.push_back(offset);
    offset += unit.text.size();
  }
  starts.push_back(offset);
  auto boundary = [&starts](size_t at, size_t* index) {
    for (size_t i = 0; i < starts.size(); ++i) {
      if (starts[i] == at) {
        if (index) *index = i;
        return true;
      }
      if (starts[i] > at) break;
    }
    return false;
  };
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1)) {
    size_t index = 0;
    // An empty key matches at 0 and gives index 0, or npos if there are no units, since the end
    // offset is not a unit.
    if (boundary(at, &index) && boundary(at + needle.size(), nullptr) &&
        index < m_units.size()) {
      return static_cast<unsigned>(index);
    }
  }
  return npos;
}

// A match may begin inside a syllable; the unit holding its first letter is returned. With "zhong"
// and "guo", "ong" is at 2 and gives 0, while "guo" is at 5, leaves 0 after the first unit and
// gives 1.
unsigned ZNSpellSplit::IndexOfSpell(const std::string& key) const {
  const size_t at = GetSpell().find(Lower(key));
  if (at == std::string::npos) return npos;
  size_t offset = at;
  for (size_t i = 0; i < m_units.size(); ++i) {
    if (offset < m_units[i].spell.size()) return static_cast<unsigned>(i);
    offset -= m_units[i].spell.size();
  }
  return npos;
}

// Copies the units from first up to but not including last. A last beyond the end is cut to the
// end, and an empty or reversed range gives an empty object.
ZNSpellSplit ZNSpellSplit::GetSub(unsigned first, unsigned last) const {
  ZNSpellSplit sub;
  if (first >= last) return sub;
  bool noChinese = true;
  for (size_t i = first; i < last && i < m_units.size(); ++i) {
    sub.Append(m_units[i]);
    noChinese = noChinese && m_units[i].same;
  }
  sub.m_noChinese = noChinese;
  return sub;
}

}  // namespace ZnLib
