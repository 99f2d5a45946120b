#ifndef COMMON_HOOKS_I_MOUSE_RECORDER_PLAY_CALLBACK_H_
#define COMMON_HOOKS_I_MOUSE_RECORDER_PLAY_CALLBACK_H_

#include <windows.h>

namespace ZnLib {

// What a host of ZNMouseRecorder's message playback hears, on the playback
// thread.
class IMouseRecorderPlayCallback {
 public:
  virtual ~IMouseRecorderPlayCallback() {}
  // Before each message is posted; the point is in screen coordinates. The
  // result is not used.
  virtual bool OnMouseMessage(HWND target, unsigned long message, POINT point) { return true; }
  // Once at the end; `stopped` when StopPlayback ended it.
  virtual void OnEnd(bool stopped) {}
};

}  // namespace ZnLib

#endif  // COMMON_HOOKS_I_MOUSE_RECORDER_PLAY_CALLBACK_H_
