#include "src/client/qv_platform_file.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "testing/scoped_temp_dir.h"

namespace ZnLib {
namespace {

// One table for every program: the teacher client, the guardian and the
// crash report sender must agree on each of these files.
TEST(IsInnerPlatformTest, TheLastLineNotStartingWithHashDecides) {
  const struct {
    const char* text;
    bool inner;
  } cases[] = {
      {"inner", true},
      {"INNER", true},
      {"Inner\n# a comment after it\n", true},
      {"inner\n", true},
      {"inner\r\n", true},  // saved with CR LF
      {"# test servers\r\ninner\r\n", true},
      {"\xEF\xBB\xBFinner", true},
      {"\xEF\xBB\xBFinner\r\n", true},
      {"normal\ninner\n", true},
      {"inner\n#", true},
      {"inner\nnormal", false},
      {"inner\n\n", false},  // an empty line is a line
      {"inner\r\n\r\n", false},
      {"# inner", false},
      {" inner", false},  // blanks are not trimmed
      {"inner \n", false},
      {"inner\r\r\n", false},  // only one CR belongs to the line break
      {"innerx", false},
      {"\xEF\xBB\xBF", false},
      {"", false},
  };
  qvtest::ScopedTempDir dir;
  const std::wstring path = dir.Join(L"platform.txt");
  for (const auto& c : cases) {
    ASSERT_TRUE(qvtest::WriteFileBytes(path, c.text));
    EXPECT_EQ(c.inner, IsInnerPlatform(path)) << '"' << c.text << '"';
    EXPECT_EQ(c.inner, IsInnerPlatformText(c.text)) << '"' << c.text << '"';
  }
}

TEST(IsInnerPlatformTest, LongFileIsReadWhole) {
  // A comment longer than any read chunk, then the deciding line: read in
  // pieces, the comment's tail would be taken for a line of its own.
  qvtest::ScopedTempDir dir;
  const std::wstring path = dir.Join(L"platform.txt");
  ASSERT_TRUE(qvtest::WriteFileBytes(path, "#" + std::string(5000, 'x') + "inner\n"));
  EXPECT_FALSE(IsInnerPlatform(path));
  ASSERT_TRUE(qvtest::WriteFileBytes(path, "#" + std::string(5000, 'x') + "\ninner"));
  EXPECT_TRUE(IsInnerPlatform(path));
}

TEST(IsInnerPlatformTest, MissingFileIsCreatedEmpty) {
  qvtest::ScopedTempDir dir;
  const std::wstring path = dir.Join(L"platform.txt");
  EXPECT_FALSE(IsInnerPlatform(path));
  EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(path.c_str()));
  EXPECT_EQ("", qvtest::ReadFileBytes(path));
  // In a folder that does not exist nothing is created and the answer is false.
  EXPECT_FALSE(IsInnerPlatform(dir.Join(L"bin\\platform.txt")));
}

}  // namespace
}  // namespace ZnLib
