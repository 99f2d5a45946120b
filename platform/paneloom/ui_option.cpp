/*
 * Adds a selected state to the skin button, used as a check box or, within a named group, as a
 * radio button. Group membership lives in the window's paint manager, so SetGroup, SetManager and
 * the destructor keep that list in step with group_. A click, an attribute or the program changes
 * the state through Selected, which clears the rest of the group, repaints and notifies.
 */
#include "platform/paneloom/ui_option.h"

#include "platform/paneloom/internal/ui_attributes.h"
#include "platform/paneloom/ui_notify.h"
#include "platform/paneloom/ui_paint_manager.h"

namespace Paneloom {

UIOption::~UIOption() {
  // The group list holds bare pointers, so a deleted option must leave it.
  if (manager_ != nullptr && !group_.empty()) manager_->RemoveOptionGroup(group_, this);
}

const wchar_t* UIOption::GetClass() const { return L"Option"; }

void UIOption::Selected(bool selected) {
  if (selected_ == selected) return;
  selected_ = selected;
  if (selected_ && manager_ != nullptr && !group_.empty()) {
    if (const std::vector<UIControl*>* members = manager_->GetOptionGroup(group_)) {
      // Copied: clearing a member notifies, and a notifier may change groups.
      std::vector<UIControl*> others = *members;
      for (UIControl* other : others) {
        UIOption* option = dynamic_cast<UIOption*>(other);
        // The nested call passes false and so skips the group loop; the cleared options therefore
        // send their "selectchanged" before this one does.
        if (option != nullptr && option != this) option->Selected(false);
      }
    }
  }
  Invalidate();
  if (manager_ != nullptr) manager_->SendNotify(this, kNotifySelectChanged);
}

void UIOption::SetGroup(const std::wstring& group) {
  if (group_ == group) return;
  if (manager_ != nullptr && !group_.empty()) manager_->RemoveOptionGroup(group_, this);
  group_ = group;
  if (manager_ != nullptr && !group_.empty()) {
    manager_->AddOptionGroup(group_, this);
    if (selected_) {
      // Reset first, since Selected(true) on a selected option returns at once and would leave the
      // other members selected.
      selected_ = false;
      Selected(true);
    }
  }
}

void UIOption::SetSelectedImage(const std::wstring& image) {
  selected_image_ = image;
  Invalidate();
}

void UIOption::SetSelectedHotImage(const std::wstring& image) {
  selected_hot_image_ = image;
  Invalidate();
}

void UIOption::SetSelectedTextColor(DWORD argb) { selected_text_color_ = argb; }

bool UIOption::Activate() {
  if (!UIControl::Activate()) return false;
  if (manager_ == nullptr) return false;
  std::shared_ptr<const bool> alive = manager_->AliveToken();
  manager_->SendNotify(this, kNotifyClick);
  // The notifier may have closed the window for good.
  if (!*alive) return true;
  if (!group_.empty()) {
    Selected(true);
  } else {
    // Reads the state after the notifier ran: an option that was off and is switched on by the
    // notifier ends up off again.
    Selected(!selected_);
  }
  return true;
}

void UIOption::SetManager(UIPaintManager* manager, UIControl* parent, bool init) {
  UIButton::SetManager(manager, parent, init);
  // Attributes may be set before there is a manager, so the group is joined here. If A and B of
  // one group are both selected and A registers first, B then clears A.
  if (init && manager != nullptr && !group_.empty()) {
    manager->AddOptionGroup(group_, this);
    if (selected_) {
      selected_ = false;
      Selected(true);
    }
  }
}

void UIOption::SetAttribute(const std::wstring& name, const std::wstring& value) {
  bool flag = false;
  DWORD color = 0;
  if (name == L"group") {
    SetGroup(value);
  } else if (name == L"selected") {
    if (internal::ParseBool(value, &flag)) Selected(flag);
  } else if (name == L"selectedimage") {
    SetSelectedImage(value);
  } else if (name == L"selectedhotimage") {
    SetSelectedHotImage(value);
  } else if (name == L"selectedtextcolor") {
    if (internal::ParseColor(value, &color)) SetSelectedTextColor(color);
  } else {
    UIButton::SetAttribute(name, value);
  }
}

void UIOption::PaintStatusImage(HDC hdc) {
  if (selected_) {
    if (IsHot() && !selected_hot_image_.empty() && DrawImage(hdc, selected_hot_image_)) return;
    if (!selected_image_.empty() && DrawImage(hdc, selected_image_)) return;
  }
  UIButton::PaintStatusImage(hdc);
}

DWORD UIOption::CurrentTextColor() const {
  // 0 stands for no colour set.
  if (selected_ && selected_text_color_ != 0 && IsEnabled()) return selected_text_color_;
  return UIButton::CurrentTextColor();
}

}  // namespace Paneloom
