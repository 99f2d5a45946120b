/*
 * Checks the joined search path against a literal, then changes the process's real variable and
 * checks that the old value is still its tail.
 */
#include "src/teacher/qv_teacher_startup.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/scoped_temp_dir.h"

namespace ZnLib {
namespace {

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
  // The variable belongs to the whole process, so later tests would inherit the longer path.
  SetEnvironmentVariableW(L"path", old_path);
}

}  // namespace
}  // namespace ZnLib
