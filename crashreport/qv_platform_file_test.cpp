/*
 * Runs IsInnerPlatform on small files in a temporary folder, covering which line decides and what
 * a missing file leaves behind.
 */
#include "crashreport/qv_platform_file.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "testing/scoped_temp_dir.h"

namespace ZnLib {
namespace {

TEST(IsInnerPlatformTest, TheLastLineThatIsNoCommentDecides) {
  // The cases cover letter case, a trailing "\r", a comment after the deciding line, and a
  // trailing blank, which is not trimmed and so prevents the match.
  const struct {
    const char* text;
    bool inner;
  } cases[] = {
      {"inner", true},
      {"INNER\r\n", true},
      {"normal\ninner\n# inner or not\n", true},
      {"inner\nnormal", false},
      {"# inner", false},
      {"inner \n", false},
      {"", false},
  };
  qvtest::ScopedTempDir dir;
  const std::wstring path = dir.Join(L"platform.txt");
  for (const auto& c : cases) {
    ASSERT_TRUE(qvtest::WriteFileBytes(path, c.text));
    EXPECT_EQ(c.inner, IsInnerPlatform(path)) << c.text;
  }
}

TEST(IsInnerPlatformTest, AMissingFileIsCreatedEmpty) {
  qvtest::ScopedTempDir dir;
  const std::wstring path = dir.Join(L"platform.txt");
  // This call has to come first, since it creates the file that the next two checks look at.
  EXPECT_FALSE(IsInnerPlatform(path));
  EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(path.c_str()));
  EXPECT_EQ("", qvtest::ReadFileBytes(path));
}

}  // namespace
}  // namespace ZnLib
