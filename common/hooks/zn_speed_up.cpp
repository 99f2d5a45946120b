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
// The lock guards the values only and is never held while anything waits
// for another lock: a thread holding the loader lock may call the clock.
struct SpeedClock {
  std::atomic<ZNAPIHook*> hook{nullptr};
  // Started once it holds a real reading. A DLL loaded after Init supplies
  // the real function only then; the first reading is taken at the first
  // call that finds it, so the clock does not jump by the machine's uptime.
  internal::SpeedClockValue value;
  ZNMutex lock;

  ClockFunction RealFunction() const {
    const ZNAPIHook* current = hook.load();
    const PROC real = current != nullptr ? current->GetOrgProc() : nullptr;
    return reinterpret_cast<ClockFunction>(reinterpret_cast<void*>(real));
  }

  // Takes the first real reading if the real function is known by now.
  // Called with the lock held.
  void StartLocked() {
    if (value.IsStarted()) return;
    const ClockFunction real = RealFunction();
    if (real == nullptr) return;
    value.Start(real());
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
  if (!clock.value.IsStarted()) {
    clock.StartLocked();
    return clock.value.LastReturned();
  }
  return clock.value.Advance(clock.RealFunction()(), g_speed.load(std::memory_order_relaxed));
}

DWORD WINAPI SpeedTimeGetTime() { return Advance(TimeGetTimeClock()); }
DWORD WINAPI SpeedGetTickCount() { return Advance(TickCountClock()); }

static_assert(std::is_same<decltype(&::GetTickCount), decltype(&SpeedGetTickCount)>::value,
              "the replacement must have GetTickCount's exact type");

void HookClock(SpeedClock& clock, const wchar_t* module, const wchar_t* function, ClockFunction replacement) {
  if (clock.hook.load() != nullptr) return;
  ZNAPIHook* made = new ZNAPIHook(module, function, reinterpret_cast<PROC>(reinterpret_cast<void*>(replacement)),
                                  false, true);
  ZNAPIHook* expected = nullptr;
  if (!clock.hook.compare_exchange_strong(expected, made)) {
    delete made;  // another thread's Init came first
    return;
  }
  // Patching takes the loader lock: the clock's lock is not held meanwhile,
  // as a patched slot may already be called by a thread holding the loader
  // lock.
  made->Hook();
  // The clock starts from the real clock's present value, so the first
  // step after SetSpeed is the time since Init, not the uptime.
  ZNMutexLock lock(&clock.lock);
  clock.StartLocked();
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
  return TimeGetTimeClock().hook.load() != nullptr && TickCountClock().hook.load() != nullptr;
}

bool ZNSpeedUp::IsInit() { return sm_pImpl != nullptr; }

void ZNSpeedUp::SetSpeed(float speed) {
  if (sm_pImpl != nullptr) g_speed = speed;
}

float ZNSpeedUp::GetSpeed() { return g_speed; }

}  // namespace ZnLib
