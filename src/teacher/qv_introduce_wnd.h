#ifndef SRC_TEACHER_QV_INTRODUCE_WND_H_
#define SRC_TEACHER_QV_INTRODUCE_WND_H_

#include <windows.h>

#include <functional>

#include "platform/paneloom/ui_notify.h"
#include "platform/paneloom/ui_window_impl_base.h"

namespace ZnLib {

// "新功能介绍": four slides of new features, shown after the first start of a
// version. The slides move on by themselves every five seconds, wrapping
// around; arrows and the indicator row move them by hand. Modeless, one at
// a time; deletes itself when its window is gone.
class QVIntroduceWnd : public Paneloom::UIWindowImplBase, public Paneloom::INotify {
 public:
  static constexpr UINT_PTR kSlideTimer = 1000;
  static constexpr UINT kIndicatorId = 3606;

  QVIntroduceWnd();
  ~QVIntroduceWnd() override;

  int GetCurrentSlide() const { return current_; }
  bool IsAnimating() const { return animating_; }
  void SetClosedCallback(std::function<void()> closed) { closed_ = std::move(closed); }

  void Notify(Paneloom::UINotifyMsg& msg) override;

 protected:
  const wchar_t* GetWindowClassName() const override { return L"QVIntroduceWnd"; }
  LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override;
  void OnFinalMessage(HWND hwnd) override;
  LRESULT OnCreate(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled) override;
  LRESULT OnNcCalcSize(UINT, WPARAM, LPARAM, bool& handled) override;
  LRESULT OnNcPaint(UINT, WPARAM, LPARAM, bool& handled) override;

 private:
  void BuildSlides();
  void GoToSlide(int target);
  void Move(int target);

  int current_ = 0;
  bool animating_ = false;
  int count_ = 4;
  std::function<void()> closed_;
};

}  // namespace ZnLib

#endif  // SRC_TEACHER_QV_INTRODUCE_WND_H_
