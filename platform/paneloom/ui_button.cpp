/*
 * Adds hot and pushed states to a label and picks background, image, text colour and font from
 * them. DoEvent keeps the two flags and requests repaints, the paint overrides read them, and a
 * press released over the button goes through Activate, which sends the click. What the skin
 * leaves unset falls back to the normal image or to UILabel.
 */
#include "platform/paneloom/ui_button.h"

#include "platform/paneloom/internal/ui_attributes.h"
#include "platform/paneloom/ui_notify.h"
#include "platform/paneloom/ui_paint_manager.h"
#include "platform/paneloom/ui_render_utils.h"

namespace Paneloom {

UIButton::UIButton() { SetTextStyle(DT_CENTER | DT_VCENTER); }

const wchar_t* UIButton::GetClass() const { return L"Button"; }

void UIButton::SetNormalImage(const std::wstring& image) {
  normal_image_ = image;
  Invalidate();
}

void UIButton::SetHotImage(const std::wstring& image) {
  hot_image_ = image;
  Invalidate();
}

void UIButton::SetPushedImage(const std::wstring& image) {
  pushed_image_ = image;
  Invalidate();
}

void UIButton::SetFocusedImage(const std::wstring& image) {
  focused_image_ = image;
  Invalidate();
}

void UIButton::SetDisabledImage(const std::wstring& image) {
  disabled_image_ = image;
  Invalidate();
}

// These four only store the value, without asking for a repaint; it shows the next time the button
// is painted.
void UIButton::SetHotTextColor(DWORD argb) { hot_text_color_ = argb; }
void UIButton::SetPushedTextColor(DWORD argb) { pushed_text_color_ = argb; }
void UIButton::SetHotBkColor(DWORD argb) { hot_bk_color_ = argb; }
void UIButton::SetHotFont(const std::wstring& font) { hot_font_ = font; }

// The base class decides first, and if it refuses no click is sent. A button without a manager
// still returns true but notifies nobody.
bool UIButton::Activate() {
  if (!UIControl::Activate()) return false;
  if (manager_ != nullptr) manager_->SendNotify(this, kNotifyClick);
  return true;
}

void UIButton::DoEvent(UIEventArgs& event) {
  switch (event.type) {
    case UIEventType::kMouseEnter:
      hot_ = true;
      Invalidate();
      break;
    case UIEventType::kMouseLeave:
      // The pushed flag stays set here, so dragging off the button and back before the release
      // still counts as a click.
      hot_ = false;
      Invalidate();
      break;
    case UIEventType::kButtonDown:
      pushed_ = true;
      Invalidate();
      break;
    case UIEventType::kButtonUp: {
      // Remembered because the flag has to be cleared, and the repaint requested, before Activate
      // runs. A release outside pos_ clears the flag without a click.
      const bool was_pushed = pushed_;
      pushed_ = false;
      Invalidate();
      // Activate may end the window; nothing of this control is touched after.
      if (was_pushed && PtInRect(&pos_, event.pt)) Activate();
      break;
    }
    default:
      UILabel::DoEvent(event);
      break;
  }
}

// Malformed colours are ignored and keep the previous value; names not handled here go on to
// UILabel.
void UIButton::SetAttribute(const std::wstring& name, const std::wstring& value) {
  DWORD color = 0;
  if (name == L"normalimage") {
    SetNormalImage(value);
  } else if (name == L"hotimage") {
    SetHotImage(value);
  } else if (name == L"pushedimage") {
    SetPushedImage(value);
  } else if (name == L"focusedimage") {
    SetFocusedImage(value);
  } else if (name == L"disabledimage") {
    SetDisabledImage(value);
  } else if (name == L"hottextcolor") {
    if (internal::ParseColor(value, &color)) SetHotTextColor(color);
  } else if (name == L"pushedtextcolor") {
    if (internal::ParseColor(value, &color)) SetPushedTextColor(color);
  } else if (name == L"hotbkcolor") {
    if (internal::ParseColor(value, &color)) SetHotBkColor(color);
  } else if (name == L"hotfont") {
    SetHotFont(value);
  } else {
    UILabel::SetAttribute(name, value);
  }
}

void UIButton::PaintBkColor(HDC hdc) {
  // An alpha of zero counts as no colour set, so the label's own background is painted instead.
  if ((hot_ || pushed_) && IsEnabled() && (hot_bk_color_ >> 24) != 0) {
    UIRenderUtils::DrawColor(hdc, pos_, hot_bk_color_);
    return;
  }
  UILabel::PaintBkColor(hdc);
}

void UIButton::PaintStatusImage(HDC hdc) {
  // Each state falls back to the normal image when the skin gives none.
  if (!IsEnabled() && !disabled_image_.empty() && DrawImage(hdc, disabled_image_)) return;
  // Pushed is tested before hot because both are usually set during a press; with no pushed image,
  // the hot one is used. An image that fails to draw also passes on to the next choice.
  if (IsEnabled() && pushed_ && !pushed_image_.empty() && DrawImage(hdc, pushed_image_)) return;
  if (IsEnabled() && hot_ && !hot_image_.empty() && DrawImage(hdc, hot_image_)) return;
  if (IsFocused() && !focused_image_.empty() && DrawImage(hdc, focused_image_)) return;
  if (!normal_image_.empty()) DrawImage(hdc, normal_image_);
}

DWORD UIButton::CurrentTextColor() const {
  // Zero means not set. A pushed button without its own colour takes the hot colour if the pointer
  // is over it, then the label's.
  if (IsEnabled() && pushed_ && pushed_text_color_ != 0) return pushed_text_color_;
  if (IsEnabled() && hot_ && hot_text_color_ != 0) return hot_text_color_;
  return UILabel::CurrentTextColor();
}

std::wstring UIButton::CurrentFont() const {
  // There is no separate pushed font, so a press keeps the hot font while the pointer stays on the
  // button.
  if (IsEnabled() && hot_ && !hot_font_.empty()) return hot_font_;
  return UILabel::CurrentFont();
}

}  // namespace Paneloom
