#ifndef PLATFORM_PANELOOM_INTERNAL_UI_STACK_LAYOUT_H_
#define PLATFORM_PANELOOM_INTERNAL_UI_STACK_LAYOUT_H_

#include <windows.h>

#include <vector>

namespace Paneloom {

class UIControl;

namespace internal {

// Places `items` one after another inside `inner`: along y when `vertical`,
// else along x. Hidden and floating items are skipped.
void StackLayout(const std::vector<UIControl*>& items, const RECT& inner, int child_padding,
                 bool vertical);

}  // namespace internal
}  // namespace Paneloom

#endif  // PLATFORM_PANELOOM_INTERNAL_UI_STACK_LAYOUT_H_
