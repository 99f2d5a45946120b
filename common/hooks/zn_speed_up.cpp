#include "common/hooks/zn_speed_up.h"

#include <windows.h>

#include <atomic>

#include "common/foundation/zn_mutex.h"
#include "common/hooks/internal/zn_speed_clock.h"
#include "common/system/zn_api_hook.h"

namespace ZnLib {

namespace {

using ClockFunction = DWORD(WINAPI*)();

// One hooked clock: its hook, its last real and returned values, its lock.
struct SpeedClock {
  ZNAPIHook* hook = nullptr;
  uint32_t lastReal = 0;
  uint32_t lastReturned = 0;
  ZNMutex lock;

  uint32_t Real() const {
    const PROC real = hook != nullptr ? hook->GetOrgProc() : nullptr;
    return real != nullptr ? reinterpret_cast<ClockFunction>(reinterpret_cast<void*>(real))() : 0;
  }
};

std::atomic<float> g_speed(0.0f);

SpeedClock& TimeGetTimeClock() {
  static SpeedClock clock;
  return clock;
}

SpeedClock& TickCountClock() {
  static SpeedClock clock;
  return clock;
}

DWORD Advance(SpeedClock& clock) {
  ZNMutexLock lock(&clock.lock);
  const uint32_t real = clock.Real();
  const uint32_t result =
      internal::NextSpeedClockValue(clock.lastReturned, clock.lastReal, real, g_speed.load(std::memory_order_relaxed));
  clock.lastReal = real;
  clock.lastReturned = result;
  return result;
}

DWORD WINAPI SpeedTimeGetTime() { return Advance(TimeGetTimeClock()); }
DWORD WINAPI SpeedGetTickCount() { return Advance(TickCountClock()); }

static_assert(std::is_same<decltype(&::GetTickCount), decltype(&SpeedGetTickCount)>::value,
              "the replacement must have GetTickCount's exact type");

void HookClock(SpeedClock& clock, const wchar_t* module, const wchar_t* function, ClockFunction replacement) {
  if (clock.hook != nullptr) return;
  ZNMutexLock lock(&clock.lock);
  clock.hook = new ZNAPIHook(module, function, reinterpret_cast<PROC>(reinterpret_cast<void*>(replacement)),
                             false, true);
  clock.hook->Hook();
  // The clock starts from the real clock's present value, so the first
  // step after SetSpeed is the time since Init, not the uptime.
  clock.lastReal = clock.Real();
  clock.lastReturned = 0;
}

}  // namespace

struct ZNSpeedUp::TImpl {};

ZNSpeedUp::TImpl* ZNSpeedUp::sm_pImpl = nullptr;

bool ZNSpeedUp::Init() {
  if (sm_pImpl == nullptr) {
    sm_pImpl = new TImpl();
    g_speed = 0.0f;
  }
  HookClock(TimeGetTimeClock(), L"winmm.dll", L"timeGetTime", &SpeedTimeGetTime);
  HookClock(TickCountClock(), L"kernel32.dll", L"GetTickCount", &SpeedGetTickCount);
  return TimeGetTimeClock().hook != nullptr && TickCountClock().hook != nullptr;
}

bool ZNSpeedUp::IsInit() { return sm_pImpl != nullptr; }

void ZNSpeedUp::SetSpeed(float speed) {
  if (sm_pImpl != nullptr) g_speed = speed;
}

float ZNSpeedUp::GetSpeed() { return g_speed; }

}  // namespace ZnLib
