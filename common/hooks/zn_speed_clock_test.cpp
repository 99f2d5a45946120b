#include "common/hooks/internal/zn_speed_clock.h"

#include <gtest/gtest.h>

namespace ZnLib {
namespace internal {
namespace {

TEST(ZNSpeedClockTest, NextValue) {
  const struct {
    const char* name;
    uint32_t lastReturned, lastReal, real;
    float speed;
    uint32_t expected;
  } cases[] = {
      {"speed 0 stands still", 0, 1000, 5000, 0.0f, 0},
      {"speed 2 doubles the step", 300, 1000, 1100, 2.0f, 500},
      {"negative speed: real rate", 300, 1000, 1100, -1.0f, 400},
      {"real rate wraps around", 0xFFFFFFF0u, 1000, 1100, -1.0f, 0x54},
      {"real clock wrapped", 10, 0xFFFFFFF0u, 0x10, 1.0f, 42},
      {"past 2^24 a 1 ms step moves 1 ms", 16777216, 0, 1, 1.0f, 16777217},
      {"past 2^24 a 3 ms step moves 3 ms", 16777216, 0, 3, 1.0f, 16777219},
      {"sum past 32 bits wraps", 0xFFFFFE00u, 0, 0x600, 1.0f, 1024},
      {"far past 32 bits wraps too", 0, 0, 1, 8590983168.0f, 1048576},  // (2^33 + 2^20) mod 2^32
      {"infinite speed gives 0", 5, 0, 1, INFINITY, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock reaches lastReturned by one step at real rate.
    SpeedClockValue clock;
    clock.Start(c.lastReal - c.lastReturned);
    ASSERT_EQ(c.lastReturned, clock.Advance(c.lastReal, -1.0f));
    EXPECT_EQ(c.expected, clock.Advance(c.real, c.speed));
  }
}

// Hours into a sped-up session a game spins on 1 ms steps of the real clock:
// the clock keeps moving at its speed, the fraction of a millisecond carried
// from one reading to the next, also across the 32-bit wrap.
TEST(ZNSpeedClockTest, MillisecondStepsKeepTheSpeedFarFromZero) {
  const uint32_t starts[] = {1u << 24, 1u << 25, 0xFFFFFFFFu - 1000};
  const float speeds[] = {0.5f, 1.0f, 1.5f, 2.0f};
  const uint32_t kSteps = 4000;  // crosses the wrap from the last start at every speed
  for (uint32_t start : starts) {
    for (float speed : speeds) {
      SCOPED_TRACE(testing::Message() << "start " << start << " speed " << speed);
      SpeedClockValue clock;
      uint32_t real = 123456;
      clock.Start(real);
      real += start;
      ASSERT_EQ(start, clock.Advance(real, 1.0f));
      for (uint32_t k = 1; k <= kSteps; ++k) {
        ++real;
        const uint32_t value = clock.Advance(real, speed);
        const uint32_t expected = static_cast<uint32_t>(floor(k * static_cast<double>(speed)));
        ASSERT_EQ(expected, static_cast<uint32_t>(value - start)) << "after " << k << " steps";
      }
    }
  }
}

// A speed changed mid-run applies from the next step on and keeps what the
// clock had already shown.
TEST(ZNSpeedClockTest, SpeedChangeKeepsTheCarriedFraction) {
  SpeedClockValue clock;
  clock.Start(0);
  EXPECT_EQ(0u, clock.Advance(1, 0.5f));  // half a millisecond carried
  EXPECT_EQ(1u, clock.Advance(2, 0.5f));
  EXPECT_EQ(1u, clock.Advance(3, 0.5f));
  EXPECT_EQ(3u, clock.Advance(4, 1.5f));  // 0.5 + 1.5
  EXPECT_EQ(3u, clock.Advance(10, 0.0f));
  EXPECT_EQ(13u, clock.Advance(20, -1.0f));
}

}  // namespace
}  // namespace internal
}  // namespace ZnLib
