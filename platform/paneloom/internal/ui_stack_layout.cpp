/*
 * Lays out visible, non-floating controls in a row or column in two passes. The first asks each
 * control for its wanted size and adds up the fixed space; the second shares what is left among
 * the controls that gave no main size and positions them all in order. Axis maps both directions
 * onto "main" (along the stack) and "cross" (across it).
 */
#include "platform/paneloom/internal/ui_stack_layout.h"

#include <algorithm>

#include "platform/paneloom/ui_control.h"

namespace Paneloom {
namespace internal {
namespace {

// The layout is written once for the vertical case; the horizontal one swaps
// the axes on the way in and out.
struct Axis {
  bool vertical;
  LONG Main(const RECT& r) const { return vertical ? r.bottom - r.top : r.right - r.left; }
  LONG Cross(const RECT& r) const { return vertical ? r.right - r.left : r.bottom - r.top; }
  LONG MainOf(SIZE s) const { return vertical ? s.cy : s.cx; }
  LONG CrossOf(SIZE s) const { return vertical ? s.cx : s.cy; }
  LONG PadBefore(const RECT& p) const { return vertical ? p.top : p.left; }
  LONG PadAfter(const RECT& p) const { return vertical ? p.bottom : p.right; }
  LONG CrossBefore(const RECT& p) const { return vertical ? p.left : p.top; }
  LONG CrossAfter(const RECT& p) const { return vertical ? p.right : p.bottom; }
  int MinMain(UIControl* c) const { return vertical ? c->GetMinHeight() : c->GetMinWidth(); }
  int MaxMain(UIControl* c) const { return vertical ? c->GetMaxHeight() : c->GetMaxWidth(); }
  int MinCross(UIControl* c) const { return vertical ? c->GetMinWidth() : c->GetMinHeight(); }
  int MaxCross(UIControl* c) const { return vertical ? c->GetMaxWidth() : c->GetMaxHeight(); }
  // Turns positions relative to `inner` back into a rectangle in the coordinates `inner` uses.
  RECT Make(const RECT& inner, LONG main_pos, LONG main_len, LONG cross_pos, LONG cross_len) const {
    if (vertical) {
      return RECT{inner.left + cross_pos, inner.top + main_pos, inner.left + cross_pos + cross_len,
                  inner.top + main_pos + main_len};
    }
    return RECT{inner.left + main_pos, inner.top + cross_pos, inner.left + main_pos + main_len,
                inner.top + cross_pos + cross_len};
  }
};

}  // namespace

// With an inner height of 101, child_padding 5, no item padding or limits, and wanted heights 20,
// 0 and 0, the fixed total is 30 and 71 is spare. The items then span 0 to 20, 25 to 61 and 66 to
// 101.
void StackLayout(const std::vector<UIControl*>& items, const RECT& inner, int child_padding,
                 bool vertical) {
  const Axis axis{vertical};
  const LONG available_main = std::max<LONG>(0, axis.Main(inner));
  const LONG available_cross = std::max<LONG>(0, axis.Cross(inner));
  const SIZE available =
      vertical ? SIZE{available_cross, available_main} : SIZE{available_main, available_cross};

  std::vector<UIControl*> placed;
  std::vector<SIZE> wanted;
  LONG fixed_total = 0;
  int stretch_count = 0;
  for (UIControl* item : items) {
    if (!item->IsVisible() || item->IsFloat()) continue;
    SIZE size = item->EstimateSize(available);
    const RECT& pad = item->GetPadding();
    fixed_total += axis.PadBefore(pad) + axis.PadAfter(pad);
    // A main size of zero or less marks the item as stretching; its minimum is not counted as
    // fixed space but applied in the second pass.
    if (axis.MainOf(size) > 0) {
      fixed_total += std::max<LONG>(axis.MinMain(item), axis.MainOf(size));
    } else {
      ++stretch_count;
    }
    // The two vectors grow together, so the same index finds an item and its size in the second
    // pass.
    placed.push_back(item);
    wanted.push_back(size);
  }
  // Needed before the gaps are counted: size() - 1 would wrap around for an empty list.
  if (placed.empty()) return;
  fixed_total += child_padding * static_cast<LONG>(placed.size() - 1);
  const LONG spare = std::max<LONG>(0, available_main - fixed_total);
  LONG stretch_each = stretch_count > 0 ? spare / stretch_count : 0;
  // Pixels lost by the division go one each to the first stretching items, so the shares add up to
  // the spare space.
  LONG stretch_rest = stretch_count > 0 ? spare % stretch_count : 0;

  LONG cursor = 0;
  for (size_t i = 0; i < placed.size(); ++i) {
    UIControl* item = placed[i];
    const RECT& pad = item->GetPadding();
    LONG main_len = axis.MainOf(wanted[i]);
    if (main_len > 0) {
      main_len = std::max<LONG>(axis.MinMain(item), main_len);
    } else {
      main_len = stretch_each;
      if (stretch_rest > 0) {
        ++main_len;
        --stretch_rest;
      }
      // The maximum is applied first, so the minimum wins if the two conflict. Space refused by a
      // capped item is not handed to the others.
      main_len = std::max<LONG>(axis.MinMain(item), std::min<LONG>(axis.MaxMain(item), main_len));
    }
    LONG cross_len = axis.CrossOf(wanted[i]);
    const LONG cross_room = available_cross - axis.CrossBefore(pad) - axis.CrossAfter(pad);
    // An item with no cross size of its own fills the room between its paddings.
    if (cross_len <= 0) cross_len = cross_room;
    cross_len = std::max<LONG>(axis.MinCross(item), std::min<LONG>(axis.MaxCross(item), cross_len));
    cursor += axis.PadBefore(pad);
    item->SetPos(axis.Make(inner, cursor, main_len, axis.CrossBefore(pad), cross_len));
    cursor += main_len + axis.PadAfter(pad) + child_padding;
  }
}

}  // namespace internal
}  // namespace Paneloom
