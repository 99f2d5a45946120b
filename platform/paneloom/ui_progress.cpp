/*
 * Holds a value inside a range and paints the matching share of the control from the left. Setters
 * and parsed attributes meet in SetValue, which clamps and asks for a repaint when the value
 * changes.
 */
#include "platform/paneloom/ui_progress.h"

#include <algorithm>

#include "platform/paneloom/internal/ui_attributes.h"
#include "platform/paneloom/ui_render_utils.h"

namespace Paneloom {

const wchar_t* UIProgress::GetClass() const { return L"Progress"; }

void UIProgress::SetMinValue(int min) {
  min_ = min;
  SetValue(value_);
}

void UIProgress::SetMaxValue(int max) {
  max_ = max;
  SetValue(value_);
}

void UIProgress::SetValue(int value) {
  // If min exceeds max, min wins: 50 and 30 give 50, and PaintStatusImage then draws no bar.
  value = std::max(min_, std::min(max_, value));
  if (value_ == value) return;
  value_ = value;
  Invalidate();
}

void UIProgress::SetForeImage(const std::wstring& image) {
  fore_image_ = image;
  Invalidate();
}

void UIProgress::SetForeColor(DWORD argb) {
  fore_color_ = argb;
  Invalidate();
}

// Order matters: value 150 applied before max 200 is clamped to the default 100 and stays there.
// Numbers and colours that don't parse leave the old setting.
void UIProgress::SetAttribute(const std::wstring& name, const std::wstring& value) {
  int number = 0;
  DWORD color = 0;
  if (name == L"min") {
    if (internal::ParseInt(value, &number)) SetMinValue(number);
  } else if (name == L"max") {
    if (internal::ParseInt(value, &number)) SetMaxValue(number);
  } else if (name == L"value") {
    if (internal::ParseInt(value, &number)) SetValue(number);
  } else if (name == L"foreimage") {
    SetForeImage(value);
  } else if (name == L"forecolor") {
    if (internal::ParseColor(value, &color)) SetForeColor(color);
  } else {
    UILabel::SetAttribute(name, value);
  }
}

void UIProgress::PaintStatusImage(HDC hdc) {
  if (max_ <= min_ || value_ <= min_) return;
  const LONG width = pos_.right - pos_.left;
  // Multiplying first, in 64 bits, keeps precision without overflow: width 200 with 25 of 0 to 100
  // gives 50.
  const LONG filled =
      static_cast<LONG>(static_cast<long long>(width) * (value_ - min_) / (max_ - min_));
  RECT bar = {pos_.left, pos_.top, pos_.left + filled, pos_.bottom};
  UIRenderUtils::DrawColor(hdc, bar, fore_color_);
  if (!fore_image_.empty()) UIRenderUtils::DrawImage(hdc, bar, fore_image_);
}

}  // namespace Paneloom
