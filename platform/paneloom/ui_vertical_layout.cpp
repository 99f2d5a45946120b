/*
 * Places the control itself, then its items as a stack in the inner rectangle, then the floats
 * against the whole rectangle.
 */
#include "platform/paneloom/ui_vertical_layout.h"

#include "platform/paneloom/internal/ui_stack_layout.h"

namespace Paneloom {

const wchar_t* UIVerticalLayout::GetClass() const { return L"VerticalLayout"; }

void UIVerticalLayout::SetPos(const RECT& rect) {
  UIControl::SetPos(rect);
  internal::StackLayout(items_, InnerRect(pos_), GetChildPadding(), true);
  LayoutFloats(pos_);
}

}  // namespace Paneloom
