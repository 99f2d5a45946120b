#ifndef SRC_TEACHER_QV_ABOUT_WND_H_
#define SRC_TEACHER_QV_ABOUT_WND_H_

#include <windows.h>

#include <functional>
#include <string>

#include "platform/paneloom/ui_notify.h"
#include "platform/paneloom/ui_window_impl_base.h"

namespace ZnLib {

// "关于": the client's version and the maker's web address. Modeless, one at
// a time; it deletes itself when its window is gone and tells its opener
// through the closed callback (the main window forgets its pointer there).
class QVAboutWnd : public Paneloom::UIWindowImplBase, public Paneloom::INotify {
 public:
  static constexpr UINT kVersionId = 3701;
  static constexpr UINT kLinkId = 3702;
  static constexpr UINT kCloseId = 3703;

  // Opens the link's address; tests put a recorder here.
  using LinkOpener = std::function<void(const std::wstring& address)>;

  QVAboutWnd();
  ~QVAboutWnd() override;

  void SetClosedCallback(std::function<void()> closed) { closed_ = std::move(closed); }
  void SetLinkOpenerForTesting(LinkOpener opener) { opener_ = std::move(opener); }

  void Notify(Paneloom::UINotifyMsg& msg) override;

 protected:
  const wchar_t* GetWindowClassName() const override { return L"QVAboutWnd"; }
  void OnFinalMessage(HWND hwnd) override;
  LRESULT OnCreate(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled) override;
  LRESULT OnNcCalcSize(UINT, WPARAM, LPARAM, bool& handled) override;
  LRESULT OnNcPaint(UINT, WPARAM, LPARAM, bool& handled) override;

 private:
  void SetVersionText();

  std::function<void()> closed_;
  LinkOpener opener_;
};

}  // namespace ZnLib

#endif  // SRC_TEACHER_QV_ABOUT_WND_H_
