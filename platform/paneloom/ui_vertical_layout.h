#ifndef PLATFORM_PANELOOM_UI_VERTICAL_LAYOUT_H_
#define PLATFORM_PANELOOM_UI_VERTICAL_LAYOUT_H_

#include "platform/paneloom/ui_container.h"

namespace Paneloom {

// Stacks its visible children top to bottom. Children with a fixed height
// keep it; the others share what is left equally. A child without a fixed
// width spans the layout's width.
class UIVerticalLayout : public UIContainer {
 public:
  const wchar_t* GetClass() const override;
  void SetPos(const RECT& rect) override;
};

}  // namespace Paneloom

#endif  // PLATFORM_PANELOOM_UI_VERTICAL_LAYOUT_H_
