#ifndef PLATFORM_PANELOOM_UI_ANIMATION_INFO_H_
#define PLATFORM_PANELOOM_UI_ANIMATION_INFO_H_

#include <windows.h>

#include <vector>

namespace Paneloom {

// What one animation does. A move goes from `start_rect` to `end_rect` (window
// client coordinates) in `frame_count` steps and then ends. A rotation turns
// its picture through `values` (degrees), one per step, and starts over while
// `repeat` is set; otherwise it ends after the last value.
struct UIAnimationInfo {
  RECT start_rect = {0, 0, 0, 0};
  RECT end_rect = {0, 0, 0, 0};
  int frame_count = 10;
  std::vector<double> values;
  bool repeat = true;
};

}  // namespace Paneloom

#endif  // PLATFORM_PANELOOM_UI_ANIMATION_INFO_H_
