#ifndef SRC_TEACHER_QV_DIALOG_UTIL_H_
#define SRC_TEACHER_QV_DIALOG_UTIL_H_

#include <windows.h>

#include <string>

#include "common/foundation/zn_log.h"
#include "platform/paneloom/ui_control.h"
#include "platform/paneloom/ui_dialog_builder.h"
#include "platform/paneloom/ui_notify.h"
#include "platform/paneloom/ui_paint_manager.h"
#include "platform/paneloom/ui_window_wnd.h"
#include "src/client/qv_messagebox.h"

namespace ZnLib {
namespace dialog_util {

// What every dialog of the client does first in OnCreate: icon 100, no
// system caption (the skin draws the title line), the layout of the skin
// (XML 101) attached, the window as its notifier.
inline void BuildSkinnedWindow(Paneloom::UIWindowWnd* window, HWND hwnd,
                               Paneloom::UIPaintManager& manager, const wchar_t* layout,
                               Paneloom::INotify* notify = nullptr) {
  window->SetIcon(100);
  SetWindowLongW(hwnd, GWL_STYLE, GetWindowLongW(hwnd, GWL_STYLE) & ~WS_CAPTION);
  manager.Init(hwnd);
  Paneloom::UIDialogBuilder builder;
  Paneloom::UIControl* root = builder.Create(layout, 101, L"XML", nullptr, &manager);
  if (root == nullptr) {
    ZN_LOG_ERROR(L"layout \"" << layout << L"\" missing from the skin");
  } else {
    manager.AttachDialog(root);
  }
  if (notify == nullptr) notify = dynamic_cast<Paneloom::INotify*>(window);
  if (notify != nullptr) manager.AddNotifier(notify);
}

// Sized to the layout's maximum size, in place, then centred.
inline void FitAndCentre(HWND hwnd, Paneloom::UIPaintManager& manager,
                         Paneloom::UIWindowWnd* window) {
  const SIZE size = manager.GetMaxInfo();
  SetWindowPos(hwnd, nullptr, 0, 0, size.cx, size.cy, SWP_NOZORDER | SWP_NOMOVE);
  window->CenterWindow();
}

// The skinned message box, titled "提示"; true when OK ended it.
inline bool Ask(HWND owner, int mode, int icon, const std::wstring& text) {
  QVMessagebox box(owner, mode, icon, L"提示", text);
  box.ShowModal();
  return box.GetResult() == QVMessagebox::kResultOk;
}

inline std::wstring ControlText(Paneloom::UIPaintManager& manager, UINT id) {
  Paneloom::UIControl* control = manager.FindControl(id);
  return control != nullptr ? control->GetText() : std::wstring();
}

inline void ShowControl(Paneloom::UIPaintManager& manager, UINT id, bool visible) {
  Paneloom::UIControl* control = manager.FindControl(id);
  if (control != nullptr) control->SetVisible(visible);
}

inline void EnableControl(Paneloom::UIPaintManager& manager, UINT id, bool enabled) {
  Paneloom::UIControl* control = manager.FindControl(id);
  if (control != nullptr) control->SetEnabled(enabled);
}

}  // namespace dialog_util
}  // namespace ZnLib

#endif  // SRC_TEACHER_QV_DIALOG_UTIL_H_
