#include "testing/bounded_process.h"

#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "testing/test_env.h"

namespace {

// A start that fails returns -1, as a child ending with -1 does: the output
// has to say which it was, or a failing case shows an empty output and no
// reason.
TEST(BoundedProcessTest, AStartThatFailsNamesTheStepAndItsError) {
  wchar_t self[MAX_PATH] = {0};
  ASSERT_NE(0u, GetModuleFileNameW(nullptr, self, MAX_PATH));
  const struct {
    std::wstring commandLine;
    std::wstring folder;
    DWORD error;
  } rows[] = {
      {L"\"" + qvtest::BuildDir() + L"\\tests\\no_such_program.exe\"", L"", ERROR_FILE_NOT_FOUND},
      {L"\"" + std::wstring(self) + L"\" --gtest_list_tests",
       qvtest::BuildDir() + L"\\no_such_folder", ERROR_DIRECTORY},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error);
    std::string output;
    EXPECT_EQ(-1, qvtest::RunBoundedProcess(row.commandLine, output, 60000,
                                            row.folder.empty() ? nullptr : row.folder.c_str()));
    EXPECT_EQ("CreateProcessW failed (Windows error " + std::to_string(row.error) + ")", output);
  }
}

}  // namespace
