#ifndef PLATFORM_PANELOOM_UI_HORIZONTAL_LAYOUT_H_
#define PLATFORM_PANELOOM_UI_HORIZONTAL_LAYOUT_H_

#include "platform/paneloom/ui_container.h"

namespace Paneloom {

// Stacks its visible children left to right. Children with a fixed width
// keep it; the others share what is left equally. A child without a fixed
// height spans the layout's height. A floating horizontal layout (a slide
// strip) may be wider than its parent; the parent clips it.
class UIHorizontalLayout : public UIContainer {
 public:
  const wchar_t* GetClass() const override;
  void SetPos(const RECT& rect) override;
};

}  // namespace Paneloom

#endif  // PLATFORM_PANELOOM_UI_HORIZONTAL_LAYOUT_H_
