/*
 * Checks ZNXmlProfile both in memory and through real files in a temporary folder. Profiles are
 * written, saved and reopened to show which values survive and how their types change, while a
 * hand-written file covers content that Save would not produce. The remaining tests cover refused
 * names, the create flag of Open, and what deleting and closing leave behind.
 */
#include "common/foundation/zn_xml_profile.h"

#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "testing/scoped_temp_dir.h"
#include "testing/xml_lint.h"

namespace {

using ZnLib::ZNXmlProfile;

// Writes one value of each type, reads some back before saving, then reopens the file in a second
// profile. The inner scope destroys the first profile, so the later checks can rest only on the
// file.
TEST(ZNXmlProfileTest, SaveAndOpenRoundTrip) {
  qvtest::ScopedTempDir dir;
  const std::wstring path = dir.Join(L"settings.xml");
  {
    ZNXmlProfile profile;
    profile.SetVersion(L"2.1");
    ASSERT_TRUE(profile.WriteIntValue(L"Audio", L"Volume", 7));
    ASSERT_TRUE(profile.WriteIntValue(L"Audio", L"Balance", -3));
    // The largest 64-bit unsigned value does not fit a signed 64-bit integer, so it would not
    // survive a signed conversion on the way out or back.
    ASSERT_TRUE(profile.WriteUIntValue(L"Audio", L"Bytes", 18446744073709551615ull));
    ASSERT_TRUE(profile.WriteDoubleValue(L"Audio", L"Gain", 1.5));
    ASSERT_TRUE(profile.WriteStringValue(L"User", L"Name", L"Li & <Wei>"));
    ASSERT_TRUE(profile.WriteStringValue(L"User", L"Empty", L""));
    // The length is given because the bytes contain a zero; without it the string would end after
    // the first byte.
    ASSERT_TRUE(profile.WriteBinaryValue(L"User", L"Blob", std::string("\x01\x00\x02", 3)));
    ASSERT_TRUE(profile.WriteStringValue(L"B", L"k", L"1"));
    ASSERT_TRUE(profile.WriteStringValue(L"a", L"k", L"1"));

    // Before the save each value reads back as written.
    EXPECT_EQ(7, profile.GetIntValue(L"Audio", L"Volume", 0));
    EXPECT_EQ(L"dflt", profile.GetStringValue(L"Audio", L"Volume", L"dflt"));  // an int, not text
    // Written as an empty text, so it is returned as such and not replaced by the default; after
    // reopening the same key does give the default.
    EXPECT_EQ(L"", profile.GetStringValue(L"User", L"Empty", L"dflt"));
    std::string blob;
    ASSERT_TRUE(profile.GetBinaryValue(L"User", L"Blob", blob));
    EXPECT_EQ(std::string("\x01\x00\x02", 3), blob);
    ASSERT_TRUE(profile.Save(path));
  }
  EXPECT_TRUE(qvtest::XmlLintAccepts(path));
  // Sections and keys in code-unit order: "B" before "a".
  const std::string text = qvtest::ReadFileBytes(path);
  // 'B' is 0x42 and 'a' is 0x61, so the capital comes first although an alphabetical order would
  // reverse them.
  EXPECT_LT(text.find("<B>"), text.find("<a>")) << text;
  EXPECT_LT(text.find("<Balance>"), text.find("<Bytes>")) << text;

  ZNXmlProfile profile;
  ASSERT_TRUE(profile.Open(path, false));
  EXPECT_TRUE(profile.IsFileOpen());
  EXPECT_EQ(L"2.1", profile.GetVersion());
  EXPECT_EQ(7, profile.GetIntValue(L"Audio", L"Volume", 0));
  EXPECT_EQ(L"7", profile.GetStringValue(L"Audio", L"Volume", L""));  // now text
  EXPECT_EQ(-3, profile.GetIntValue(L"Audio", L"Balance", 0));
  EXPECT_EQ(18446744073709551615ull, profile.GetUIntValue(L"Audio", L"Bytes", 0));
  EXPECT_DOUBLE_EQ(1.5, profile.GetDoubleValue(L"Audio", L"Gain", 0.0));
  EXPECT_EQ(L"1.500000", profile.GetStringValue(L"Audio", L"Gain", L""));
  EXPECT_EQ(L"Li & <Wei>", profile.GetStringValue(L"User", L"Name", L""));
  // Empty elements read as the default; binary values were not stored.
  EXPECT_EQ(L"dflt", profile.GetStringValue(L"User", L"Empty", L"dflt"));
  // The key outlives the save even though its bytes do not, because an empty element is written
  // for it.
  EXPECT_TRUE(profile.IsKey(L"User", L"Blob"));
  // Filled beforehand to show that a key of another type empties the output.
  std::string blob = "old";
  EXPECT_FALSE(profile.GetBinaryValue(L"User", L"Blob", blob));
  EXPECT_EQ("", blob);
  EXPECT_TRUE(profile.IsSection(L"B"));
  EXPECT_TRUE(profile.IsSection(L"a"));
}

// Reads number getters against texts that are partly numeric, empty, negative or absent.
TEST(ZNXmlProfileTest, NumbersFromText) {
  qvtest::ScopedTempDir dir;
  const std::wstring path = dir.Join(L"numbers.xml");
  ASSERT_TRUE(qvtest::WriteFileBytes(
      path, "<VERSION><OPTIONS><S><Text>12abc</Text><Empty></Empty><Neg>-5</Neg></S></OPTIONS></VERSION>"));
  ZNXmlProfile profile;
  ASSERT_TRUE(profile.Open(path, false));
  // VERSION has no text of its own here, only a child element, so the version stays empty.
  EXPECT_EQ(L"", profile.GetVersion());
  EXPECT_EQ(12, profile.GetIntValue(L"S", L"Text", 99));
  // The empty element gives 0 here but the default of 99 in the unsigned getter below: the signed
  // getter converts any text, while the unsigned one goes through GetStringValue, which swaps an
  // empty element for the default.
  EXPECT_EQ(0, profile.GetIntValue(L"S", L"Empty", 99));
  EXPECT_EQ(99u, profile.GetUIntValue(L"S", L"Empty", 99));
  EXPECT_EQ(L"dflt", profile.GetStringValue(L"S", L"Empty", L"dflt"));
  EXPECT_DOUBLE_EQ(2.25, profile.GetDoubleValue(L"S", L"Empty", 2.25));
  EXPECT_EQ(-5, profile.GetIntValue(L"S", L"Neg", 0));
  EXPECT_EQ(42, profile.GetIntValue(L"S", L"Missing", 42));
  EXPECT_EQ(42, profile.GetIntValue(L"Missing", L"Text", 42));

  ASSERT_TRUE(profile.WriteBinaryValue(L"S", L"Bin", "xy"));
  EXPECT_EQ(42, profile.GetIntValue(L"S", L"Bin", 42));
  std::string bytes = "keep";
  // A missing key leaves the output alone, unlike a key of the wrong type.
  EXPECT_FALSE(profile.GetBinaryValue(L"S", L"Missing", bytes));
  EXPECT_EQ("keep", bytes);
}

// Tries each bad name once as a section and once as a key, since Write checks the two separately.
TEST(ZNXmlProfileTest, RefusesNamesThatCannotBeSaved) {
  ZNXmlProfile profile;
  const std::wstring bad[] = {L"", L"1st", L"has space", L"a<b", L"-x"};
  for (const std::wstring& name : bad) {
    EXPECT_FALSE(profile.WriteStringValue(name, L"k", L"v")) << name.c_str();
    EXPECT_FALSE(profile.WriteIntValue(L"s", name, 1)) << name.c_str();
    EXPECT_FALSE(profile.IsSection(name));
  }
  // "s" is a valid name, but every write to it had a bad key. It must not exist, which shows that
  // a refused write does not leave an empty section behind.
  EXPECT_FALSE(profile.IsSection(L"s"));
  // Digits, '.' and '-' are fine after the first character, and the key consists of non-ASCII
  // units, which are accepted in any position.
  EXPECT_TRUE(profile.WriteStringValue(L"_s.1-x", L"\u97f3\u91cf", L"v"));
  EXPECT_EQ(L"v", profile.GetStringValue(L"_s.1-x", L"\u97f3\u91cf", L""));
}

TEST(ZNXmlProfileTest, OpenCreatesOnlyWhenAsked) {
  qvtest::ScopedTempDir dir;
  const std::wstring path = dir.Join(L"new.xml");
  ZNXmlProfile profile;
  EXPECT_FALSE(profile.Open(path, false));
  EXPECT_FALSE(profile.IsFileOpen());
  // The refused Open must not have created the file as a side effect.
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(path.c_str()));

  ASSERT_TRUE(profile.Open(path, true));
  EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(path.c_str()));
  // The new file is empty and holds no XML, yet it counts as open with no sections.
  EXPECT_TRUE(profile.IsFileOpen());
  EXPECT_EQ(L"", profile.GetVersion());
  EXPECT_FALSE(profile.IsSection(L"x"));

  // Creating covers the file only; the missing folder "none" makes it fail.
  EXPECT_FALSE(profile.Open(dir.Join(L"none\\x.xml"), true));
}

TEST(ZNXmlProfileTest, CloseAndDeleteKeepWhatTheyShould) {
  ZNXmlProfile profile;
  profile.SetVersion(L"v1");
  ASSERT_TRUE(profile.WriteIntValue(L"s", L"a", 1));
  ASSERT_TRUE(profile.WriteIntValue(L"s", L"b", 2));
  ASSERT_TRUE(profile.WriteIntValue(L"t", L"a", 3));
  profile.DeleteKey(L"s", L"a");
  // Deleting from a section that does not exist does nothing, and does not create the section
  // either.
  profile.DeleteKey(L"missing", L"a");
  EXPECT_FALSE(profile.IsKey(L"s", L"a"));
  EXPECT_TRUE(profile.IsKey(L"s", L"b"));
  profile.DeleteSection(L"t");
  EXPECT_FALSE(profile.IsSection(L"t"));

  profile.Close();
  EXPECT_FALSE(profile.IsSection(L"s"));
  EXPECT_FALSE(profile.IsFileOpen());
  // Close empties the sections but keeps the version text, so a later Save would still write "v1".
  EXPECT_EQ(L"v1", profile.GetVersion());
}

}  // namespace
