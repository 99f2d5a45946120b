#ifndef UPDATER_QV_UPDATE_WND_H_
#define UPDATER_QV_UPDATE_WND_H_

#include <windows.h>

#include <string>
#include <vector>

#include "platform/paneloom/ui_notify.h"
#include "platform/paneloom/ui_window_impl_base.h"
#include "updater/qv_update_installer.h"
#include "updater/qv_update_settings.h"
#include "updater/update_file_info.h"

namespace ZnLib {
namespace updater {

// The updater's one window: a progress bar over the whole run, driven by the
// messages of the request thread and the download thread.
//   created        -> update list requested
//   list ready     -> changed files queued for download (progress 0-99)
//   all staged     -> progress 100, statistics sent
//   statistics back (or failed) -> programs ended, files installed and the
//                     version recorded as one (InstallUpdate), teacher
//                     client started, window closed
// A failed update list or download shows "软件升级失败！" over the owner and
// closes without installing; staged files stay for the next run. Alt+F4
// closes at any phase and installs nothing. Nothing on the surface closes it.
//
// Heap only: the object deletes itself once its window is gone. Its
// destructor stops the request thread, then the download thread.
class QVUpdateWnd : public Paneloom::UIWindowImplBase, public Paneloom::INotify {
 public:
  static constexpr UINT kProgressId = 1002;
  static constexpr UINT kCloseControlId = 1001;

  // Creates the window (hidden; ShowModal shows it). With `start` false
  // nothing is requested on creation: tests feed the messages themselves.
  QVUpdateWnd(const QVUpdateSettings& settings, const QVUpdatePaths& paths, bool start = true);
  ~QVUpdateWnd() override;

  void Notify(Paneloom::UINotifyMsg& msg) override;

  // Compares the listed files with the installed ones and queues the ones
  // that differ; then starts the download thread.
  void OnUpdateListReady(const std::vector<UpdateFileInfo>& files);
  void OnDownloadFinished();
  void ApplyUpdate();
  bool KillGuardianProcess();

  const std::vector<UpdateFileInfo>& GetFiles() const { return files_; }

 protected:
  const wchar_t* GetWindowClassName() const override;
  LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override;
  void OnFinalMessage(HWND hwnd) override;
  LRESULT OnCreate(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled) override;
  LRESULT OnDestroy(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled) override;
  LRESULT OnNcCalcSize(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled) override;
  LRESULT OnNcPaint(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled) override;
  LRESULT OnSysCommand(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled) override;

 private:
  void ShowFailureAndClose();
  void SetProgress(int percent, bool forward_only);

  QVUpdateSettings settings_;
  QVUpdatePaths paths_;
  bool start_;
  std::vector<UpdateFileInfo> files_;
};

}  // namespace updater
}  // namespace ZnLib

#endif  // UPDATER_QV_UPDATE_WND_H_
