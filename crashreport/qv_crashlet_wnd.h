#ifndef CRASHREPORT_QV_CRASHLET_WND_H_
#define CRASHREPORT_QV_CRASHLET_WND_H_

#include <windows.h>

#include <functional>
#include <memory>

#include "crashreport/crash_report_params.h"
#include "platform/paneloom/ui_notify.h"
#include "platform/paneloom/ui_window_impl_base.h"

namespace ZnLib {

// The crash report window: tells the user the teacher client closed, offers
// to restart it and to send the report, and on every way of closing (close
// button, Cancel, OK, the system's close) hides itself, restarts the teacher
// client when OK was pressed with the restart option selected, and then goes
// away, posting the quit message for the program's loop. The report is sent
// only when OK was pressed with the send option selected; every other way
// of closing declines it, and the dump is removed unsent.
//
// The object lives on the heap and deletes itself after its window's last
// message. The report runs on the UI thread while the window is hidden.
class QVCrashletWnd : public Paneloom::UIWindowImplBase, public Paneloom::INotify {
 public:
  // Control ids of the skin.
  static constexpr UINT kCloseButton = 1000;
  static constexpr UINT kOkButton = 1001;
  static constexpr UINT kCancelButton = 1002;
  static constexpr UINT kSendOption = 1003;
  static constexpr UINT kRestartOption = 1004;

  explicit QVCrashletWnd(const CrashReportParams& params);
  ~QVCrashletWnd() override;

  void Notify(Paneloom::UINotifyMsg& msg) override;

  // The report (see QVCrashReportSender), to the edition's addresses.
  void SendCrashlet();
  // A declined report: the dump is removed when it is one the guardian
  // wrote (its naming, straight in the temporary folder, no link); any
  // other path given stays, and so does the log file.
  void DiscardReport();

  // Replaces what closing does (restarting the teacher client, sending the
  // report), so a test can watch the window without starting programs or
  // reaching the web API. Either may be empty: that step then does nothing.
  // A declined report still removes the dump.
  void SetCloseActionsForTesting(std::function<void()> restart, std::function<void()> send);
  // Stays true until the object is deleted.
  std::shared_ptr<const bool> AliveToken() const { return alive_; }

 protected:
  const wchar_t* GetWindowClassName() const override { return L"QVCrashletWnd"; }
  void OnFinalMessage(HWND hwnd) override;
  LRESULT OnCreate(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled) override;
  LRESULT OnClose(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled) override;
  LRESULT OnDestroy(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled) override;

 private:
  CrashReportParams params_;
  bool restart_ = false;
  bool send_ = false;
  bool testing_actions_ = false;
  std::function<void()> restart_for_testing_;
  std::function<void()> send_for_testing_;
  std::shared_ptr<bool> alive_;
};

}  // namespace ZnLib

#endif  // CRASHREPORT_QV_CRASHLET_WND_H_
