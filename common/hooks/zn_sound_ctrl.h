#ifndef COMMON_HOOKS_ZN_SOUND_CTRL_H_
#define COMMON_HOOKS_ZN_SOUND_CTRL_H_

#include <windows.h>

#include "common/foundation/zn_export.h"

namespace ZnLib {

// Mutes and unmutes this process's sound. On Windows after XP it uses the
// Core Audio session of the default render device (the endpoint is never
// changed) and can post a window message when the volume or mute state
// changes; COM must be initialised on the constructing thread. On older
// Windows, SetMute hooks waveOutWrite, DirectSoundCreate, DirectSoundCreate8
// and CoCreateInstance (for the DirectSound classes) in the import tables of
// every module and silences what the process plays: waveOut buffers and
// DirectSound buffer regions (IDirectSoundBuffer8 included) are zeroed while
// muted. Only calls made through an import slot are silenced: code that
// holds waveOutWrite's address from before the first SetMute (taken with
// GetProcAddress, or an import a compiler loaded once ahead of a loop) plays
// on audibly. That path's hooks and mute flag are process-wide; the hooks
// and the DirectSound table patches (every buffer class's table) stay for
// the process's life, and the end of a control makes the process audible
// again.
class ZN_API ZNSoundCtrl {
 public:
  ZNSoundCtrl();
  ~ZNSoundCtrl();

  // One implementation per object: a copy would release it twice.
  ZNSoundCtrl(const ZNSoundCtrl&) = delete;
  ZNSoundCtrl& operator=(const ZNSoundCtrl&) = delete;

  void SetMute(bool mute);
  bool GetMute();
  // Posts `message` (both parameters 0) to `window` on every session volume
  // or mute change and every endpoint volume change; Core Audio path only.
  void RegisterMuteChangedMsg(UINT message, HWND window);

 private:
  struct Impl;
  Impl* m_pImpl;
};

}  // namespace ZnLib

#endif  // COMMON_HOOKS_ZN_SOUND_CTRL_H_
