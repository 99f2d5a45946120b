#ifndef SRC_CLIENT_QV_MESSAGEBOX_H_
#define SRC_CLIENT_QV_MESSAGEBOX_H_

#include <windows.h>

#include <string>

#include "platform/paneloom/ui_notify.h"
#include "platform/paneloom/ui_window_impl_base.h"

namespace ZnLib {

// The skinned replacement for the system message box: a title line, an
// icon, a wrapped message and OK alone or OK and Cancel, built from the
// layout "QVMessagebox" of the program's skin (XML resource 101).
//
// Callers keep the box on the stack: construct it (the window is created,
// hidden), run ShowModal, then read GetResult. The box never deletes itself;
// its owner does, once ShowModal has returned.
//
//   QVMessagebox box(main_window, QVMessagebox::kModeOkCancel, 0, L"提示", text);
//   box.ShowModal();
//   if (box.GetResult() == QVMessagebox::kResultOk) ...
class QVMessagebox : public Paneloom::UIWindowImplBase, public Paneloom::INotify {
 public:
  enum ButtonMode { kModeOkCancel = 0, kModeOk = 1 };
  // 0 until a button ends the box; Alt+F4 leaves it 0, which callers treat
  // like Cancel.
  enum Result { kResultNone = 0, kResultOk = 1, kResultCancel = 2 };

  // Skin control ids.
  static constexpr UINT kTitleId = 100;
  static constexpr UINT kCloseId = 101;
  static constexpr UINT kMinimizeId = 102;
  static constexpr UINT kIconId = 103;
  static constexpr UINT kTextId = 104;
  static constexpr UINT kOkId = 105;
  static constexpr UINT kCancelId = 106;

  // Creates the window over `parent` (null: none). Its caption, seen only in
  // the task switcher, is the parent's window text, or "提示" without parent.
  // `icon_index` 0 to 3 picks a cell of PNG 1001; other values keep the
  // skin's picture. Other button modes keep the skin's buttons.
  QVMessagebox(HWND parent, int button_mode, int icon_index, const std::wstring& title,
               const std::wstring& message);
  ~QVMessagebox() override;

  int GetResult() const { return result_; }

  void Notify(Paneloom::UINotifyMsg& msg) override;

 protected:
  const wchar_t* GetWindowClassName() const override;
  void OnFinalMessage(HWND hwnd) override;
  LRESULT OnCreate(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled) override;
  LRESULT OnNcCalcSize(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled) override;
  LRESULT OnNcPaint(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled) override;
  LRESULT OnSysCommand(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled) override;

 private:
  void ApplyContent();

  int button_mode_;
  int icon_index_;
  std::wstring title_;
  std::wstring message_;
  int result_ = kResultNone;
};

}  // namespace ZnLib

#endif  // SRC_CLIENT_QV_MESSAGEBOX_H_
