#ifndef COMMON_HOOKS_INTERNAL_ZN_SPEED_CLOCK_H_
#define COMMON_HOOKS_INTERNAL_ZN_SPEED_CLOCK_H_

#include <math.h>
#include <stdint.h>

namespace ZnLib {
namespace internal {

// The next value of a clock that runs at `speed`, given the real clock's
// last and current values and the value returned last. Below 0 the clock
// runs at real rate in 32-bit wrap-around arithmetic; otherwise the real
// step times the speed is added in single precision (so far from 0 the
// steps snap to the float grid), and the sum wraps around 32 bits.
inline uint32_t NextSpeedClockValue(uint32_t lastReturned, uint32_t lastReal, uint32_t real, float speed) {
  const uint32_t step = real - lastReal;
  if (speed < 0) return lastReturned + step;
  // Stored as floats on purpose: the 32-bit build computes in x87 registers,
  // whose extra precision would change the result.
  volatile float product = static_cast<float>(step) * speed;
  volatile float sumStored = product + static_cast<float>(lastReturned);
  const float sum = sumStored;
  // A float beyond 32 bits has no defined conversion: reduce it modulo 2^32
  // first (exact in double). Infinity and NaN have no value to wrap.
  if (!(sum >= 0.0f) || !isfinite(sum)) return 0;
  return static_cast<uint32_t>(static_cast<uint64_t>(fmod(static_cast<double>(sum), 4294967296.0)));
}

}  // namespace internal
}  // namespace ZnLib

#endif  // COMMON_HOOKS_INTERNAL_ZN_SPEED_CLOCK_H_
