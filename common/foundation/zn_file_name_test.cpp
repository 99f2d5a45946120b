/*
 * Table-driven checks of the path functions, which need no files because the code under test works
 * on text alone. Each table row holds an input and the expected output, and a loop feeds the rows
 * to the function and names the failing input in the message. Many rows pin edge cases: empty
 * input, mixed delimiters, lone quotes and names that are already absolute.
 */
#include "common/foundation/zn_file_name.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using ZnLib::ZNFileName;

TEST(ZNFileNameTest, DirectoryAndParent) {
  struct Case {
    const wchar_t* path;
    const wchar_t* directory;
    const wchar_t* parent;
  };
  // For the row ending in "\//", GetDirectory cuts after the last backslash and leaves the folder
  // itself, while the parent lookup first trims all three delimiters and so lands one level
  // higher.
  const Case cases[] = {
      {L"C:\\a\\b.txt", L"C:\\a\\", L"C:\\a\\"},
      {L"b.txt", L"b.txt", L"b.txt"},  // no backslash: the whole input
      {L"C:/a/b", L"C:/a/b", L"C:/a/b"},
      {L"C:\\root\\bin\\", L"C:\\root\\bin\\", L"C:\\root\\"},
      {L"C:\\root\\bin", L"C:\\root\\", L"C:\\root\\"},
      {L"C:\\root\\bin\\QVTeacher.exe", L"C:\\root\\bin\\", L"C:\\root\\bin\\"},
      {L"C:\\root\\bin\\//", L"C:\\root\\bin\\", L"C:\\root\\"},
      {L"", L"", L""},
  };
  for (const Case& c : cases) {
    // The expected pointer is compared with a std::wstring, so the texts are compared and not the
    // addresses.
    EXPECT_EQ(c.directory, ZNFileName::GetDirectory(c.path)) << c.path;
    EXPECT_EQ(c.parent, ZNFileName::GetParentDirectory(c.path)) << c.path;
  }
}

TEST(ZNFileNameTest, JoinFileName) {
  struct Case {
    const wchar_t* base;
    const wchar_t* name;
    const wchar_t* joined;
  };
  // "D:" counts as absolute and replaces the base, but "D:rel" has neither an end nor a delimiter
  // after the colon, so it is joined like a plain name. A leading backslash is dropped even when
  // the base is empty.
  const Case cases[] = {
      {L"C:\\a\\", L"\\b.txt", L"C:\\a\\b.txt"},
      {L"C:\\a", L"b.txt", L"C:\\a\\b.txt"},
      {L"C:\\a//", L"//b\\c.txt", L"C:\\a\\b\\c.txt"},
      {L"", L"name.txt", L"name.txt"},
      {L"", L"\\name.txt", L"name.txt"},
      {L"C:\\x", L"D:\\y", L"D:\\y"},  // an absolute name wins
      {L"C:\\x", L"\\\\server\\share", L"\\\\server\\share"},
      {L"C:\\x", L"\"D:\\y\"", L"D:\\y"},
      {L"\"C:\\my dir\"", L"\"f.txt\"", L"C:\\my dir\\f.txt"},
      {L"C:\\x", L"..\\up.txt", L"C:\\x\\..\\up.txt"},  // not rejected: callers check
      {L"C:\\x", L"D:", L"D:"},
      {L"C:\\x", L"D:rel", L"C:\\x\\D:rel"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.joined, ZNFileName::JoinFileName(c.base, c.name)) << c.base << L" + " << c.name;
  }
}

TEST(ZNFileNameTest, IsCompletedPathAndWildcards) {
  struct Case {
    const wchar_t* path;
    bool complete;
  };
  // Two leading backslashes make a path absolute; one backslash or a leading slash does not.
  const Case cases[] = {
      {L"C:", true},          {L"C:\\", true},    {L"c:/x", true},  {L"\\\\srv\\s", true},
      {L"C:x", false},        {L"\\x", false},    {L"x", false},    {L"", false},
      {L"relative\\a", false}, {L"/x/y", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.complete, ZNFileName::IsCompletedPath(c.path)) << c.path;
  }
  EXPECT_TRUE(ZNFileName::HasWildcardChar(L"C:\\*.txt"));
  EXPECT_TRUE(ZNFileName::HasWildcardChar(L"a?b"));
  EXPECT_FALSE(ZNFileName::HasWildcardChar(L"C:\\a.txt"));
  EXPECT_EQ(L'\\', ZNFileName::GetDirDelimiter());
  EXPECT_EQ(L'/', ZNFileName::GetPosixDirDelimiter());
  EXPECT_EQ(L'*', ZNFileName::GetAnyStringWildcard());
  EXPECT_EQ(L'?', ZNFileName::GetDirsSplitChar());
  EXPECT_EQ(L"\"C:\\a b\"", ZNFileName::GetQuotedFilePath(L"C:\\a b"));
}

TEST(ZNFileNameTest, NormalizePathFlags) {
  struct Case {
    const wchar_t* path;
    unsigned flags;
    const wchar_t* normalized;
  };
  // The flags are written as numbers, so changing a value in the enum makes rows fail. 0x24 is
  // quote removal (0x4) plus trailing trim (0x20). The three-flag row goes from "C:/A/b//" to
  // "c:/a/b//", then "c:/a/b\", then "c:\a\b\".
  const Case cases[] = {
      {L"C:\\a//", 0x10, L"C:\\a\\"},
      {L"C:\\a", 0x10, L"C:\\a\\"},
      {L"", 0x10, L""},
      {L"\\/", 0x10, L""},
      {L"C:\\a\\/\\", 0x20, L"C:\\a"},
      {L"\"C:\\a\\\"", 0x24, L"C:\\a"},
      {L"\"", 0x4, L"\""},  // one character is no pair of quotes
      {L"\"\"", 0x4, L""},
      {L"\"C:\\a", 0x4, L"\"C:\\a"},
      {L"C:/a/b/", 0x40000000, L"C:\\a\\b\\"},
      // Trailing slashes are trimmed before the slash turns into a backslash.
      {L"C:/A/b//", 0x10 | 0x40000000 | 0x1, L"c:\\a\\b\\"},
      {L"c:\\a", 0x2, L"C:\\A"},
  };
  for (const Case& c : cases) {
    std::wstring path = c.path;
    ZNFileName::NormalizePath(path, c.flags);
    EXPECT_EQ(c.normalized, path) << c.path << L" flags " << c.flags;
  }
}

TEST(ZNFileNameTest, CheckFilePathListsForbiddenCharacters) {
  struct Case {
    const wchar_t* path;
    bool ok;
    const wchar_t* found;
  };
  // Positions count from 0: in "C:\a:b" the colon at 1 is allowed and the one at 4 is listed.
  // Offenders appear in path order.
  const Case cases[] = {
      {L"C:\\dir\\file.txt", true, L""},
      {L"C:\\a*b?c", false, L"* ?"},
      {L"a:b", true, L""},  // a drive colon
      {L"ab:c", false, L":"},  // a colon anywhere but second
      {L":", false, L":"},
      {L"C:\\a:b", false, L":"},
      {L"x<y>z|\"", false, L"< > | \""},
      {L"tab\there", false, L"\t"},
      {L"", true, L""},
  };
  for (const Case& c : cases) {
    // The old text proves that the function clears its output, also when the path passes and
    // nothing is added.
    std::wstring found = L"stale";
    EXPECT_EQ(c.ok, ZNFileName::CheckFilePath(c.path, found)) << c.path;
    EXPECT_EQ(c.found, found) << c.path;
  }
}

TEST(ZNFileNameTest, CheckFilePathPartsFindsReservedNames) {
  struct Case {
    const wchar_t* path;
    bool ok;
    const wchar_t* found;
  };
  // The second row splits into "C:", " Nul ", "x" and "aux"; trimming and the case-blind
  // comparison find two of them, listed in path order in the table's upper-case spelling. The
  // empty element in "prn//Con" adds nothing.
  const Case cases[] = {
      {L"C:\\dir\\con", false, L"CON"},
      {L"C:\\ Nul \\x/aux", false, L"NUL AUX"},
      {L"prn//Con", false, L"PRN CON"},
      {L"C:\\console\\con.txt", true, L""},  // only whole elements count
      {L"C:\\dir\\file", true, L""},
  };
  for (const Case& c : cases) {
    std::wstring found = L"stale";
    EXPECT_EQ(c.ok, ZNFileName::CheckFilePathParts(c.path, found)) << c.path;
    EXPECT_EQ(c.found, found) << c.path;
  }
  EXPECT_TRUE(ZNFileName::CheckFilePathError(L"C:\\ok\\name.txt"));
  // This path fails on its character, the next one passes that check and fails on a reserved
  // element, so both halves of the combined check are exercised.
  EXPECT_FALSE(ZNFileName::CheckFilePathError(L"C:\\ok\\na*me.txt"));
  EXPECT_FALSE(ZNFileName::CheckFilePathError(L"C:\\aux\\name.txt"));
}

TEST(ZNFileNameTest, SplitAtLastBackslashOnly) {
  struct Case {
    const wchar_t* path;
    const wchar_t* first;
    const wchar_t* delimiter;
    const wchar_t* rest;
  };
  const Case cases[] = {
      {L"C:\\a\\b.txt", L"C:\\a", L"\\", L"b.txt"},
      {L"C:\\a\\", L"C:\\a", L"\\", L""},
      {L"C:/a/b.txt", L"C:/a/b.txt", L"", L""},
      {L"b.txt", L"b.txt", L"", L""},
  };
  for (const Case& c : cases) {
    // All three outputs start filled, so the rows without a backslash show that delimiter and rest
    // are emptied and not just left alone.
    std::wstring first = L"x", delimiter = L"x", rest = L"x";
    ZNFileName::SplitNameToPureNameAndExtension(c.path, first, delimiter, rest);
    EXPECT_EQ(c.first, first) << c.path;
    EXPECT_EQ(c.delimiter, delimiter) << c.path;
    EXPECT_EQ(c.rest, rest) << c.path;
  }
}

}  // namespace
