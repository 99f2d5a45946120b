/*
 * Checks the lookup of a version by file digest, with small files written to a temporary folder
 * and tables built in the test. One test runs several table spellings against a single known file;
 * the other makes sure that files without a usable digest match nothing.
 */
#include "common/foundation/zn_version_finder_md5.h"

#include <string>

#include <gtest/gtest.h>
#include "testing/scoped_temp_dir.h"

namespace ZnLib {
namespace {

// MD5("abc").
const wchar_t kAbcDigest[] = L"900150983CD24FB0D6963F7D28E17F72";
const wchar_t kAbcDigestLower[] = L"900150983cd24fb0d6963f7d28e17f72";

TEST(ZNVersionFinderMD5Test, LooksTheDigestUpInTheTable) {
  qvtest::ScopedTempDir dir;
  // The content must stay exactly these three bytes, since both digest constants belong to it.
  ASSERT_TRUE(qvtest::WriteFileBytes(dir.Join(L"app.exe"), "abc"));
  const std::wstring lower = kAbcDigestLower;
  const std::wstring upper = kAbcDigest;
  struct Case {
    std::wstring table;
    const wchar_t* expected;
  };
  const Case cases[] = {
      {upper + L":1.0", L"1.0"},
      {lower + L":1.1", L"1.1"},  // case does not matter
      {L"00000000000000000000000000000000:0.1;" + upper + L":2.0;", L"2.0"},
      {L";;" + upper + L":2.1;;", L"2.1"},           // empty entries are skipped
      {upper + L":3.0;" + upper + L":3.1", L"3.1"},  // a later entry replaces an earlier one
      {upper + L";" + upper + L":4.0:x", L""},       // no ":" or two of them: ignored
      {L"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF:9.9", L""},
  };
  for (const Case& c : cases) {
    ZNVersionFinderMD5 finder(L"app.exe", c.table);
    EXPECT_EQ(c.expected, finder.GetVersion(dir.Path()))
        << std::string(c.table.begin(), c.table.end());
  }
  EXPECT_EQ(L"MD5", ZNVersionFinderMD5(L"app.exe", upper + L":1.0").GetType());
}

TEST(ZNVersionFinderMD5Test, UnreadableFileMatchesNoEntry) {
  qvtest::ScopedTempDir dir;
  ASSERT_TRUE(qvtest::WriteFileBytes(dir.Join(L"empty.exe"), ""));
  // The single entry is the text of a zero-filled digest buffer, so a finder that went on after a
  // failed hash would answer 1.0 for either file.
  const std::wstring table = L"00000000000000000000000000000000:1.0";
  EXPECT_EQ(L"", ZNVersionFinderMD5(L"missing.exe", table).GetVersion(dir.Path()));
  EXPECT_EQ(L"", ZNVersionFinderMD5(L"empty.exe", table).GetVersion(dir.Path()));
}

}  // namespace
}  // namespace ZnLib
