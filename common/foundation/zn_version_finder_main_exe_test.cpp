/*
 * Checks the executable finder on a fixture library that carries a version resource, and on files
 * that offer none.
 */
#include "common/foundation/zn_version_finder_main_exe.h"

#include <string>

#include <gtest/gtest.h>
#include "testing/scoped_temp_dir.h"
#include "testing/test_env.h"

namespace ZnLib {
namespace {

TEST(ZNVersionFinderMainExeTest, ReadsTheFileVersionString) {
  const std::wstring tests = qvtest::BuildDir() + L"\\tests";
  ZNVersionFinderMainExe finder(L"zn_version_fixture.dll");
  EXPECT_EQ(L"MainExe", finder.GetType());
  EXPECT_EQ(L"1.6.4.1084", finder.GetVersion(tests));
  // The empty folder is harmless because ResolvePath returns an absolute path before looking at
  // the folder.
  EXPECT_EQ(L"1.6.4.1084",
            ZNVersionFinderMainExe(tests + L"\\zn_version_fixture.dll").GetVersion(L""));
}

TEST(ZNVersionFinderMainExeTest, FileWithoutVersionGivesNothing) {
  qvtest::ScopedTempDir dir;
  // The file begins with the MZ signature but has no valid executable structure behind it, so it
  // exists and still yields no version, as the missing file below does.
  ASSERT_TRUE(qvtest::WriteFileBytes(dir.Join(L"plain.exe"), "MZ but no resource"));
  EXPECT_EQ(L"", ZNVersionFinderMainExe(L"plain.exe").GetVersion(dir.Path()));
  EXPECT_EQ(L"", ZNVersionFinderMainExe(L"missing.exe").GetVersion(dir.Path()));
  // The function-finder fixture has no version resource.
  EXPECT_EQ(L"", ZNVersionFinderMainExe(L"zn_version_function_fixture.dll")
                     .GetVersion(qvtest::BuildDir() + L"\\tests"));
}

}  // namespace
}  // namespace ZnLib
