/*
 * Checks the ordering and the text form on pairs of versions, then the default value and the
 * library's own version.
 */
#include "common/system/zn_version_info.h"

#include <gtest/gtest.h>

namespace {

using ZnLib::ZNVersionInfo;

TEST(ZNVersionInfoTest, OrderAndTextForm) {
  const struct {
    ZNVersionInfo lower;
    ZNVersionInfo higher;
    const wchar_t* lowerText;
  } cases[] = {
      {ZNVersionInfo(1, 9, 9, 9), ZNVersionInfo(1, 10, 0, 0), L"1.9.9.9"},
      {ZNVersionInfo(1, 2, 3, -1), ZNVersionInfo(1, 2, 3, 0), L"1.2.3.-1"},
      {ZNVersionInfo(-1, 99, 99, 99), ZNVersionInfo(), L"-1.99.99.99"},
      {ZNVersionInfo(2, 0, 0, 7), ZNVersionInfo(2, 0, 1, 0), L"2.0.0.7"},
      {ZNVersionInfo(1, 6, 2, 1004), ZNVersionInfo(1, 6, 2, 1005), L"1.6.2.1004"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lowerText);
    // Tests both directions and a value against itself, as a strict order demands; an operator
    // that acted like <= would fail the last one.
    EXPECT_TRUE(c.lower < c.higher);
    EXPECT_FALSE(c.higher < c.lower);
    EXPECT_FALSE(c.lower < c.lower);
    EXPECT_EQ(c.lowerText, c.lower.Format());
  }
  EXPECT_EQ(L"0.0.0.0", ZNVersionInfo().Format());
  ZNVersionInfo local;
  local.InitLocalVersion();
  // Has to change together with the numbers in InitLocalVersion.
  EXPECT_EQ(L"1.6.2.1005", local.Format());
}

}  // namespace
