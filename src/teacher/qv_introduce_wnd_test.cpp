/*
 * Drives a real window through clicks, timer messages and hand-made notifications, and checks the
 * slide number, the arrows and the strip's position. The window deletes itself, so the fixture
 * keeps a plain pointer that the closed callback sets to null. Animations advance only while
 * messages are pumped, so a test waits for one to end before it checks the strip or moves on.
 */
#include "src/teacher/qv_introduce_wnd.h"

#include <gtest/gtest.h>

#include "platform/paneloom/ui_container.h"
#include "platform/paneloom/ui_paint_manager.h"
#include "platform/paneloom/ui_test_hooks.h"
#include "testing/starts_threads.h"
#include "testing/test_env.h"

namespace ZnLib {
namespace {

using Paneloom::UITestHooks;

class QVIntroduceWndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_DISPLAY();
    window_ = new QVIntroduceWnd();
    hwnd_ = window_->GetHWND();
    ASSERT_NE(nullptr, hwnd_);
    window_->SetClosedCallback([this] { window_ = nullptr; });
    window_->ShowWindow(true);
    UITestHooks::PumpMessages(50);
  }
  void TearDown() override {
    // Destroying the window is enough, as OnFinalMessage deletes the object. A test that has
    // closed it already left window_ null.
    if (window_ != nullptr) DestroyWindow(hwnd_);
  }

  // Gives up after five seconds, so a lost end notification fails the test and doesn't hang it.
  // The ASSERT leaves only this method; callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop
  // as well.
  void WaitForAnimation() {
    const ULONGLONG start = GetTickCount64();
    while (window_->IsAnimating() && GetTickCount64() - start < 5000) {
      UITestHooks::PumpMessages(20);
    }
    ASSERT_FALSE(window_->IsAnimating());
  }
  void ExpectArrows(bool previous, bool next) {
    EXPECT_EQ(previous, UITestHooks::ReadControl(hwnd_, 3601).visible);
    EXPECT_EQ(next, UITestHooks::ReadControl(hwnd_, 3602).visible);
  }
  int StripLeft() {
    return Paneloom::UIPaintManager::FromWindow(hwnd_)->FindControl(3600)->GetPos().left;
  }
  Paneloom::UIControl* Indicator(int index) {
    auto* row = dynamic_cast<Paneloom::UIContainer*>(
        Paneloom::UIPaintManager::FromWindow(hwnd_)->FindControl(3605));
    return row->GetItemAt(index);
  }

  QVIntroduceWnd* window_ = nullptr;
  HWND hwnd_ = nullptr;
};

QV_STARTS_THREADS("QVIntroduceWndTest.ArrowsAndTheTimerWalkTheSlides",
                  "the window's timer and animation run on a thread");
TEST_F(QVIntroduceWndTest, ArrowsAndTheTimerWalkTheSlides) {
  RECT rect;
  GetWindowRect(hwnd_, &rect);
  EXPECT_EQ(800, rect.right - rect.left);
  EXPECT_EQ(0, window_->GetCurrentSlide());
  ExpectArrows(false, true);
  // Later positions are compared with this start and not with a fixed coordinate.
  const int left = StripLeft();

  ASSERT_TRUE(UITestHooks::Click(hwnd_, 3602));
  EXPECT_EQ(1, window_->GetCurrentSlide());
  EXPECT_TRUE(window_->IsAnimating());
  ASSERT_TRUE(UITestHooks::Click(hwnd_, 3602));  // ignored while sliding
  EXPECT_EQ(1, window_->GetCurrentSlide());
  ASSERT_NO_FATAL_FAILURE(WaitForAnimation());
  EXPECT_EQ(left - 800, StripLeft());
  ExpectArrows(true, true);

  for (int expected : {2, 3}) {
    // Sent and not waited for: SendMessageW returns after the window has handled the tick, so the
    // new slide number can be read at once.
    SendMessageW(hwnd_, WM_TIMER, QVIntroduceWnd::kSlideTimer, 0);
    EXPECT_EQ(expected, window_->GetCurrentSlide());
    ASSERT_NO_FATAL_FAILURE(WaitForAnimation());
  }
  ExpectArrows(true, false);
  EXPECT_EQ(left - 3 * 800, StripLeft());

  SendMessageW(hwnd_, WM_TIMER, QVIntroduceWnd::kSlideTimer, 0);  // wraps around
  EXPECT_EQ(0, window_->GetCurrentSlide());
  ASSERT_NO_FATAL_FAILURE(WaitForAnimation());
  EXPECT_EQ(left, StripLeft());
  ExpectArrows(false, true);
}

QV_STARTS_THREADS("QVIntroduceWndTest.IndicatorsJumpAndTheCurrentOneDoesNothing",
                  "the window's timer and animation run on a thread");
TEST_F(QVIntroduceWndTest, IndicatorsJumpAndTheCurrentOneDoesNothing) {
  auto* first = Indicator(0);
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(L"1", first->GetUserData());
  Paneloom::UINotifyMsg click;
  click.type = L"click";
  click.sender = first;
  // The indicator's "1" means slide 0, which is current, so Notify returns before it sets the busy
  // flag.
  window_->Notify(click);
  EXPECT_FALSE(window_->IsAnimating());
  // Carries "3", so the strip jumps from slide 0 to 2 in one move.
  click.sender = Indicator(2);
  window_->Notify(click);
  EXPECT_EQ(2, window_->GetCurrentSlide());
  ASSERT_NO_FATAL_FAILURE(WaitForAnimation());
  ExpectArrows(true, true);
}

TEST_F(QVIntroduceWndTest, CloseDeletesTheWindow) {
  ASSERT_TRUE(UITestHooks::Click(hwnd_, 3604));
  UITestHooks::PumpMessages(50);
  // Null proves that the closed callback ran, which happens just before the object is deleted.
  EXPECT_EQ(nullptr, window_);
  EXPECT_FALSE(IsWindow(hwnd_));
}

}  // namespace
}  // namespace ZnLib
