#include "common/hooks/zn_spell_split.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/foundation/zn_string_convert.h"

namespace ZnLib {
namespace {

// Names are GB2312 in the ANSI code page of the schools' machines; the
// default code page stands in for it.
class ZNSpellSplitTest : public ::testing::Test {
 protected:
  void SetUp() override { ZNStringConvert::SetDefaultCodePage(936); }
  void TearDown() override { ZNStringConvert::SetDefaultCodePage(0); }
};

TEST_F(ZNSpellSplitTest, UnitsSpellingsAndInitials) {
  struct Case {
    const wchar_t* name;
    const char* spell;
    const char* mini;
    unsigned size;
    bool chinese;
  } cases[] = {
      {L"Abc", "abc", "abc", 3, false},
      {L"\u4E2D\u56FD", "zhongguo", "zg", 2, true},           // 中国
      {L"\u4E2D1A", "zhong1a", "z1a", 3, true},
      {L"", "", "", 0, false},
  };
  for (const Case& c : cases) {
    ZNSpellSplit split(c.name);
    EXPECT_EQ(c.spell, split.GetSpell()) << c.spell;
    EXPECT_EQ(c.mini, split.GetMiniSpell()) << c.spell;
    EXPECT_EQ(c.size, split.GetSize()) << c.spell;
    EXPECT_EQ(c.chinese, split.IsContainChinese()) << c.spell;
    EXPECT_EQ(ZNStringConvert::UnicodeStringToMultiByte(c.name, 936), split.GetString());
  }
  ZNSpellSplit abc(L"Abc");
  ASSERT_EQ(3u, abc.units().size());
  EXPECT_EQ("A", abc.units()[0].text);
  EXPECT_EQ("a", abc.units()[0].spell);
  EXPECT_TRUE(abc.units()[0].same);
  EXPECT_FALSE(ZNSpellSplit(L"\u4E2D").units()[0].same);
}

// The database builder spells names without building splits; it must
// store what a split gives, which the search matches against. Every
// character of the basic plane alone and in runs (so that bytes of
// neighbours meet in every way), with ASCII in both cases.
TEST_F(ZNSpellSplitTest, SpellGivesWhatTheSplitGives) {
  std::vector<std::wstring> texts = {L"", L"Abc XYZ_09", L"\u554A\u4E2D", L"a\u00FC\u7EFFZ"};
  for (unsigned c = 1; c <= 0xFFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    texts.push_back(std::wstring(1, static_cast<wchar_t>(c)));
  }
  std::wstring run;
  for (unsigned c = 0x20; c <= 0xFFFF; c += 3) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    run += static_cast<wchar_t>(c);
    if (run.size() == 7) {
      texts.push_back(run);
      run.clear();
    }
  }
  int differing = 0;
  for (const std::wstring& text : texts) {
    const ZNSpellSplit split(text);
    std::string spell = "left over", mini = "left over";
    ZNSpellSplit::Spell(text, spell, mini);
    if (spell != split.GetSpell() || mini != split.GetMiniSpell()) {
      if (++differing <= 5) {
        ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(text.empty() ? 0 : text[0])
                      << ": " << spell << " / " << mini << " against " << split.GetSpell()
                      << " / " << split.GetMiniSpell();
      }
    }
  }
  EXPECT_EQ(0, differing) << "of " << texts.size();
}

TEST_F(ZNSpellSplitTest, IndexOfCountsWholeUnitsOnly) {
  EXPECT_EQ(1u, ZNSpellSplit(L"xabc").IndexOf(L"ABC", true));
  EXPECT_EQ(ZNSpellSplit::npos, ZNSpellSplit(L"xabc").IndexOf(L"ABC", false));
  EXPECT_EQ(1u, ZNSpellSplit(L"x\u4E2D\u56FD").IndexOf(L"\u4E2D\u56FD", false));
  EXPECT_EQ(ZNSpellSplit::npos, ZNSpellSplit(L"abc").IndexOf(L"x", true));
  // 中 is D6 D0 and 国 B9 FA in GB2312; 郑 is D6 A3. In "啊中国" (B0 A1 D6 D0
  // B9 FA) the bytes A1 D6 look like the start of a character but straddle
  // two units: no match there.
  const std::string straddle = ZNStringConvert::UnicodeStringToMultiByte(L"\u554A\u4E2D", 936);
  ASSERT_EQ("\xB0\xA1\xD6\xD0", straddle);
  const std::wstring middle = ZNStringConvert::MultiByteToUnicodeString("\xA1\xD6", 936);
  EXPECT_EQ(ZNSpellSplit::npos, ZNSpellSplit(L"\u554A\u4E2D").IndexOf(middle, false));
  // A straddling place first, then a real one further on: the search goes on.
  const std::wstring name = L"\u554A\u4E2D" + middle;
  EXPECT_EQ(2u, ZNSpellSplit(name).IndexOf(middle, false));
}

TEST_F(ZNSpellSplitTest, IndexOfSpellFindsTheUnitAKeyStartsIn) {
  const ZNSpellSplit split(L"\u4E2D\u56FD");
  EXPECT_EQ(0u, split.IndexOfSpell("ong"));
  EXPECT_EQ(1u, split.IndexOfSpell("guo"));
  EXPECT_EQ(1u, split.IndexOfSpell("GUO"));
  EXPECT_EQ(ZNSpellSplit::npos, split.IndexOfSpell("x"));
}

TEST_F(ZNSpellSplitTest, SubsKeepTheirInitialsAndChineseFlag) {
  const ZNSpellSplit split(L"a\u4E2D\u56FD");
  EXPECT_EQ(0u, split.GetSub(2, 1).GetSize());
  EXPECT_FALSE(split.GetSub(2, 1).IsContainChinese());
  const ZNSpellSplit tail = split.GetSub(1, 10);
  EXPECT_EQ(2u, tail.GetSize());
  EXPECT_EQ("zhongguo", tail.GetSpell());
  EXPECT_EQ("zg", tail.GetMiniSpell());
  EXPECT_TRUE(tail.IsContainChinese());
  const ZNSpellSplit head = split.GetSub(0, 1);
  EXPECT_EQ("a", head.GetMiniSpell());
  EXPECT_FALSE(head.IsContainChinese());
  // A copy is a whole split of its own.
  ZNSpellSplit copy = tail;
  copy = head;
  EXPECT_EQ("a", copy.GetString());
}

}  // namespace
}  // namespace ZnLib
