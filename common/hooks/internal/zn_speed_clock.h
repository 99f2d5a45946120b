#ifndef COMMON_HOOKS_INTERNAL_ZN_SPEED_CLOCK_H_
#define COMMON_HOOKS_INTERNAL_ZN_SPEED_CLOCK_H_

#include <math.h>
#include <stdint.h>

namespace ZnLib {
namespace internal {

// A clock that runs at a settable speed, driven by the real clock's
// readings. Below 0 it runs at real rate in 32-bit wrap-around arithmetic;
// otherwise each real step times the speed is added in double precision and
// the part of a millisecond not yet returned is carried to the next
// reading, so a 1 ms step at any speed moves the clock at that speed however
// long it has run (a float sum stops moving past 2^24 ms). The returned value
// wraps around 32 bits as the real clock does. Not thread-safe: the caller
// holds a lock.
class SpeedClockValue {
 public:
  // The first real reading; the clock keeps its present value.
  void Start(uint32_t real) {
    m_lastReal = real;
    m_started = true;
  }
  bool IsStarted() const { return m_started; }
  uint32_t LastReturned() const { return m_lastReturned; }

  // The value for the real reading `real` at `speed`. A speed that makes a
  // step without a value (infinite or NaN) sets the clock to 0.
  uint32_t Advance(uint32_t real, float speed) {
    const uint32_t step = real - m_lastReal;
    m_lastReal = real;
    if (speed < 0) {
      m_fraction = 0.0;
      m_lastReturned += step;
      return m_lastReturned;
    }
    const double total = m_fraction + static_cast<double>(step) * static_cast<double>(speed);
    if (!(total >= 0.0) || !isfinite(total)) {
      m_fraction = 0.0;
      m_lastReturned = 0;
      return 0;
    }
    const double whole = floor(total);
    m_fraction = total - whole;
    // Only the value modulo 2^32 is returned; fmod is exact in double.
    m_lastReturned += static_cast<uint32_t>(static_cast<uint64_t>(fmod(whole, 4294967296.0)));
    return m_lastReturned;
  }

 private:
  bool m_started = false;
  uint32_t m_lastReal = 0;
  uint32_t m_lastReturned = 0;
  double m_fraction = 0.0;  // sped-up time not yet returned, in [0, 1) ms
};

}  // namespace internal
}  // namespace ZnLib

#endif  // COMMON_HOOKS_INTERNAL_ZN_SPEED_CLOCK_H_
