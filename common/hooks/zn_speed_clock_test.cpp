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
      {"past 2^24 a 1 ms step snaps to the float grid", 16777216, 0, 1, 1.0f, 16777216},
      {"past 2^24 a 3 ms step snaps to the float grid", 16777216, 0, 3, 1.0f, 16777220},
      {"sum past 32 bits wraps", 0xFFFFFE00u, 0, 0x600, 1.0f, 1024},
      {"far past 32 bits wraps too", 0, 0, 1, 8590983168.0f, 1048576},  // (2^33 + 2^20) mod 2^32
      {"infinite speed gives 0", 5, 0, 1, INFINITY, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, NextSpeedClockValue(c.lastReturned, c.lastReal, c.real, c.speed));
  }
}

}  // namespace
}  // namespace internal
}  // namespace ZnLib
