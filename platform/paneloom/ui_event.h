#ifndef PLATFORM_PANELOOM_UI_EVENT_H_
#define PLATFORM_PANELOOM_UI_EVENT_H_

#include <windows.h>

namespace Paneloom {

enum class UIEventType {
  kMouseEnter,
  kMouseLeave,
  kMouseMove,
  kButtonDown,
  kButtonUp,
  kSetFocus,
  kKillFocus,
};

// Mouse and focus events the paint manager hands to a control; points are in
// the window's client coordinates.
struct UIEventArgs {
  UIEventType type = UIEventType::kMouseMove;
  POINT pt = {0, 0};
  WPARAM wParam = 0;
  LPARAM lParam = 0;
};

}  // namespace Paneloom

#endif  // PLATFORM_PANELOOM_UI_EVENT_H_
