#include "guardian/qv_platform_file.h"

#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "testing/scoped_temp_dir.h"

namespace ZnLib {
namespace {

TEST(IsInnerPlatformTest, TheLastLineNotStartingWithHashDecides) {
  const struct {
    const char* text;
    bool inner;
  } cases[] = {
      {"inner", true},
      {"INNER\r\n", true},
      {"Inner\n# a comment after it\n", true},
      {"\xEF\xBB\xBFinner", true},
      {"normal\ninner\n", true},
      {"inner\nnormal", false},
      {"inner\n\n", false},         // an empty line is a line
      {"# inner", false},
      {" inner", false},            // blanks are not trimmed
      {"inner \n", false},
      {"innerx", false},
      {"", false},
  };
  qvtest::ScopedTempDir dir;
  const std::wstring path = dir.Join(L"platform.txt");
  for (const auto& c : cases) {
    ASSERT_TRUE(qvtest::WriteFileBytes(path, c.text));
    EXPECT_EQ(c.inner, guardian::IsInnerPlatform(path)) << '"' << c.text << '"';
  }
}

TEST(IsInnerPlatformTest, MissingFileIsCreatedEmpty) {
  qvtest::ScopedTempDir dir;
  const std::wstring path = dir.Join(L"platform.txt");
  EXPECT_FALSE(guardian::IsInnerPlatform(path));
  EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(path.c_str()));
  EXPECT_EQ("", qvtest::ReadFileBytes(path));
  // In a folder that does not exist nothing is created and the answer is false.
  EXPECT_FALSE(guardian::IsInnerPlatform(dir.Join(L"bin\\platform.txt")));
}

}  // namespace
}  // namespace ZnLib
