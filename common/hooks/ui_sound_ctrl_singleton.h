#ifndef COMMON_HOOKS_UI_SOUND_CTRL_SINGLETON_H_
#define COMMON_HOOKS_UI_SOUND_CTRL_SINGLETON_H_

#include "common/foundation/zn_export.h"
#include "common/hooks/zn_sound_ctrl.h"

namespace ZnLib {

// The process's one sound control, created on first use (thread-safe) and
// destroyed at library unload.
class ZN_API UISoundCtrlSingleton {
 public:
  UISoundCtrlSingleton() = delete;
  static ZNSoundCtrl& Instance();
};

}  // namespace ZnLib

#endif  // COMMON_HOOKS_UI_SOUND_CTRL_SINGLETON_H_
