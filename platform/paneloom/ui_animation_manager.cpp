/*
 * Runs slides and rotations of controls from window timers, one timer for each running animation.
 * AddAnimation starts the timer and records the entry, OnTimer finds the entry by timer id and
 * applies its next frame, and Stop is the one place that takes an entry out of the list. The timer
 * ids in running_ are also what FreeTimerId checks to find an unused one.
 */
#include "platform/paneloom/ui_animation_manager.h"

#include <algorithm>

#include "platform/paneloom/ui_control.h"
#include "platform/paneloom/ui_notify.h"
#include "platform/paneloom/ui_paint_manager.h"

namespace Paneloom {
namespace {

// The last step lands exactly on `to` because the division comes after the multiplication; going
// from 0 to 10 in 4 steps gives 2, 5, 7, 10. The product is formed in 64 bits so that it can't
// overflow a LONG.
LONG Lerp(LONG from, LONG to, int step, int steps) {
  return from + static_cast<LONG>(static_cast<long long>(to - from) * step / steps);
}

}  // namespace

UIAnimationManager::UIAnimationManager(UIPaintManager* manager) : manager_(manager) {}

UIAnimationManager::~UIAnimationManager() {
  HWND window = manager_->GetPaintWindow();
  for (const Running& running : running_) {
    // The window may already be destroyed, and its timers with it.
    if (window != nullptr && IsWindow(window)) KillTimer(window, running.timer);
  }
}

// Returns the lowest id in the range that no running animation holds, or 0 when all are taken.
UINT_PTR UIAnimationManager::FreeTimerId() const {
  for (UINT_PTR id = kTimerFirst; id <= kTimerLast; ++id) {
    bool used = std::any_of(running_.begin(), running_.end(),
                            [id](const Running& running) { return running.timer == id; });
    if (!used) return id;
  }
  return 0;
}

bool UIAnimationManager::AddAnimation(UIControl* control, int type, UINT interval_ms,
                                      const UIAnimationInfo& info) {
  if (control == nullptr || (type != kMoveRect && type != kRotate)) return false;
  if (type == kMoveRect && info.frame_count <= 0) return false;
  if (type == kRotate && info.values.empty()) return false;
  HWND window = manager_->GetPaintWindow();
  if (window == nullptr) return false;
  // Done before a timer id is chosen, so the replaced animation's id is free again. If SetTimer
  // then fails, the old animation is gone as well.
  RemoveAnimation(control, type);
  const UINT_PTR timer = FreeTimerId();
  if (timer == 0) return false;
  if (SetTimer(window, timer, std::max<UINT>(USER_TIMER_MINIMUM, interval_ms), nullptr) == 0) {
    return false;
  }
  running_.push_back(Running{control, type, timer, info, 0});
  return true;
}

// Works on a copy because the erase destroys the entry, and it also shifts later ones down. With
// `restore` false the control is not touched at all.
void UIAnimationManager::Stop(size_t index, bool restore) {
  Running running = running_[index];
  running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(index));
  HWND window = manager_->GetPaintWindow();
  if (window != nullptr) KillTimer(window, running.timer);
  if (restore && running.type == kRotate) running.control->SetRotation(0);
}

void UIAnimationManager::RemoveAnimation(UIControl* control, int type) {
  for (size_t i = 0; i < running_.size();) {
    if (running_[i].control == control && running_[i].type == type) {
      // The next entry has moved into this index, so `i` must not advance.
      Stop(i, true);
    } else {
      ++i;
    }
  }
}

void UIAnimationManager::RemoveAll(UIControl* control) {
  for (size_t i = 0; i < running_.size();) {
    if (running_[i].control == control) {
      // The control is going away: nothing of it may be touched.
      Stop(i, false);
    } else {
      ++i;
    }
  }
}

bool UIAnimationManager::IsAnimating(UIControl* control, int type) const {
  return std::any_of(running_.begin(), running_.end(), [&](const Running& running) {
    return running.control == control && (type == 0 || running.type == type);
  });
}

bool UIAnimationManager::OnTimer(UINT_PTR timer_id) {
  auto found = std::find_if(running_.begin(), running_.end(), [timer_id](const Running& running) {
    return running.timer == timer_id;
  });
  if (found == running_.end()) {
    // A timer left over from a stopped animation.
    HWND window = manager_->GetPaintWindow();
    if (window != nullptr) KillTimer(window, timer_id);
    return false;
  }
  Running& running = *found;
  // Counted up before use, so the first tick already shows step 1; the start rectangle itself is
  // not applied here.
  ++running.frame;
  bool finished = false;
  if (running.type == kMoveRect) {
    const int steps = running.info.frame_count;
    const RECT& a = running.info.start_rect;
    const RECT& b = running.info.end_rect;
    const int step = std::min(running.frame, steps);
    running.control->SetPos(RECT{Lerp(a.left, b.left, step, steps), Lerp(a.top, b.top, step, steps),
                                 Lerp(a.right, b.right, step, steps),
                                 Lerp(a.bottom, b.bottom, step, steps)});
    finished = running.frame >= steps;
  } else {
    const std::vector<double>& values = running.info.values;
    // With values 90 and 180, frames 1 to 4 show 90, 180, 0 and 90. Without repeat the run ends at
    // frame 2 and the picture stays at 180.
    const size_t count = values.size();
    // Frame 0 is upright, then each value in turn.
    const size_t index = static_cast<size_t>(running.frame) % (count + 1);
    running.control->SetRotation(index == 0 ? 0.0 : values[index - 1]);
    finished = !running.info.repeat && static_cast<size_t>(running.frame) >= count;
  }
  if (finished) {
    // Copied out first because Stop erases the entry that `running` refers to.
    UIControl* control = running.control;
    const int type = running.type;
    Stop(static_cast<size_t>(found - running_.begin()), false);
    if (type == kMoveRect) {
      // A floating control keeps where the slide left it; others go back to
      // their layout on the next update.
      manager_->NeedUpdate();
    }
    manager_->Invalidate();
    // Sent last, when the entry is already gone, so a handler can start the same type of animation
    // on the control again.
    manager_->SendNotify(control, kNotifyAnimationEnd, static_cast<WPARAM>(type));
    return true;
  }
  manager_->Invalidate();
  return true;
}

}  // namespace Paneloom
