/*
 * Keeps the sound control in a function-local static and returns it by reference.
 */
#include "common/hooks/ui_sound_ctrl_singleton.h"

namespace ZnLib {

ZNSoundCtrl& UISoundCtrlSingleton::Instance() {
  static ZNSoundCtrl instance;
  return instance;
}

}  // namespace ZnLib
