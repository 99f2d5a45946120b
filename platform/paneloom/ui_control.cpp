/*
 * Implements the state and default behaviour shared by the controls: setters store a value and
 * then ask the manager for a repaint or, where geometry is affected, for a new layout. Without a
 * manager those requests do nothing, so a control can be configured before it is attached. Layout
 * comes back through EstimateSize and SetPos, and painting through DoPaint, which calls virtual
 * hooks that derived controls replace one by one.
 */
#include "platform/paneloom/ui_control.h"

#include <algorithm>

#include "platform/paneloom/internal/ui_attributes.h"
#include "platform/paneloom/ui_paint_manager.h"
#include "platform/paneloom/ui_render_utils.h"

namespace Paneloom {

UIControl::UIControl() = default;

// Derived parts are already destroyed here, so a virtual call made on this control from
// ReapControl reaches the UIControl version.
UIControl::~UIControl() {
  if (manager_ != nullptr) manager_->ReapControl(this);
}

const wchar_t* UIControl::GetClass() const { return L"Control"; }

std::wstring UIControl::GetText() const { return text_; }

// Requests a repaint only, not a layout, so a new text does not by itself move or resize anything.
void UIControl::SetText(const std::wstring& text) {
  if (text_ == text) return;
  text_ = text;
  Invalidate();
}

bool UIControl::IsVisible() const { return visible_ && intern_visible_; }

void UIControl::SetVisible(bool visible) {
  if (visible_ == visible) return;
  // Taken before the flag changes, to compare effective visibility. Showing a control inside a
  // hidden parent leaves it at false, so no layout is requested.
  const bool was_visible = IsVisible();
  visible_ = visible;
  // A hidden control must not keep the keyboard focus.
  if (focused_ && !visible && manager_ != nullptr) manager_->SetFocus(nullptr);
  if (IsVisible() != was_visible) NeedParentUpdate();
}

void UIControl::SetInternVisible(bool visible) { intern_visible_ = visible; }

void UIControl::SetEnabled(bool enabled) {
  if (enabled_ == enabled) return;
  enabled_ = enabled;
  Invalidate();
}

void UIControl::SetFocus() {
  if (manager_ != nullptr) manager_->SetFocus(this);
}

void UIControl::SetPos(const RECT& rect) {
  RECT fixed = rect;
  // An inverted rectangle collapses to zero size at its left or top edge, so pos_ never has a
  // negative width or height.
  if (fixed.right < fixed.left) fixed.right = fixed.left;
  if (fixed.bottom < fixed.top) fixed.bottom = fixed.top;
  if (float_ && parent_ != nullptr) {
    // A floating control remembers where it was put, relative to its parent,
    // so a later layout of the parent leaves it there.
    const RECT& parent = parent_->GetPos();
    // With the parent at 100,50 and the control placed at 130,70, the stored offset is 30,20.
    fixed_xy_ = POINT{fixed.left - parent.left, fixed.top - parent.top};
  }
  // Both the old and the new rectangle are invalidated; without the first, the area the control
  // leaves would keep its old picture.
  if (manager_ != nullptr) manager_->Invalidate(pos_);
  pos_ = fixed;
  if (manager_ != nullptr) manager_->Invalidate(pos_);
}

void UIControl::SetFloat(bool is_float) {
  if (float_ == is_float) return;
  float_ = is_float;
  NeedParentUpdate();
}

void UIControl::SetFixedXY(POINT xy) {
  fixed_xy_ = xy;
  NeedParentUpdate();
}

// A negative width is ignored and the old one kept; 0 is accepted and hands the choice back to the
// layout.
void UIControl::SetFixedWidth(int cx) {
  if (cx < 0 || fixed_size_.cx == cx) return;
  fixed_size_.cx = cx;
  NeedParentUpdate();
}

void UIControl::SetFixedHeight(int cy) {
  if (cy < 0 || fixed_size_.cy == cy) return;
  fixed_size_.cy = cy;
  NeedParentUpdate();
}

// Unlike the fixed sizes, the limits turn a negative value into 0 instead of ignoring it.
void UIControl::SetMinWidth(int cx) {
  min_size_.cx = std::max(0, cx);
  NeedParentUpdate();
}

void UIControl::SetMaxWidth(int cx) {
  max_size_.cx = std::max(0, cx);
  NeedParentUpdate();
}

void UIControl::SetMinHeight(int cy) {
  min_size_.cy = std::max(0, cy);
  NeedParentUpdate();
}

void UIControl::SetMaxHeight(int cy) {
  max_size_.cy = std::max(0, cy);
  NeedParentUpdate();
}

void UIControl::SetPadding(const RECT& padding) {
  padding_ = padding;
  NeedParentUpdate();
}

void UIControl::SetBkColor(DWORD argb) {
  bk_color_ = argb;
  Invalidate();
}

void UIControl::SetBorderColor(DWORD argb) {
  border_color_ = argb;
  Invalidate();
}

void UIControl::SetBorderSize(int size) {
  border_size_ = std::max(0, size);
  Invalidate();
}

void UIControl::SetBkImage(const std::wstring& image) {
  if (bk_image_ == image) return;
  bk_image_ = image;
  Invalidate();
}

void UIControl::SetRotation(double) {}

// Reports the fixed size alone; the available space and the minimum and maximum limits are not
// applied here.
SIZE UIControl::EstimateSize(SIZE) { return fixed_size_; }

// Values are parsed into locals and applied only when parsing succeeds, so a malformed value
// leaves the property unchanged. Most branches go through the setters to get their range checks
// and update requests.
void UIControl::SetAttribute(const std::wstring& name, const std::wstring& value) {
  int number = 0;
  bool flag = false;
  RECT rect;
  SIZE size;
  DWORD color = 0;
  if (name == L"id") {
    // The cast wraps negative numbers: a parsed -1 becomes 4294967295.
    if (internal::ParseInt(value, &number)) id_ = static_cast<UINT>(number);
  } else if (name == L"name") {
    name_ = value;
  } else if (name == L"text") {
    SetText(value);
  } else if (name == L"tooltip") {
    tooltip_ = value;
  } else if (name == L"userdata") {
    user_data_ = value;
  } else if (name == L"visible") {
    if (internal::ParseBool(value, &flag)) SetVisible(flag);
  } else if (name == L"enabled") {
    if (internal::ParseBool(value, &flag)) SetEnabled(flag);
  } else if (name == L"float") {
    if (internal::ParseBool(value, &flag)) SetFloat(flag);
  } else if (name == L"caption") {
    if (internal::ParseBool(value, &flag)) caption_ = flag;
  } else if (name == L"pos") {
    // For floating controls: "x,y,x2,y2" inside the parent.
    if (internal::ParseRect(value, &rect)) {
      // "10,20,110,60" gives the offset 10,20 and a size of 100 by 40. The control does not become
      // floating by this; the float attribute does that.
      fixed_xy_ = POINT{rect.left, rect.top};
      SetFixedWidth(rect.right - rect.left);
      SetFixedHeight(rect.bottom - rect.top);
    }
  } else if (name == L"width") {
    if (internal::ParseInt(value, &number)) SetFixedWidth(number);
  } else if (name == L"height") {
    if (internal::ParseInt(value, &number)) SetFixedHeight(number);
  } else if (name == L"size") {
    if (internal::ParseSize(value, &size)) {
      SetFixedWidth(size.cx);
      SetFixedHeight(size.cy);
    }
  } else if (name == L"minwidth") {
    if (internal::ParseInt(value, &number)) SetMinWidth(number);
  } else if (name == L"maxwidth") {
    if (internal::ParseInt(value, &number)) SetMaxWidth(number);
  } else if (name == L"minheight") {
    if (internal::ParseInt(value, &number)) SetMinHeight(number);
  } else if (name == L"maxheight") {
    if (internal::ParseInt(value, &number)) SetMaxHeight(number);
  } else if (name == L"padding") {
    if (internal::ParseRect(value, &rect)) SetPadding(rect);
  } else if (name == L"bkcolor") {
    if (internal::ParseColor(value, &color)) SetBkColor(color);
  } else if (name == L"bordercolor") {
    if (internal::ParseColor(value, &color)) SetBorderColor(color);
  } else if (name == L"bordersize") {
    if (internal::ParseInt(value, &number)) SetBorderSize(number);
  } else if (name == L"bkimage") {
    SetBkImage(value);
  }
}

// The base only records the links and ignores the init flag. Containers extend this to reach their
// children.
void UIControl::SetManager(UIPaintManager* manager, UIControl* parent, bool) {
  manager_ = manager;
  parent_ = parent;
}

// 0 is the default and stands for no id, so searching for 0 finds nothing instead of the first
// unnamed control.
UIControl* UIControl::FindControlById(UINT id) { return id != 0 && id_ == id ? this : nullptr; }

UIControl* UIControl::FindControlAt(POINT pt) {
  // PtInRect leaves out the right and bottom edges, so of two controls sharing an edge only one is
  // hit.
  if (!IsVisible() || !PtInRect(&pos_, pt)) return nullptr;
  return this;
}

void UIControl::DoPaint(HDC hdc, const RECT& paint) {
  RECT visible;
  // The intersection only decides whether to paint. The hooks below draw over the whole of pos_,
  // each on top of the one before, and rely on the clipping of the device context.
  if (!IntersectRect(&visible, &paint, &pos_)) return;
  PaintBkColor(hdc);
  PaintBkImage(hdc);
  PaintStatusImage(hdc);
  PaintText(hdc);
  PaintBorder(hdc);
}

// The focused flag follows these two events, so an override that does not pass them on must keep
// the flag itself.
void UIControl::DoEvent(UIEventArgs& event) {
  if (event.type == UIEventType::kSetFocus) {
    focused_ = true;
    Invalidate();
  } else if (event.type == UIEventType::kKillFocus) {
    focused_ = false;
    Invalidate();
  }
}

// Reports whether a click may count; the base takes no action of its own.
bool UIControl::Activate() { return IsVisible() && IsEnabled(); }

void UIControl::Invalidate() {
  // Hidden controls request no repaint, which is why SetVisible asks for a layout instead.
  if (manager_ != nullptr && IsVisible()) manager_->Invalidate(pos_);
}

void UIControl::NeedUpdate() {
  if (manager_ != nullptr) manager_->NeedUpdate();
}

// Goes straight to the manager rather than through parent_, so it also works for a root control
// without a parent.
void UIControl::NeedParentUpdate() {
  if (manager_ != nullptr) manager_->NeedUpdate();
}

void UIControl::PaintBkColor(HDC hdc) { UIRenderUtils::DrawColor(hdc, pos_, bk_color_); }

void UIControl::PaintBkImage(HDC hdc) {
  if (!bk_image_.empty()) DrawImage(hdc, bk_image_);
}

void UIControl::PaintStatusImage(HDC) {}

void UIControl::PaintText(HDC) {}

void UIControl::PaintBorder(HDC hdc) {
  UIRenderUtils::DrawBorder(hdc, pos_, border_size_, border_color_);
}

bool UIControl::DrawImage(HDC hdc, const std::wstring& image) {
  return UIRenderUtils::DrawImage(hdc, pos_, image);
}

}  // namespace Paneloom
