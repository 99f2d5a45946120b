/*
 * Exercises the INI finder on files written to a temporary folder: choosing the section and key,
 * absolute paths, and the length limit.
 */
#include "common/foundation/zn_version_finder_ini.h"

#include <string>

#include <gtest/gtest.h>
#include "testing/scoped_temp_dir.h"

namespace ZnLib {
namespace {

TEST(ZNVersionFinderIniTest, ReadsTheValueOfSectionAndKey) {
  qvtest::ScopedTempDir dir;
  // Both sections hold the key Version, and the wrong one comes first, so a lookup that ignored
  // the section would return 9.9.
  ASSERT_TRUE(qvtest::WriteFileBytes(dir.Join(L"a.ini"),
                                     "[Other]\r\nVersion=9.9\r\n[Setup]\r\nVersion=3.2\r\n"));
  ZNVersionFinderIni finder(L"a.ini", L"Setup", L"Version");
  EXPECT_EQ(L"ini", finder.GetType());
  EXPECT_EQ(L"3.2", finder.GetVersion(dir.Path()));
  // ResolvePath adds a backslash only when the folder lacks one, so both spellings name the same
  // file.
  EXPECT_EQ(L"3.2", finder.GetVersion(dir.Path() + L"\\"));
  EXPECT_EQ(L"", ZNVersionFinderIni(L"a.ini", L"Setup", L"Build").GetVersion(dir.Path()));
  EXPECT_EQ(L"", ZNVersionFinderIni(L"b.ini", L"Setup", L"Version").GetVersion(dir.Path()));
}

TEST(ZNVersionFinderIniTest, AbsolutePathIgnoresTheFolderButNotAnEmptyOne) {
  qvtest::ScopedTempDir dir;
  ASSERT_TRUE(qvtest::WriteFileBytes(dir.Join(L"a.ini"), "[Setup]\r\nVersion=3.2\r\n"));
  ZNVersionFinderIni finder(dir.Join(L"a.ini"), L"Setup", L"Version");
  // The folder does not exist, yet the value is found because the absolute path replaces it.
  EXPECT_EQ(L"3.2", finder.GetVersion(L"C:\\nowhere"));
  EXPECT_EQ(L"", finder.GetVersion(L""));
}

TEST(ZNVersionFinderIniTest, ValueIsCutAt255Characters) {
  qvtest::ScopedTempDir dir;
  // 300 digits exceed the 256-character buffer; the result is cut, not dropped.
  ASSERT_TRUE(qvtest::WriteFileBytes(dir.Join(L"a.ini"),
                                     "[Setup]\r\nVersion=" + std::string(300, '7') + "\r\n"));
  EXPECT_EQ(std::wstring(255, L'7'),
            ZNVersionFinderIni(L"a.ini", L"Setup", L"Version").GetVersion(dir.Path()));
}

}  // namespace
}  // namespace ZnLib
