/*
 * Exercises ZNIniFile against real files written into a temporary directory, so the Windows
 * profile functions take part in the results. Some output containers are filled beforehand to tell
 * replaced, merged and untouched results apart. The larger input is sized to overflow the reader's
 * first buffers.
 */
#include "common/foundation/zn_ini_file.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/scoped_temp_dir.h"

namespace {

using ZnLib::ZNIniFile;

// The pairs cover the split rule: k=v=w divides at the first '=' only, and bare has none, so it
// serves as key and value. Zeta stands before alpha so that sorted output would fail.
TEST(ZNIniFileTest, ListsSectionsAndPairsInFileOrder) {
  qvtest::ScopedTempDir dir;
  const std::wstring path = dir.Join(L"a.ini");
  ASSERT_TRUE(qvtest::WriteFileBytes(path,
                                     "[zeta]\r\nk=v=w\r\nbare\r\nb=2\r\n"
                                     "[alpha]\r\nx=1\r\nx=2\r\n"));
  ZNIniFile ini(path);
  EXPECT_EQ(path, ini.GetFileName());

  std::vector<std::wstring> sections{L"old"};
  ASSERT_EQ(2, ini.GetSections(sections));
  EXPECT_EQ((std::vector<std::wstring>{L"zeta", L"alpha"}), sections);

  std::vector<std::wstring> keys{L"old"};
  std::vector<std::wstring> values;
  ASSERT_EQ(3, ini.GetKeyValues(keys, values, L"zeta"));
  EXPECT_EQ((std::vector<std::wstring>{L"k", L"bare", L"b"}), keys);
  EXPECT_EQ((std::vector<std::wstring>{L"v=w", L"bare", L"2"}), values);

  // The map form merges instead of replacing. Both x lines share one key, so the later 2 wins, and
  // the size is 2 with the entry already there.
  std::map<std::wstring, std::wstring> pairs{{L"keep", L"me"}};
  EXPECT_EQ(2, ini.GetKeyValues(pairs, L"alpha"));
  EXPECT_EQ(L"2", pairs[L"x"]);
  EXPECT_EQ(L"me", pairs[L"keep"]);
}

// Both ways of finding nothing give 0: an absent section in a real file, and an absent file.
TEST(ZNIniFileTest, MissingSectionOrFileLeavesOutputs) {
  qvtest::ScopedTempDir dir;
  const std::wstring path = dir.Join(L"b.ini");
  ASSERT_TRUE(qvtest::WriteFileBytes(path, "[s]\r\na=1\r\n"));
  std::vector<std::wstring> keys{L"k"};
  std::vector<std::wstring> values{L"v"};
  EXPECT_EQ(0, ZNIniFile(path).GetKeyValues(keys, values, L"none"));
  EXPECT_EQ(1u, keys.size());
  std::vector<std::wstring> sections{L"s0"};
  EXPECT_EQ(0, ZNIniFile(dir.Join(L"missing.ini")).GetSections(sections));
  EXPECT_EQ(std::vector<std::wstring>{L"s0"}, sections);
}

// Values and section lists beyond the first buffer are read whole, not cut.
TEST(ZNIniFileTest, LongSectionsAreReadWhole) {
  qvtest::ScopedTempDir dir;
  const std::wstring path = dir.Join(L"big.ini");
  std::string content;
  // The 301 names with their terminators take 5594 characters, so a first buffer of 2048 has to
  // double twice, to 8192.
  for (int s = 0; s < 300; ++s) content += "[section_number_" + std::to_string(s) + "]\r\n";
  content += "[big]\r\n";
  // These pairs and the long line below take 16096 characters with terminators, so 6000 grows to
  // 24000.
  for (int i = 0; i < 400; ++i) {
    content += "key" + std::to_string(i) + "=" + std::string(30, 'v') + "\r\n";
  }
  content += "long=" + std::string(1000, 'L') + "\r\n";
  ASSERT_TRUE(qvtest::WriteFileBytes(path, content));
  ZNIniFile ini(path);
  std::vector<std::wstring> sections;
  EXPECT_EQ(301, ini.GetSections(sections));
  std::vector<std::wstring> keys, values;
  ASSERT_EQ(401, ini.GetKeyValues(keys, values, L"big"));
  EXPECT_EQ(std::wstring(1000, L'L'), values.back());
}

// A UTF-16LE file with its byte-order mark, as Windows' own tools write it:
// non-ASCII sections, keys and values come back as they are, whatever the
// ANSI code page.
TEST(ZNIniFileTest, Utf16FileWithMarkKeepsNonAsciiText) {
  const std::wstring text = L"[\u73ed\u7ea7]\r\n\u59d3\u540d=\u5f20\u4e09\r\nnote=caf\u00e9 \u00fc\r\n";
  std::string bytes("\xFF\xFE", 2);
  // Windows wchar_t is a two-byte little-endian unit, so the string's memory already is UTF-16LE.
  bytes.append(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
  qvtest::ScopedTempDir dir;
  const std::wstring path = dir.Join(L"wide.ini");
  ASSERT_TRUE(qvtest::WriteFileBytes(path, bytes));
  ZNIniFile ini(path);
  std::vector<std::wstring> sections;
  ASSERT_EQ(1, ini.GetSections(sections));
  EXPECT_EQ(L"\u73ed\u7ea7", sections[0]);
  std::vector<std::wstring> keys, values;
  ASSERT_EQ(2, ini.GetKeyValues(keys, values, L"\u73ed\u7ea7"));
  EXPECT_EQ((std::vector<std::wstring>{L"\u59d3\u540d", L"note"}), keys);
  EXPECT_EQ((std::vector<std::wstring>{L"\u5f20\u4e09", L"caf\u00e9 \u00fc"}), values);
}

}  // namespace
