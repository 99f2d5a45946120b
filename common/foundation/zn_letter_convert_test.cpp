/*
 * Checks the pinyin converter on chosen characters with known syllables, then sweeps the whole
 * character range asking only for a leading letter. Text is given as raw GB2312 bytes or built by
 * Gb from a decimal code, so the encoding of the source file plays no part. The string and pairs
 * overloads are tested apart because they differ on bytes that form no character: the first drops
 * them, the second keeps them.
 */
#include "common/foundation/zn_letter_convert.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace ZnLib {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Splits a code of row * 100 + cell and adds 160 to each half: 1637 gives 16 + 160 = 0xB0 and 37 +
// 160 = 0xC5. The range is not checked; a character needs both halves from 1 to 94.
std::string Gb(int code) {
  return std::string{static_cast<char>(code / 100 + 160), static_cast<char>(code % 100 + 160)};
}

// Expected syllables checked against the go-pinyin dictionary (first reading,
// tone dropped), for characters of both levels, the level-1 characters that
// fall between the pinyin ranges, and the umlaut forms.
TEST(ZNLetterConvertTest, SyllablesAndInitialsOfBothLevels) {
  struct Case {
    const char* bytes;
    const char* syllable;
  };
  // The number beside a row is its decimal code: D6 D0 is 214 - 160 = 54 and 208 - 160 = 48, hence
  // 5448.
  const Case cases[] = {
      {"\xD6\xD0", "ZHONG"},      // 5448
      {"\xB9\xFA", "GUO"},        // 2590
      {"\xD2\xF4", "YIN"},        // 5084
      {"\xC0\xD6", "LE"},         // 3254
      {"\xB0\xA1", "A"},          // 1601, first level-1 code
      {"\xB0\xCB", "BA"},         // 1643
      {"\xD7\xF9", "ZUO"},        // 5589, last level-1 code
      {"\xB1\xC6", "BI"},         // 1738: the characters between the ranges
      {"\xB4\xD5", "COU"},        // 2053
      {"\xB5\xA1", "DAI"},        // 2101
      {"\xB6\xF8", "ER"},         // 2288
      {"\xB6\xFE", "ER"},         // 2294
      {"\xB7\xA1", "ER"},         // 2301
      {"\xB8\xC1", "GA"},         // 2433
      {"\xB8\xC2", "GA"},         // 2434
      {"\xC3\xFD", "MIU"},        // 3593
      {"\xD0\xA8", "XIE"},        // 4808
      {"\xC2\xC8", "LU"},         // 3440: level 1 writes lu-umlaut as LU
      {"\xC5\xAE", "NU"},         // 3714
      {"\xD8\xA1", "CHU"},        // 5601, first level-2 code
      {"\xD8\xA2", "JI"},         // 5602
      {"\xD8\xA5", "NIAN"},       // 5605
      {"\xDF\xBC", "M"},          // 6328
      {"\xE0\xC5", "N"},          // 6437
      {"\xE0\xC7", "DIA"},        // 6439
      {"\xE3\xCC", "L\xA8\xB9"},  // 6744: lu-umlaut keeps the GB2312 letter
      {"\xED\xA4", "N\xA8\xB5"},  // 7704
      {"\xEF\xB2", "LUE"},        // 7918
      {"\xF7\xA1", "AO"},         // 8701
      {"\xF7\xFD", "HAN"},        // 8793
      {"\xF7\xFE", "ZHA"},        // 8794, last level-2 code
  };
  const ZNLetterConvert upper(false, true, true, false);
  const ZNLetterConvert lower;
  const ZNLetterConvert initial(false, true, false, true);
  for (const Case& c : cases) {
    const std::string syllable = c.syllable;
    std::string lowered = syllable;
    for (char& ch : lowered) {
      // Only ASCII letters change. The umlaut bytes (A8 B9, A8 B5) lie outside 'A' to 'Z' whether
      // char is signed or not, so the lower-case result must keep them.
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    EXPECT_EQ(syllable, upper.ConvertChineseToLetter(c.bytes)) << syllable;
    EXPECT_EQ(lowered, lower.ConvertChineseToLetter(c.bytes)) << syllable;
    // The initial is one letter even where pinyin has a two-letter one: ZHONG gives Z, not ZH.
    EXPECT_EQ(syllable.substr(0, 1), initial.ConvertChineseToLetter(c.bytes)) << syllable;
  }
}

TEST(ZNLetterConvertTest, EveryGb2312CharacterHasASyllable) {
  const ZNLetterConvert upper(false, true, true, false);
  // 72 rows of 94 cells, less the five empty ones, make 6763 characters.
  for (int row = 16; row <= 87; ++row) {
    for (int cell = 1; cell <= 94; ++cell) {
      const int code = row * 100 + cell;
      if (code >= 5590 && code <= 5594) continue;  // the empty end of level 1
      const std::string syllable = upper.ConvertChineseToLetter(Gb(code));
      ASSERT_FALSE(syllable.empty()) << code;
      // A "?" fails here, so a gap in the table is reported with its code and the sweep goes on.
      EXPECT_TRUE(syllable[0] >= 'A' && syllable[0] <= 'Z') << code << " gives " << syllable;
    }
  }
}

TEST(ZNLetterConvertTest, CodesThatAreNoCharacterGiveQuestionMark) {
  const ZNLetterConvert lower;
  // With every option on, "?" must still come out unchanged, followed by the apostrophe like any
  // other item.
  const ZNLetterConvert upper(true, true, true, true);
  const std::string cases[] = {
      "\xA1\xA1",  // 101, symbols
      "\xAF\xFE",  // 1594, below level 1
      "\xB1\xFF",  // 1795, cell 95
      "\xD7\xFA",  // 5590
      "\xF7\xFF",  // 8795
      "\xF8\xA1",  // 8801, beyond the table
      "\xFF\xFF",
  };
  for (const std::string& bytes : cases) {
    EXPECT_EQ("?", lower.ConvertChineseToLetter(bytes));
    EXPECT_EQ("?'", upper.ConvertChineseToLetter(bytes));
  }
}

TEST(ZNLetterConvertTest, OptionsShapeTheStringResult) {
  const std::string ba_ai_x = Gb(1637) + Gb(1603) + "x";
  EXPECT_EQ("baaix", ZNLetterConvert().ConvertChineseToLetter(ba_ai_x));
  // The apostrophe also follows a copied single byte, but the case options leave that byte alone:
  // x stays x.
  EXPECT_EQ("BA'AI'x'", ZNLetterConvert(true, true, true).ConvertChineseToLetter(ba_ai_x));
  EXPECT_EQ("BAAIx", ZNLetterConvert(false, true, true).ConvertChineseToLetter(ba_ai_x));
  EXPECT_EQ("BaAix", ZNLetterConvert(false, true, false).ConvertChineseToLetter(ba_ai_x));
  EXPECT_EQ("bAaIx", ZNLetterConvert(false, false, true).ConvertChineseToLetter(ba_ai_x));
  // With initials only, BA shrinks to B and AI to A, while x is still copied.
  EXPECT_EQ("BAx", ZNLetterConvert(false, true, false, true).ConvertChineseToLetter(ba_ai_x));
  EXPECT_EQ("b'a'x'", ZNLetterConvert(true, false, false, true).ConvertChineseToLetter(ba_ai_x));
  // Copies carry the options.
  ZNLetterConvert copy;
  // Assigning over a default object must replace all its options, not just construct a new copy.
  copy = ZNLetterConvert(true, true, true);
  EXPECT_EQ("BA'AI'x'", copy.ConvertChineseToLetter(ba_ai_x));
}

TEST(ZNLetterConvertTest, StrayHighBytesAreDroppedInTheStringResult) {
  const ZNLetterConvert lower;
  EXPECT_EQ("a", lower.ConvertChineseToLetter("a\xB0"));  // lone lead byte at the end
  // 0x81 cannot start a character, so it alone is dropped and 0x41 is read afresh as the letter A.
  EXPECT_EQ("A", lower.ConvertChineseToLetter("\x81\x41"));
  EXPECT_EQ("a", lower.ConvertChineseToLetter("\xB0\x80\xB0\xA1"));  // B0 80 is no pair
  EXPECT_EQ("nian", lower.ConvertChineseToLetter("\xD8\xA5"));
  EXPECT_EQ("", lower.ConvertChineseToLetter(""));
  // The explicit length keeps the zero byte in the text; a plain literal would end at it.
  EXPECT_EQ(std::string("a\0b", 3), lower.ConvertChineseToLetter(std::string("a\0b", 3)));
}

TEST(ZNLetterConvertTest, PairsResultAppendsSourceAndSyllable) {
  const ZNLetterConvert lower(true);  // the apostrophe plays no part in pairs
  // The entry already present shows that results are appended and the vector is not cleared.
  Pairs pairs = {{"keep", "keep"}};
  EXPECT_TRUE(lower.ConvertChineseToLetter("a" + Gb(1601) + "\x81" + Gb(5602), pairs));
  const Pairs expected = {
      {"keep", "keep"}, {"a", "a"}, {"\xB0\xA1", "a"}, {"\x81", "\x81"}, {"\xD8\xA2", "ji"}};
  EXPECT_EQ(expected, pairs);

  Pairs ascii;
  EXPECT_FALSE(lower.ConvertChineseToLetter("ab", ascii));
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ((Pairs{{"a", "a"}, {"b", "b"}}), ascii);

  Pairs lone;
  EXPECT_FALSE(lower.ConvertChineseToLetter("\xB0", lone));
  EXPECT_EQ((Pairs{{"\xB0", "\xB0"}}), lone);
}

}  // namespace
}  // namespace ZnLib
