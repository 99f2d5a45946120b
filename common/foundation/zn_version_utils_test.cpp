/*
 * Tests the ordering of version texts with a table of pairs, and the reading of file versions on a
 * system library, a fixture with a known version and two paths that have none. The fixture library
 * must already be in the build directory's tests folder.
 */
#include "common/foundation/zn_version_utils.h"

#include <windows.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>
#include "testing/scoped_temp_dir.h"
#include "testing/test_env.h"

namespace ZnLib {
namespace {

// Reduces a result to -1, 0 or 1, since VersionCompare promises a sign and no particular value.
int Sign(int v) { return (v > 0) - (v < 0); }

TEST(ZNVersionUtilsTest, VersionCompareOrdersBySignTable) {
  struct Case {
    const wchar_t* a;
    const wchar_t* b;
    int sign;
  };
  // The first row fails under plain text order, where "10" sorts before "9". In "1.beta" the
  // second part has no leading digits and counts as 0.
  const Case cases[] = {
      {L"1.2.10", L"1.2.9", 1},
      {L"1.6.4.1083", L"1.6.4.1084", -1},
      {L"1.2", L"1.2.0", -1},
      {L"1.2.0", L"1.2", 1},
      {L"1.0", L"1-0", 0},
      {L"2,0,0,1", L"2.0.0.1", 0},
      {L"1..2", L"1.2", 0},
      {L".1", L"1", 0},
      {L"1.2.", L"1.2", 1},
      {L"", L"", 0},
      {L"", L"1", -1},
      {L"1.2b", L"1.2", 0},
      {L"1.beta", L"1.0", 0},
      {L"01.2", L"1.2", 0},
      // Parts at and above 2^31 must not overflow into the wrong sign.
      {L"3000000000", L"1", 1},
      {L"1", L"3000000000", -1},
      {L"1.2147483648", L"1.0", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.sign, Sign(ZNVersionUtils::VersionCompare(c.a, c.b)))
        << "\"" << std::string(c.a, c.a + wcslen(c.a)) << "\" vs \""
        << std::string(c.b, c.b + wcslen(c.b)) << "\"";
  }
}

TEST(ZNVersionUtilsTest, GetFileVersionReadsFixedVersionOfSystemLibrary) {
  wchar_t system_dir[MAX_PATH] = {};
  ASSERT_GT(GetSystemDirectoryW(system_dir, MAX_PATH), 0u);
  const std::wstring path = std::wstring(system_dir) + L"\\kernel32.dll";
  std::wstring version;
  ASSERT_TRUE(ZNVersionUtils::GetFileVersion(path, version));
  // The system library's version differs between machines, so only its form of four numbers is
  // checked.
  EXPECT_TRUE(std::regex_match(version, std::wregex(L"\\d+\\.\\d+\\.\\d+\\.\\d+")));
  EXPECT_NE(L"0.0.0.0", version);
}

TEST(ZNVersionUtilsTest, GetFileVersionReadsFixedVersionOfFixture) {
  std::wstring version;
  ASSERT_TRUE(ZNVersionUtils::GetFileVersion(
      qvtest::BuildDir() + L"\\tests\\zn_version_fixture.dll", version));
  EXPECT_EQ(L"1.6.4.1084", version);
}

TEST(ZNVersionUtilsTest, GetFileVersionFailsWithoutResourceAndKeepsOutput) {
  qvtest::ScopedTempDir dir;
  const std::wstring plain = dir.Path() + L"\\plain.txt";
  qvtest::WriteFileBytes(plain, "no version here");
  for (const std::wstring& path : {plain, dir.Path() + L"\\missing.dll"}) {
    // The output starts non-empty, so a failing call that cleared it would be noticed.
    std::wstring version = L"keep";
    EXPECT_FALSE(ZNVersionUtils::GetFileVersion(path, version));
    EXPECT_EQ(L"keep", version);
  }
}

}  // namespace
}  // namespace ZnLib
