/*
 * Checks how a version is looked up in an XML file by an element path. A finder takes the file
 * name and the path when built, and the directory only with GetVersion. The tests write their
 * input to a scoped temporary directory and expect an empty string when a lookup finds nothing.
 */
#include "common/foundation/zn_version_finder_xml.h"

#include <string>

#include <gtest/gtest.h>
#include "testing/scoped_temp_dir.h"

namespace ZnLib {
namespace {

TEST(ZNVersionFinderXmlTest, FollowsTheElementPath) {
  qvtest::ScopedTempDir dir;
  ASSERT_TRUE(qvtest::WriteFileBytes(dir.Join(L"v.xml"),
                                     "<?xml version=\"1.0\"?>\n"
                                     "<Root version=\"2.0\">\n"
                                     "  <Ver>1.0.3</Ver>\n"
                                     "  <App><Info ver=\"4.4\"><Build>77</Build></Info></App>\n"
                                     "  <Empty/>\n"
                                     "</Root>\n"));
  struct Case {
    const wchar_t* elementPath;
    const wchar_t* expected;
  };
  // "/Root/Ver" splits at "/" into an empty piece, "Root" and "Ver", which makes the three pieces
  // a lookup needs. A last piece that starts with "@" names an attribute.
  const Case cases[] = {
      {L"/Root/Ver", L"1.0.3"},
      {L"/Root/@version", L"2.0"},
      {L"/Root/App/Info/Build", L"77"},
      {L"/Root/App/Info/@ver", L"4.4"},
      {L"/Root/App/Info/@missing", L""},
      {L"/Root/App/Missing/Build", L""},
      {L"/Root/Empty", L""},
      {L"/Root/Nothing", L""},
      {L"/Root", L""},    // fewer than three pieces
      {L"/Root/", L""},   // a trailing "/" adds no piece
      {L"/Root//", L""},  // an empty last piece
      {L"/Root/@", L""},
      {L"/Other/Ver", L""},
      {L"Root/Ver", L""},  // the first piece is never an element
  };
  for (const Case& c : cases) {
    ZNVersionFinderXml finder(L"v.xml", c.elementPath);
    EXPECT_EQ(c.expected, finder.GetVersion(dir.Path()))
        << std::string(c.elementPath, c.elementPath + wcslen(c.elementPath));
  }
  EXPECT_EQ(L"XML", ZNVersionFinderXml(L"v.xml", L"/Root/Ver").GetType());
}

TEST(ZNVersionFinderXmlTest, MissingOrNonXmlFileGivesNothing) {
  qvtest::ScopedTempDir dir;
  // This file opens but holds no XML, while none.xml below is not created, so both kinds of
  // failure are covered.
  ASSERT_TRUE(qvtest::WriteFileBytes(dir.Join(L"bad.xml"), "Version=1.0"));
  EXPECT_EQ(L"", ZNVersionFinderXml(L"bad.xml", L"/Root/Ver").GetVersion(dir.Path()));
  EXPECT_EQ(L"", ZNVersionFinderXml(L"none.xml", L"/Root/Ver").GetVersion(dir.Path()));
}

}  // namespace
}  // namespace ZnLib
