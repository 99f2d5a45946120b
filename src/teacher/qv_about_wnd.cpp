/*
 * Builds the about dialog and ties the object's life to its window. The constructor creates the
 * window, and OnCreate then builds the skin, fills in the version and fits the size. Clicks arrive
 * in Notify; closing leads to OnFinalMessage, which deletes the object, so it must come from new.
 */
#include "src/teacher/qv_about_wnd.h"

#include <shellapi.h>

#include "common/foundation/zn_log.h"
#include "common/foundation/zn_string_utils.h"
#include "platform/paneloom/ui_dialog_builder.h"
#include "platform/paneloom/ui_resource.h"
#include "src/client/qv_path_utils.h"
#include "src/teacher/qv_dialog_util.h"

namespace ZnLib {

QVAboutWnd::QVAboutWnd() {
  opener_ = [](const std::wstring& address) {
    ShellExecuteW(nullptr, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  };
  Create(nullptr, Paneloom::LoadStr(1100).c_str(),
         WS_POPUP | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_CAPTION, WS_EX_DLGMODALFRAME);
}

QVAboutWnd::~QVAboutWnd() = default;

void QVAboutWnd::OnFinalMessage(HWND) {
  // The callback is a member, so it has to run before the delete.
  if (closed_) closed_();
  delete this;
}

LRESULT QVAboutWnd::OnCreate(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled) {
  dialog_util::BuildSkinnedWindow(this, hwnd_, paint_manager_, L"QVAboutWnd");
  SetVersionText();
  dialog_util::FitAndCentre(hwnd_, paint_manager_, this);
  return UIWindowImplBase::OnCreate(uMsg, wParam, lParam, handled);
}

LRESULT QVAboutWnd::OnNcCalcSize(UINT, WPARAM, LPARAM, bool& handled) {
  // Handled with result 0, the whole window becomes client area and WS_CAPTION takes no room for a
  // system title bar.
  handled = true;
  return 0;
}

LRESULT QVAboutWnd::OnNcPaint(UINT, WPARAM, LPARAM, bool& handled) {
  handled = true;
  return 0;
}

void QVAboutWnd::SetVersionText() {
  Paneloom::UIControl* label = paint_manager_.FindControl(kVersionId);
  if (label == nullptr) return;
  std::wstring text;
  ZNStringUtils::Format(text, Paneloom::LoadStr(1101).c_str(),
                        QVPathUtils::GetClientVersion().c_str());
  label->SetText(text);
}

void QVAboutWnd::Notify(Paneloom::UINotifyMsg& msg) {
  if (msg.type != L"click" || msg.sender == nullptr) return;
  switch (msg.sender->GetId()) {
    case kLinkId:
      // The address is the control's own text, so changing what the link shows changes what it
      // opens.
      opener_(msg.sender->GetText());
      break;
    case kCloseId:
      Close();
      break;
  }
}

}  // namespace ZnLib
