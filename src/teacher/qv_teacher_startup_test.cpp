#include "src/teacher/qv_teacher_startup.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/scoped_temp_dir.h"

namespace ZnLib {
namespace {

TEST(TeacherEditionFileTest, LastLineThatIsNoCommentDecides) {
  struct Case {
    const char* text;
    bool inner;
  } cases[] = {
      {"inner", true},
      {"INNER", true},
      {"Inner", true},
      {"inner\n", true},
      {"inner\r\n", false},  // the line is "inner" plus CR
      {"# test servers\ninner", true},
      {"inner\n# a comment", true},
      {"inner\n#", true},
      {"inner\nnormal", false},
      {"inner\n\n", false},  // the last line is empty
      {"", false},
      {" inner", false},
      {"normal\ninner\n", true},
  };
  qvtest::ScopedTempDir dir;
  for (const Case& c : cases) {
    const std::wstring path = dir.Path() + L"\\platform.txt";
    qvtest::WriteFileBytes(path, c.text);
    EXPECT_EQ(c.inner, IsInnerPlatform(path)) << '"' << c.text << '"';
  }
}

TEST(TeacherEditionFileTest, LongFileIsReadWhole) {
  // A comment longer than any read chunk, then the deciding line: read in
  // pieces, the comment's tail would be taken for a line of its own.
  std::string text = "#" + std::string(5000, 'x') + "inner\n";
  EXPECT_FALSE(IsInnerPlatformText(text));
  text = "#" + std::string(250, 'c') + "\ninner";
  EXPECT_TRUE(IsInnerPlatformText(text));
  qvtest::ScopedTempDir dir;
  const std::wstring path = dir.Path() + L"\\platform.txt";
  qvtest::WriteFileBytes(path, "#" + std::string(5000, 'x') + "inner\n");
  EXPECT_FALSE(IsInnerPlatform(path));
}

TEST(TeacherEditionFileTest, MissingFileIsCreatedEmptyAndGivesNormal) {
  qvtest::ScopedTempDir dir;
  const std::wstring path = dir.Path() + L"\\platform.txt";
  EXPECT_FALSE(IsInnerPlatform(path));
  EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(path.c_str()));
  EXPECT_FALSE(IsInnerPlatform(dir.Path() + L"\\no such folder\\platform.txt"));
}

TEST(SetupEnvironmentPathTest, ProgramFoldersComeFirst) {
  EXPECT_EQ(L"C:\\Q\\\\oss;C:\\Q\\;C:\\Q\\bin\\;C:\\Windows",
            BuildSearchPath(L"C:\\Q\\", L"C:\\Q\\bin\\", L"C:\\Windows"));

  wchar_t old_path[32767];
  const DWORD n = GetEnvironmentVariableW(L"path", old_path, 32767);
  SetupEnvironmentPath();
  wchar_t path[32767];
  ASSERT_GT(GetEnvironmentVariableW(L"path", path, 32767), 0u);
  const std::wstring now(path);
  EXPECT_NE(std::wstring::npos, now.find(L"\\oss;"));
  EXPECT_EQ(now.size() - n, now.rfind(std::wstring(old_path, n)));
  SetEnvironmentVariableW(L"path", old_path);
}

}  // namespace
}  // namespace ZnLib
