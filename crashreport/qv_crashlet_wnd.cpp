/*
 * Runs the crash report dialog from the user's choice to its effect. Notify turns a click on OK
 * into the two flags restart_ and send_, and OnClose acts on them, so the flags must be set before
 * Close is called. Closing in another way leaves both false, which means no restart and a
 * discarded dump. The last window message deletes the object.
 */
#include "crashreport/qv_crashlet_wnd.h"

#include <utility>

#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_log.h"
#include "crashreport/qv_crash_report_sender.h"
#include "crashreport/qv_crashlet_addresses.h"
#include "crashreport/qv_teacher_restart.h"
#include "platform/paneloom/ui_control.h"
#include "platform/paneloom/ui_dialog_builder.h"
#include "platform/paneloom/ui_option.h"
#include "src/client/qv_path_utils.h"
#include "src/client/qv_platform_file.h"

namespace ZnLib {

QVCrashletWnd::QVCrashletWnd(const CrashReportParams& params)
    : params_(params), alive_(std::make_shared<bool>(true)) {}

// Holders of the token share this flag, so they can still read it after the object is gone.
QVCrashletWnd::~QVCrashletWnd() { *alive_ = false; }

void QVCrashletWnd::SetCloseActionsForTesting(std::function<void()> restart,
                                              std::function<void()> send) {
  testing_actions_ = true;
  restart_for_testing_ = std::move(restart);
  send_for_testing_ = std::move(send);
}

// The object must come from new if its window is created, and no member may be touched after this
// call.
void QVCrashletWnd::OnFinalMessage(HWND) { delete this; }

LRESULT QVCrashletWnd::OnCreate(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled) {
  SetIcon(100);
  // The skin draws its own title bar.
  SetWindowLongPtrW(hwnd_, GWL_STYLE, GetWindowLongPtrW(hwnd_, GWL_STYLE) & ~WS_CAPTION);
  paint_manager_.Init(hwnd_);
  Paneloom::UIDialogBuilder builder;
  paint_manager_.AttachDialog(
      builder.Create(L"QVCrashletWnd", 101, L"XML", nullptr, &paint_manager_));
  paint_manager_.AddNotifier(this);
  // The size is read only once the dialog is attached, and the window is centred after it has its
  // final size.
  const SIZE size = paint_manager_.GetMaxInfo();
  SetWindowPos(hwnd_, nullptr, 0, 0, size.cx, size.cy, SWP_NOZORDER | SWP_NOMOVE);
  CenterWindow();
  return UIWindowImplBase::OnCreate(uMsg, wParam, lParam, handled);
}

void QVCrashletWnd::Notify(Paneloom::UINotifyMsg& msg) {
  if (msg.type != Paneloom::kNotifyClick || msg.sender == nullptr) return;
  switch (msg.sender->GetId()) {
    case kCloseButton:
    case kCancelButton:
      Close();
      break;
    case kOkButton: {
      // Without this control in the skin restart_ keeps its initial false.
      auto* option = dynamic_cast<Paneloom::UIOption*>(paint_manager_.FindControl(kRestartOption));
      if (option != nullptr) restart_ = option->IsSelected();
      // The report carries the teacher's log (students' requests included):
      // it goes only when the teacher confirms with the send option chosen.
      auto* send = dynamic_cast<Paneloom::UIOption*>(paint_manager_.FindControl(kSendOption));
      // A skin without the send option counts as a refusal, so nothing is sent without a visible
      // choice.
      send_ = send != nullptr && send->IsSelected();
      Close();
      break;
    }
    default:
      break;
  }
}

LRESULT QVCrashletWnd::OnClose(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled) {
  ShowWindow(false);
  // The restart comes before the report, so the teacher does not wait for the sending to get the
  // client back. With OK pressed, restart cleared and send selected, this step is skipped and
  // SendCrashlet runs.
  if (restart_) {
    if (!testing_actions_) {
      RestartTeacherClient();
    } else if (restart_for_testing_) {
      restart_for_testing_();
    }
  }
  if (!send_) {
    DiscardReport();
  } else if (!testing_actions_) {
    SendCrashlet();
  } else if (send_for_testing_) {
    send_for_testing_();
  }
  return UIWindowImplBase::OnClose(uMsg, wParam, lParam, handled);
}

LRESULT QVCrashletWnd::OnDestroy(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled) {
  PostQuitMessage(0);
  return UIWindowImplBase::OnDestroy(uMsg, wParam, lParam, handled);
}

void QVCrashletWnd::DiscardReport() {
  // Nothing else would ever send it: the dump holds the teacher client's
  // memory, so a report the teacher declined leaves none behind.
  if (params_.dump_path.empty()) return;
  // The path came in through the command line, so it is checked before anything is deleted.
  if (!QVCrashReportSender::IsOurDump(params_.dump_path)) {
    ZN_LOGF_DEBUG(L"Crashlet: the report was declined; %s is no dump of ours, it stays", params_.dump_path.c_str());
  } else if (ZNFilePathUtils::RemoveFile(params_.dump_path)) {
    ZN_LOGF_DEBUG(L"Crashlet: the report was declined, its dump removed: %s", params_.dump_path.c_str());
  }
}

void QVCrashletWnd::SendCrashlet() {
  // The edition is read at sending time and selects both hosts and the record path; a platform
  // file that cannot be opened selects the normal edition.
  const bool inner = IsInnerPlatform(QVPathUtils::GetPlatformFilePath());
  const QVCrashletAddresses addresses =
      QVCrashletAddresses::FromSettings(inner, QVCrashletAddresses::SettingsPath());
  QVCrashReportSender::Send(params_, addresses);
}

}  // namespace ZnLib
