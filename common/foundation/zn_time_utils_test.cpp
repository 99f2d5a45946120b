#include "common/foundation/zn_time_utils.h"

#include <time.h>

#include <gtest/gtest.h>

namespace {

using ZnLib::ZNTimeUtils;

// A local noon well inside the run time's range, so that a few hours either
// way stay on the same local day whatever the time zone.
long long LocalNoon(int year, int month, int day) {
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = 12;
  t.tm_isdst = -1;
  return _mktime64(&t);
}

TEST(ZNTimeUtilsTest, TimestampIsTheRunTimeClock) {
  const long long before = _time64(nullptr);
  const unsigned long long now = ZNTimeUtils::GetTimestamp();
  const long long after = _time64(nullptr);
  EXPECT_LE(before, static_cast<long long>(now));
  EXPECT_GE(after, static_cast<long long>(now));
}

TEST(ZNTimeUtilsTest, SameLocalDay) {
  const long long noon = LocalNoon(2024, 2, 29);
  ASSERT_GT(noon, 0);
  EXPECT_TRUE(ZNTimeUtils::IsSameDay(noon, noon));
  EXPECT_TRUE(ZNTimeUtils::IsSameDay(noon - 11 * 3600, noon + 11 * 3600));
  EXPECT_FALSE(ZNTimeUtils::IsSameDay(noon, noon + 24 * 3600));
  // Same day of the month in another month or year.
  EXPECT_FALSE(ZNTimeUtils::IsSameDay(noon, LocalNoon(2024, 3, 29)));
  EXPECT_FALSE(ZNTimeUtils::IsSameDay(noon, LocalNoon(2023, 2, 28) + 24 * 3600));
  // No local time for these: never the same day, never a crash.
  EXPECT_FALSE(ZNTimeUtils::IsSameDay(-1000000, -1000000));
  EXPECT_FALSE(ZNTimeUtils::IsSameDay(noon, 0x7FFFFFFFFFFFFFFFLL));
}

TEST(ZNTimeUtilsTest, NextStartTime) {
  const long long now = _time64(nullptr);
  // Never ran.
  EXPECT_EQ(30u, ZNTimeUtils::CalcNextStartTime(0, 600, 30));
  EXPECT_EQ(30u, ZNTimeUtils::CalcNextStartTime(-5, 600, 30));
  // Ran 100 s ago: about 500 s are left (a second may pass meanwhile).
  const unsigned left = ZNTimeUtils::CalcNextStartTime(now - 100, 600, 30);
  EXPECT_GE(left, 498u);
  EXPECT_LE(left, 500u);
  // What is left is shorter than the minimum wait.
  EXPECT_EQ(300u, ZNTimeUtils::CalcNextStartTime(now - 590, 600, 300));
  // Interval over, or a last run in the future.
  EXPECT_EQ(30u, ZNTimeUtils::CalcNextStartTime(now - 601, 600, 30));
  EXPECT_EQ(30u, ZNTimeUtils::CalcNextStartTime(now + 3600, 600, 30));
}

}  // namespace
