/*
 * Checks the layout, letter case and distinctness of 64 generated GUIDs, then the length and first
 * hyphen of the narrow form.
 */
#include "common/foundation/zn_guid.h"

#include <cwctype>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

using ZnLib::ZNGuid;

TEST(ZNGuidTest, TextFormWithLowerCaseThirdGroup) {
  std::set<std::wstring> seen;
  bool thirdHadLetter = false;
  bool othersHadLetter = false;
  for (int i = 0; i < 64; ++i) {
    const std::wstring guid = ZNGuid::CreateGUID();
    ASSERT_EQ(36u, guid.size()) << guid;
    // Groups of 8, 4, 4 and 4 digits put the hyphens at these indexes, which leaves 14 to 17 for
    // the third group.
    for (size_t pos : {8u, 13u, 18u, 23u}) EXPECT_EQ(L'-', guid[pos]) << guid;
    for (size_t pos = 0; pos < guid.size(); ++pos) {
      const wchar_t ch = guid[pos];
      if (ch == L'-') continue;
      ASSERT_TRUE(iswxdigit(ch)) << guid;
      if (iswalpha(ch)) {
        const bool third = pos >= 14 && pos < 18;
        (third ? thirdHadLetter : othersHadLetter) = true;
        // Works both ways: a letter must be lower-case inside the third group and must not be
        // outside it. Digits have no case and are skipped.
        EXPECT_EQ(third, iswlower(ch) != 0) << guid << " at " << pos;
      }
    }
    seen.insert(guid);
  }
  // A repeated GUID would leave the set smaller than the loop count.
  EXPECT_EQ(64u, seen.size());
  EXPECT_TRUE(othersHadLetter);
  // The third group holds the version nibble "4" first; letters come often
  // enough in the other three digits over 64 GUIDs.
  EXPECT_TRUE(thirdHadLetter);

  const std::string narrow = ZNGuid::CreateGUIDA();
  ASSERT_EQ(36u, narrow.size());
  EXPECT_EQ('-', narrow[8]);
}

}  // namespace
