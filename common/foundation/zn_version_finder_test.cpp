/*
 * Checks the base class of the version finders: how a relative path joins the folder given at
 * search time, and that a plain IVersionFinder finds nothing yet passes its type name on through
 * assignment.
 */
#include "common/foundation/zn_version_finder.h"

#include <string>

#include <gtest/gtest.h>

namespace ZnLib {
namespace {

// Lifts ResolvePath into the public section, so the test can call it directly instead of through a
// search.
class PathProbe : public IVersionFinder {
 public:
  explicit PathProbe(std::wstring path) : IVersionFinder(std::move(path), L"probe") {}
  using IVersionFinder::ResolvePath;
};

TEST(IVersionFinderTest, ResolvesRelativePathsAgainstTheBaseFolder) {
  struct Case {
    const wchar_t* path;
    const wchar_t* base;
    const wchar_t* expected;
  };
  const Case cases[] = {
      {L"a.ini", L"C:\\App", L"C:\\App\\a.ini"},
      {L"a.ini", L"C:\\App\\", L"C:\\App\\a.ini"},
      {L"sub\\a.ini", L"C:\\App", L"C:\\App\\sub\\a.ini"},
      {L"C:\\Other\\a.ini", L"C:\\App", L"C:\\Other\\a.ini"},  // a drive ignores the base
      {L"C:\\Other\\a.ini", L"", L"C:\\Other\\a.ini"},
      {L"a.ini", L"", L""},  // no folder, no file: never the current folder
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, PathProbe(c.path).ResolvePath(c.base));
  }
}

TEST(IVersionFinderTest, BaseFinderFindsNothingAndCopiesKeepTheType) {
  IVersionFinder finder(L"a.ini", L"base");
  EXPECT_EQ(L"", finder.GetVersion(L"C:\\App"));
  // Starts with an empty type name, so "base" can only have come from the assignment.
  IVersionFinder copy(L"", L"");
  copy = finder;
  EXPECT_EQ(L"base", copy.GetType());
}

}  // namespace
}  // namespace ZnLib
