#ifndef COMMON_HOOKS_ZN_SPEED_UP_H_
#define COMMON_HOOKS_ZN_SPEED_UP_H_

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Makes this process see GetTickCount and timeGetTime run at a settable
// speed. Init hooks both in the import tables of every module but Common's
// (Common's own calls see real time), modules loaded later included; the
// hooks stay for the process's life. Both clocks start at 0 and stand still
// (speed 0) until SetSpeed gives a positive speed; from then they advance by
// the real elapsed time times the speed; a negative speed means real rate.
// Calls that reach the functions other than through an import slot
// (GetProcAddress) see real time.
class ZN_API ZNSpeedUp {
 public:
  ZNSpeedUp() = delete;

  // True when both hooks exist (also when a hook found nothing to patch).
  static bool Init();
  static bool IsInit();
  // Ignored before Init.
  static void SetSpeed(float speed);
  static float GetSpeed();

 private:
  struct TImpl;
  static TImpl* sm_pImpl;
};

}  // namespace ZnLib

#endif  // COMMON_HOOKS_ZN_SPEED_UP_H_
