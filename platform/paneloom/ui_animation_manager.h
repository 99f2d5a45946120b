#ifndef PLATFORM_PANELOOM_UI_ANIMATION_MANAGER_H_
#define PLATFORM_PANELOOM_UI_ANIMATION_MANAGER_H_

#include <windows.h>

#include <vector>

#include "platform/paneloom/ui_animation_info.h"

namespace Paneloom {

class UIControl;
class UIPaintManager;

// Timed changes of controls, driven by the window's own timers (ids from
// kTimerFirst up, which the window's handlers never see). An animation that
// ends sends the "animationend" notification with its type as wParam; a
// removed one sends nothing.
class UIAnimationManager {
 public:
  // Slides a control from one rectangle to another (a floating control keeps
  // its new place in later layouts).
  static constexpr int kMoveRect = 8193;
  // Turns a picture through a list of angles.
  static constexpr int kRotate = 8197;

  static constexpr UINT_PTR kTimerFirst = 0x6A00;
  static constexpr UINT_PTR kTimerLast = 0x6AFF;

  explicit UIAnimationManager(UIPaintManager* manager);
  ~UIAnimationManager();
  UIAnimationManager(const UIAnimationManager&) = delete;
  UIAnimationManager& operator=(const UIAnimationManager&) = delete;

  // Starts an animation; one of the same type already running on the control
  // is replaced. False for an unknown type, a null control, no frames, or a
  // window that can't take another timer.
  bool AddAnimation(UIControl* control, int type, UINT interval_ms, const UIAnimationInfo& info);
  // Stops it where it is; a rotated picture returns upright.
  void RemoveAnimation(UIControl* control, int type);
  // Stops everything of a control (it is going away).
  void RemoveAll(UIControl* control);
  // Type 0 asks for any type.
  bool IsAnimating(UIControl* control, int type = 0) const;

  // A timer of the window; true when it was one of ours.
  bool OnTimer(UINT_PTR timer_id);

 private:
  struct Running {
    UIControl* control;
    int type;
    UINT_PTR timer;
    UIAnimationInfo info;
    int frame;
  };
  void Stop(size_t index, bool restore);
  UINT_PTR FreeTimerId() const;

  UIPaintManager* manager_;
  std::vector<Running> running_;
};

}  // namespace Paneloom

#endif  // PLATFORM_PANELOOM_UI_ANIMATION_MANAGER_H_
