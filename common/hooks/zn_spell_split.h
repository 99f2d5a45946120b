#ifndef COMMON_HOOKS_ZN_SPELL_SPLIT_H_
#define COMMON_HOOKS_ZN_SPELL_SPLIT_H_

#include <string>
#include <vector>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// A name split into its characters, each Chinese character with its pinyin
// syllable, so that the game-name search can store and match names by full
// spelling and by initials. It works on the name's bytes in the ANSI code
// page (GB2312 for Chinese text; see ZNStringConvert::SetDefaultCodePage),
// with ZNLetterConvert's syllable table.
//
// Every unit's spelling is lower case: a Chinese character's syllable, any
// other byte itself (ASCII letters lowered). Case is mapped through unsigned
// char, so bytes above 0x7F are never changed.
class ZN_API ZNSpellSplit {
 public:
  // No match.
  static const unsigned npos = 0xFFFFFFFF;

  struct Unit {
    // The character's bytes in the ANSI code page: two for a Chinese
    // character, one otherwise.
    std::string text;
    std::string spell;
    // text equals spell without regard to case (every non-Chinese unit).
    bool same;
  };

  // The split of an empty text.
  ZNSpellSplit();
  explicit ZNSpellSplit(const std::wstring& text);

  // What GetSpell and GetMiniSpell of the split of text give, without
  // keeping its units: building the game database spells every name of the
  // list, and needs no more.
  static void Spell(const std::wstring& text, std::string& spell, std::string& miniSpell);

  // All units' spellings joined.
  std::string GetSpell() const;
  // All units' texts joined: the name in the ANSI code page.
  std::string GetString() const;
  // The first byte of each unit's spelling.
  std::string GetMiniSpell() const;
  unsigned GetSize() const;
  // At least one character was turned into pinyin.
  bool IsContainChinese() const;
  // The unit at which the key's bytes start. A match counts only where it
  // starts and ends on unit boundaries (half of one Chinese character and
  // half of the next is no match); the search goes on past such places.
  unsigned IndexOf(const std::wstring& key, bool ignoreCase) const;
  // The unit in whose spelling the (lower-cased) key starts: "ong" in
  // "zhongguo" is unit 0.
  unsigned IndexOfSpell(const std::string& key) const;
  // Units first to last - 1 (fewer when last passes the end), with their
  // initials; an empty split when first is not below last.
  ZNSpellSplit GetSub(unsigned first, unsigned last) const;

  const std::vector<Unit>& units() const { return m_units; }

 private:
  void Append(const Unit& unit);

  bool m_noChinese;
  std::string m_miniSpell;
  std::vector<Unit> m_units;
};

}  // namespace ZnLib

#endif  // COMMON_HOOKS_ZN_SPELL_SPLIT_H_
