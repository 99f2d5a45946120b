/*
 * Runs the function finder against a fixture library in the build's tests folder. The first test
 * covers wide, ANSI, null and missing exports; the second covers which paths are loaded, the
 * release of the library and files that cannot be loaded.
 */
#include "common/foundation/zn_version_finder_function.h"

#include <windows.h>

#include <string>

#include <gtest/gtest.h>
#include "testing/scoped_temp_dir.h"
#include "testing/test_env.h"

namespace ZnLib {
namespace {

const wchar_t kFixture[] = L"zn_version_function_fixture.dll";

std::wstring TestsDir() { return qvtest::BuildDir() + L"\\tests"; }

TEST(ZNVersionFinderFunctionTest, CallsTheExportedFunction) {
  struct Case {
    const wchar_t* function;
    bool wide;
    const wchar_t* expected;
  };
  // NoVersion runs with both flags because each branch of GetVersion has its own null check.
  const Case cases[] = {
      {L"AnsiVersion", false, L"7.1"},
      {L"WideVersion", true, L"7.2.0"},
      {L"NoVersion", false, L""},  // a null text
      {L"NoVersion", true, L""},
      {L"Missing", false, L""},
      {L"", false, L""},
  };
  for (const Case& c : cases) {
    ZNVersionFinderFunction finder(kFixture, c.function, c.wide);
    EXPECT_EQ(c.expected, finder.GetVersion(TestsDir()))
        << std::string(c.function, c.function + wcslen(c.function));
  }
  EXPECT_EQ(L"Function", ZNVersionFinderFunction(kFixture, L"AnsiVersion", false).GetType());
}

TEST(ZNVersionFinderFunctionTest, LoadsOnlyAbsolutePathsAndReleasesTheLibrary) {
  EXPECT_EQ(L"7.1", ZNVersionFinderFunction(TestsDir() + L"\\" + kFixture, L"AnsiVersion", false)
                        .GetVersion(L""));
  // GetModuleHandleW finds only modules loaded in this process, so null shows that the call above
  // let go of the library.
  EXPECT_EQ(nullptr, GetModuleHandleW(kFixture)) << "the library stays loaded";

  // A relative folder would hand a bare name to the DLL search order.
  wchar_t previous[MAX_PATH] = {};
  ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, previous), 0u);
  // From the build folder, "tests" plus the fixture name leads to a real file. Without this step
  // the relative case could come out empty merely because nothing was found.
  ASSERT_TRUE(SetCurrentDirectoryW(qvtest::BuildDir().c_str()));
  EXPECT_EQ(L"", ZNVersionFinderFunction(kFixture, L"AnsiVersion", false).GetVersion(L"tests"));
  EXPECT_EQ(L"", ZNVersionFinderFunction(kFixture, L"AnsiVersion", false).GetVersion(L""));
  // The current folder belongs to the whole process, so it is put back for the tests that follow.
  SetCurrentDirectoryW(previous);

  qvtest::ScopedTempDir dir;
  // An existing file that is no library fails in loading, as the absent one below does.
  ASSERT_TRUE(qvtest::WriteFileBytes(dir.Join(L"fake.dll"), "not a library"));
  EXPECT_EQ(L"",
            ZNVersionFinderFunction(L"fake.dll", L"AnsiVersion", false).GetVersion(dir.Path()));
  EXPECT_EQ(L"",
            ZNVersionFinderFunction(L"gone.dll", L"AnsiVersion", false).GetVersion(dir.Path()));
}

}  // namespace
}  // namespace ZnLib
