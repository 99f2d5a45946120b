#ifndef COMMON_FOUNDATION_ZN_LETTER_CONVERT_H_
#define COMMON_FOUNDATION_ZN_LETTER_CONVERT_H_

#include <string>
#include <utility>
#include <vector>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Turns GB2312 text into pinyin: each Chinese character (two bytes, both at
// least 0xA1) becomes its syllable without tone, or only the syllable's
// initial, optionally followed by an apostrophe. The game-name search builds
// its pinyin keys with it.
//
// One syllable per character, the common reading: polyphonic characters are
// not resolved from context. A code that is no GB2312 character gives "?".
// Level-2 syllables read lu/nu with an umlaut keep it as a GB2312 letter
// (bytes A8 B9 and A8 B5) after the initial, as stored keys always had.
//
// Stateless apart from the options; threads may share an object to convert.
class ZN_API ZNLetterConvert {
 public:
  explicit ZNLetterConvert(bool apostrophe = false, bool firstUpper = false, bool restUpper = false,
                           bool initialOnly = false);
  ~ZNLetterConvert();
  ZNLetterConvert(const ZNLetterConvert&) = default;
  ZNLetterConvert& operator=(const ZNLetterConvert&) = default;

  // Bytes below 0x80 are copied; other bytes that do not start a character
  // are dropped.
  std::string ConvertChineseToLetter(std::string text) const;
  // Appends (source, converted) per character and per single byte (a single
  // byte pairs with itself); never clears `pairs`. True when at least one
  // Chinese character was converted. The apostrophe option plays no part.
  bool ConvertChineseToLetter(std::string text,
                              std::vector<std::pair<std::string, std::string>>& pairs) const;

  // The upper-case syllable of the character whose two GB2312 bytes are
  // first and second (both at least 0xA1), or "?"; never null. For callers
  // that spell many names and would otherwise build a string per character.
  static const char* FindSyllable(unsigned char first, unsigned char second);

 private:
  std::string ConvertCharacter(unsigned char first, unsigned char second) const;

  bool m_apostrophe;
  bool m_firstUpper;
  bool m_restUpper;
  bool m_initialOnly;
};

}  // namespace ZnLib

#endif  // COMMON_FOUNDATION_ZN_LETTER_CONVERT_H_
