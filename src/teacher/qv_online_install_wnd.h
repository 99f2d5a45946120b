#ifndef SRC_TEACHER_QV_ONLINE_INSTALL_WND_H_
#define SRC_TEACHER_QV_ONLINE_INSTALL_WND_H_

#include <windows.h>

#include <cstdint>
#include <string>

#include "platform/paneloom/ui_notify.h"
#include "platform/paneloom/ui_window_impl_base.h"

namespace ZnLib {

// "在线安装": downloads the scanning tool's installer when the page asks for
// a tool that isn't installed. Modal; on success it hands the download to
// the main window (WM_QV_OPEN_FILE), which starts it only when it is an
// installer signed by a trusted signer (QVInstallerCheck); on failure it
// reports WM_QV_INSTALL_FAILED; either way it closes. It deletes
// itself when its window is gone.
class QVOnlineInstallWnd : public Paneloom::UIWindowImplBase, public Paneloom::INotify {
 public:
  static constexpr int kInstallerKind = 3;

  QVOnlineInstallWnd(HWND parent, const std::wstring& address);
  ~QVOnlineInstallWnd() override;

  int GetState() const { return state_; }
  // Download folder + MD5 of the address (ANSI) + the extension of the
  // address's path: the same address always lands in the same file, so a
  // second attempt resumes the first one's part file.
  static std::wstring SavePathFor(const std::wstring& download_dir, const std::wstring& address);

  void Notify(Paneloom::UINotifyMsg& msg) override;

 protected:
  const wchar_t* GetWindowClassName() const override { return L"QVOnlineInstallWnd"; }
  LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override;
  void OnFinalMessage(HWND hwnd) override { delete this; }
  LRESULT OnCreate(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled) override;
  LRESULT OnNcCalcSize(UINT, WPARAM, LPARAM, bool& handled) override;
  LRESULT OnNcPaint(UINT, WPARAM, LPARAM, bool& handled) override;

 private:
  void SetState(int state);
  void StartDownload();
  void CancelDownload();
  void SetProgress(int percent);

  HWND notify_window_;
  std::wstring address_;
  int state_ = 0;
  uint64_t task_id_ = 0;  // the download this window queued
};

}  // namespace ZnLib

#endif  // SRC_TEACHER_QV_ONLINE_INSTALL_WND_H_
