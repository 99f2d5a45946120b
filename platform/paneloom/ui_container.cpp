/*
 * Keeps an ordered list of owned child controls and passes manager, visibility, layout, painting
 * and lookups down to them. The list order matters: children are painted first to last and
 * hit-tested last to first, so the topmost one wins. Changes to the list or the spacing only
 * request a layout; the rectangles change when SetPos runs, which places stacked children inside
 * the inset and floating ones afterwards.
 */
#include "platform/paneloom/ui_container.h"

#include <algorithm>

#include "platform/paneloom/internal/ui_attributes.h"
#include "platform/paneloom/ui_paint_manager.h"

namespace Paneloom {

UIContainer::UIContainer() = default;

// This body runs before the base destructor, so the children are gone before the container itself
// reports to the manager.
UIContainer::~UIContainer() {
  for (UIControl* item : items_) delete item;
}

const wchar_t* UIContainer::GetClass() const { return L"Container"; }

bool UIContainer::Add(UIControl* control) { return AddAt(control, GetCount()); }

bool UIContainer::AddAt(UIControl* control, int index) {
  if (control == nullptr) return false;
  // Out-of-range positions are clamped: with 4 children, -3 inserts at 0 and 10 appends at 4.
  index = std::max(0, std::min(index, GetCount()));
  items_.insert(items_.begin() + index, control);
  control->SetManager(manager_, this, manager_ != nullptr);
  // A child added to a hidden container is hidden too, while its own visible flag stays as it was.
  control->SetInternVisible(IsVisible());
  NeedUpdate();
  return true;
}

bool UIContainer::Remove(UIControl* control) {
  auto found = std::find(items_.begin(), items_.end(), control);
  if (found == items_.end()) return false;
  // Unlinked before the deletion, so neither a later layout nor the destructor can reach the
  // pointer again.
  items_.erase(found);
  if (manager_ != nullptr) {
    manager_->AddDelayedCleanup(control);
  } else {
    delete control;
  }
  NeedUpdate();
  return true;
}

void UIContainer::RemoveAll() {
  std::vector<UIControl*> items;
  // Emptying items_ first means the list never holds a child that is already being deleted.
  items.swap(items_);
  for (UIControl* item : items) {
    if (manager_ != nullptr) {
      manager_->AddDelayedCleanup(item);
    } else {
      delete item;
    }
  }
  NeedUpdate();
}

UIControl* UIContainer::GetItemAt(int index) const {
  if (index < 0 || index >= GetCount()) return nullptr;
  return items_[static_cast<size_t>(index)];
}

int UIContainer::GetItemIndex(UIControl* control) const {
  auto found = std::find(items_.begin(), items_.end(), control);
  return found == items_.end() ? -1 : static_cast<int>(found - items_.begin());
}

void UIContainer::SetInset(const RECT& inset) {
  inset_ = inset;
  NeedUpdate();
}

void UIContainer::SetChildPadding(int padding) {
  child_padding_ = padding;
  NeedUpdate();
}

void UIContainer::SetVisible(bool visible) {
  // The base must run first, because the children receive the combined result: showing a container
  // inside a hidden parent still passes false.
  UIControl::SetVisible(visible);
  for (UIControl* item : items_) item->SetInternVisible(IsVisible());
}

void UIContainer::SetInternVisible(bool visible) {
  UIControl::SetInternVisible(visible);
  for (UIControl* item : items_) item->SetInternVisible(IsVisible());
}

// With an inset of 10,5,10,5 the rectangle 0,0,200,100 becomes 10,5,190,95. An oversized inset
// gives an inverted rectangle, which UIControl::SetPos later collapses.
RECT UIContainer::InnerRect(const RECT& rect) const {
  return RECT{rect.left + inset_.left, rect.top + inset_.top, rect.right - inset_.right,
              rect.bottom - inset_.bottom};
}

void UIContainer::LayoutFloats(const RECT& rect) {
  for (UIControl* item : items_) {
    if (!item->IsVisible() || !item->IsFloat()) continue;
    const POINT xy = item->GetFixedXY();
    // An estimate of 0 is used as it is, unlike in SetPos, so a float without a size gets an empty
    // rectangle.
    SIZE size = item->EstimateSize(SIZE{rect.right - rect.left, rect.bottom - rect.top});
    item->SetPos(RECT{rect.left + xy.x, rect.top + xy.y, rect.left + xy.x + size.cx,
                      rect.top + xy.y + size.cy});
  }
}

void UIContainer::SetPos(const RECT& rect) {
  // Must come first: it stores the corrected pos_, and floating children measure their offset from
  // it.
  UIControl::SetPos(rect);
  const RECT inner = InnerRect(pos_);
  for (UIControl* item : items_) {
    if (!item->IsVisible() || item->IsFloat()) continue;
    const RECT& pad = item->GetPadding();
    RECT box = {inner.left + pad.left, inner.top + pad.top, inner.right - pad.right,
                inner.bottom - pad.bottom};
    SIZE size = item->EstimateSize(SIZE{box.right - box.left, box.bottom - box.top});
    // The estimate can only shrink the box: from 10 to 190, a width of 50 ends at 60, while 500
    // stays at 190.
    if (size.cx > 0) box.right = std::min<LONG>(box.right, box.left + size.cx);
    if (size.cy > 0) box.bottom = std::min<LONG>(box.bottom, box.top + size.cy);
    item->SetPos(box);
  }
  // Floats get the full rectangle, so the inset does not shift them.
  LayoutFloats(pos_);
}

void UIContainer::SetAttribute(const std::wstring& name, const std::wstring& value) {
  RECT rect;
  int number = 0;
  if (name == L"inset") {
    if (internal::ParseRect(value, &rect)) SetInset(rect);
  } else if (name == L"childpadding") {
    if (internal::ParseInt(value, &number)) SetChildPadding(number);
  } else {
    UIControl::SetAttribute(name, value);
  }
}

void UIContainer::SetManager(UIPaintManager* manager, UIControl* parent, bool init) {
  UIControl::SetManager(manager, parent, init);
  for (UIControl* item : items_) item->SetManager(manager, this, init);
}

// Searches depth first in list order, so among duplicate ids the first one found wins.
UIControl* UIContainer::FindControlById(UINT id) {
  if (UIControl* self = UIControl::FindControlById(id)) return self;
  for (UIControl* item : items_) {
    if (UIControl* found = item->FindControlById(id)) return found;
  }
  return nullptr;
}

UIControl* UIContainer::FindControlAt(POINT pt) {
  if (!IsVisible() || !PtInRect(&pos_, pt)) return nullptr;
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    if (UIControl* found = (*it)->FindControlAt(pt)) return found;
  }
  // A point between the children belongs to the container itself.
  return this;
}

void UIContainer::DoPaint(HDC hdc, const RECT& paint) {
  RECT visible;
  if (!IntersectRect(&visible, &paint, &pos_)) return;
  UIControl::DoPaint(hdc, paint);
  const int saved = SaveDC(hdc);
  // The container has already painted itself, border included, so children draw over it. The clip
  // keeps them inside its rectangle until RestoreDC lifts it.
  IntersectClipRect(hdc, visible.left, visible.top, visible.right, visible.bottom);
  for (UIControl* item : items_) {
    if (!item->IsVisible()) continue;
    RECT overlap;
    if (!IntersectRect(&overlap, &visible, &item->GetPos())) continue;
    item->DoPaint(hdc, visible);
  }
  RestoreDC(hdc, saved);
}

}  // namespace Paneloom
