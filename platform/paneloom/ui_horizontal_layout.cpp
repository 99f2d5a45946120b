/*
 * Stacks the children inside the inner rectangle through a shared helper, then places the floats
 * against the whole control.
 */
#include "platform/paneloom/ui_horizontal_layout.h"

#include "platform/paneloom/internal/ui_stack_layout.h"

namespace Paneloom {

const wchar_t* UIHorizontalLayout::GetClass() const { return L"HorizontalLayout"; }

void UIHorizontalLayout::SetPos(const RECT& rect) {
  UIControl::SetPos(rect);
  internal::StackLayout(items_, InnerRect(pos_), GetChildPadding(), false);
  LayoutFloats(pos_);
}

}  // namespace Paneloom
