/*
 * Shows four pictures side by side on one strip, of which the window displays a single slide's
 * width, and slides the strip to change the picture. Arrows, indicators and the timer all end in
 * GoToSlide, which has Move start the animation and then records the new slide. The callers set
 * animating_ first; the animation's end notification clears it, or Move does when the animation
 * can't be added, and until then further moves are ignored. The object deletes itself in
 * OnFinalMessage, so it has to be created with new.
 */
#include "src/teacher/qv_introduce_wnd.h"

#include <string>

#include "common/foundation/zn_string_utils.h"
#include "platform/paneloom/ui_animation_info.h"
#include "platform/paneloom/ui_animation_manager.h"
#include "platform/paneloom/ui_container.h"
#include "platform/paneloom/ui_option.h"
#include "platform/paneloom/ui_resource.h"
#include "src/teacher/qv_dialog_util.h"

namespace ZnLib {
namespace {

constexpr UINT kStripId = 3600;
constexpr UINT kPreviousId = 3601;
constexpr UINT kNextId = 3602;
constexpr UINT kMinimiseId = 3603;
constexpr UINT kCloseId = 3604;
constexpr UINT kIndicatorRowId = 3605;
constexpr wchar_t kIndicatorGroup[] = L"3607";
constexpr int kSlideImages[4] = {2007, 2008, 2009, 2010};
constexpr int kIndicatorSize = 14;

std::wstring PngImage(int id) {
  std::wstring image;
  ZNStringUtils::Format(image, L"res='%d' restype='PNG'", id);
  return image;
}

}  // namespace

QVIntroduceWnd::QVIntroduceWnd() {
  // No closed callback can be set before the constructor returns, which is one reason why
  // OnFinalMessage tests for it.
  Create(nullptr, Paneloom::LoadStr(1500).c_str(),
         WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_MINIMIZEBOX, 0);
}

QVIntroduceWnd::~QVIntroduceWnd() = default;

void QVIntroduceWnd::OnFinalMessage(HWND) {
  // The callback is a member, so it has to run before the delete. It is the owner's last chance to
  // drop its pointer.
  if (closed_) closed_();
  delete this;
}

LRESULT QVIntroduceWnd::OnCreate(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled) {
  // The skin has to be built first: BuildSlides looks up the strip and the indicator row in it.
  dialog_util::BuildSkinnedWindow(this, hwnd_, paint_manager_, L"QVIntroduceWnd");
  dialog_util::FitAndCentre(hwnd_, paint_manager_, this);
  BuildSlides();
  return UIWindowImplBase::OnCreate(uMsg, wParam, lParam, handled);
}

LRESULT QVIntroduceWnd::OnNcCalcSize(UINT, WPARAM, LPARAM, bool& handled) {
  handled = true;
  // Zero with the rectangle left as it came makes the whole window client area, so the skin covers
  // it without a system frame.
  return 0;
}

LRESULT QVIntroduceWnd::OnNcPaint(UINT, WPARAM, LPARAM, bool& handled) {
  handled = true;
  return 0;
}

void QVIntroduceWnd::BuildSlides() {
  count_ = 4;
  const SIZE size = paint_manager_.GetMaxInfo();
  auto* strip = dynamic_cast<Paneloom::UIContainer*>(paint_manager_.FindControl(kStripId));
  if (strip != nullptr) {
    for (int i = 0; i < count_; ++i) {
      auto* slide = new Paneloom::UIControl();
      slide->SetFixedWidth(size.cx);
      slide->SetFixedHeight(size.cy);
      slide->SetBkImage(PngImage(kSlideImages[i]));
      strip->Add(slide);
    }
    // With slides 800 wide the strip is 3200 wide and starts at 0, which shows the first slide.
    strip->SetFixedWidth(count_ * size.cx);
    strip->SetFixedHeight(size.cy);
    RECT pos = {0, 0, count_ * size.cx, size.cy};
    strip->SetPos(pos);
  }
  auto* row = dynamic_cast<Paneloom::UIContainer*>(paint_manager_.FindControl(kIndicatorRowId));
  if (row != nullptr) {
    // Centres the indicators: at a width of 800, (800 - 4 * 14) / 2 = 372 is left free before the
    // first.
    RECT inset = {(size.cx - count_ * kIndicatorSize) / 2, 0, 0, 0};
    row->SetInset(inset);
    for (int i = 0; i < count_; ++i) {
      auto* option = new Paneloom::UIOption();
      option->SetFixedWidth(kIndicatorSize);
      option->SetFixedHeight(kIndicatorSize);
      option->SetAttribute(L"normalimage", PngImage(2005));
      option->SetSelectedImage(PngImage(2006));
      option->SetId(kIndicatorId);
      // Counted from 1, and Notify takes the 1 off again. Text that is no number reads as 0 there,
      // becomes -1 and is ignored.
      option->SetUserData(std::to_wstring(i + 1));
      row->Add(option);
      option->SetGroup(kIndicatorGroup);
    }
  }
  // current_ is already 0, so Move returns at once; this call only sets the arrows and selects the
  // first indicator.
  GoToSlide(0);
  SetTimer(hwnd_, kSlideTimer, 5000, nullptr);
}

void QVIntroduceWnd::Move(int target) {
  Paneloom::UIControl* strip = paint_manager_.FindControl(kStripId);
  if (strip == nullptr || target == current_) return;
  const int width = paint_manager_.GetMaxInfo().cx;
  Paneloom::UIAnimationInfo info;
  info.start_rect = strip->GetPos();
  info.end_rect = info.start_rect;
  // From slide 0 to 2 at width 800 the shift is 1600 and the strip goes left; from 3 back to 0 it
  // is -2400 and the strip goes right.
  const int shift = (target - current_) * width;
  info.end_rect.left -= shift;
  info.end_rect.right -= shift;
  // Ten frames for each slide crossed: 20 from 0 to 2, 30 for the wrap from 3 to 0.
  info.frame_count = (target > current_ ? target - current_ : current_ - target) * 10;
  info.repeat = false;
  if (!paint_manager_.GetAnimationManager().AddAnimation(
          strip, Paneloom::UIAnimationManager::kMoveRect, 30, info)) {
    animating_ = false;  // no end notification would ever clear it
  }
}

void QVIntroduceWnd::GoToSlide(int target) {
  // Before current_ changes, because Move measures the distance from the old slide.
  Move(target);
  current_ = target;
  const bool last = target >= count_ - 1;
  dialog_util::ShowControl(paint_manager_, kPreviousId, target > 0);
  dialog_util::ShowControl(paint_manager_, kNextId, !last);
  auto* row = dynamic_cast<Paneloom::UIContainer*>(paint_manager_.FindControl(kIndicatorRowId));
  if (row != nullptr && target < row->GetCount()) {
    auto* option = dynamic_cast<Paneloom::UIOption*>(row->GetItemAt(target));
    if (option != nullptr && !option->IsSelected()) option->Selected(true);
  }
}

void QVIntroduceWnd::Notify(Paneloom::UINotifyMsg& msg) {
  if (msg.type == Paneloom::kNotifyAnimationEnd) {
    animating_ = false;
    return;
  }
  if (msg.type != L"click" || msg.sender == nullptr) return;
  const UINT id = msg.sender->GetId();
  if (id == kCloseId) {
    Close();
    return;
  }
  if (id == kMinimiseId) {
    ::SendMessageW(hwnd_, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    return;
  }
  // Below close and minimise, so that those two still work during a slide.
  if (animating_) return;
  int target = -1;
  if (id == kPreviousId && current_ > 0) target = current_ - 1;
  if (id == kNextId && current_ < count_ - 1) target = current_ + 1;
  if (id == kIndicatorId) {
    target = _wtoi(msg.sender->GetUserData().c_str()) - 1;
    if (target == current_ || target < 0 || target >= count_) return;
  }
  if (target < 0) return;
  // Set before GoToSlide, not after: Move clears it when no animation could be added, and setting
  // it later would block the slides for good.
  animating_ = true;
  GoToSlide(target);
  // Setting the same timer id again restarts its five seconds, so a slide chosen by hand is shown
  // for the full time.
  SetTimer(hwnd_, kSlideTimer, 5000, nullptr);
}

LRESULT QVIntroduceWnd::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
  // A tick that falls into a running slide is dropped; the timer goes on and the next tick moves
  // the strip.
  if (uMsg == WM_TIMER && wParam == kSlideTimer && !animating_) {
    animating_ = true;
    GoToSlide(current_ >= count_ - 1 ? 0 : current_ + 1);
  }
  return UIWindowImplBase::HandleMessage(uMsg, wParam, lParam);
}

}  // namespace ZnLib
