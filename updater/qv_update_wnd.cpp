/*
 * Runs the update as a chain of window messages: creation asks for the update list, the list fills
 * the download queue, the finished queue sends the statistics, and the answer to those starts the
 * installation. Worker threads only post messages; the files are compared and installed on the
 * window's own thread. files_ carries the outcome of the comparison to InstallUpdate, so the
 * handlers depend on that order. A failed list or download leaves the chain before any program is
 * ended.
 */
#include "updater/qv_update_wnd.h"

#include <memory>

#include "common/foundation/zn_log.h"
#include "platform/paneloom/ui_dialog_builder.h"
#include "platform/paneloom/ui_progress.h"
#include "platform/paneloom/ui_resource.h"
#include "src/client/qv_messagebox.h"
#include "updater/qv_http_request_manager.h"
#include "updater/qv_update_download_queue.h"
#include "updater/qv_update_installer.h"
#include "updater/qv_update_message.h"

namespace ZnLib {
namespace updater {
namespace {

constexpr UINT kSkinId = 101;
constexpr UINT kIconId = 100;
constexpr UINT kTitleStringId = 1000;

}  // namespace

// Windows sends WM_CREATE while Create is still running, so OnCreate already needs the members set
// in the initializer list. A failed creation is only logged; a null window handle tells the
// caller.
QVUpdateWnd::QVUpdateWnd(const QVUpdateSettings& settings, const QVUpdatePaths& paths, bool start)
    : settings_(settings), paths_(paths), start_(start) {
  const std::wstring title = Paneloom::LoadStr(kTitleStringId);
  if (Create(settings_.owner, title.c_str(),
             WS_POPUP | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_SYSMENU,
             WS_EX_APPWINDOW | WS_EX_DLGMODALFRAME) == nullptr) {
    ZN_LOGF_ERROR(L"QVUpdateWnd: window creation failed (%lu)", GetLastError());
  }
}

QVUpdateWnd::~QVUpdateWnd() {
  GetHttpRequestManager().Stop();
  GetUpdateDownloadQueue().Stop();
}

const wchar_t* QVUpdateWnd::GetWindowClassName() const { return L"QVUpdateWnd"; }

// The last call on the object: nothing may use it afterwards.
void QVUpdateWnd::OnFinalMessage(HWND) { delete this; }

LRESULT QVUpdateWnd::OnDestroy(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled) {
  // Ends the message loop. `handled` is set to false so that the base class still does its own
  // part of the destruction.
  PostQuitMessage(0);
  handled = false;
  return 0;
}

// Leaving the proposed rectangle as it is makes the whole window client area, so Windows keeps no
// room for a frame.
LRESULT QVUpdateWnd::OnNcCalcSize(UINT, WPARAM, LPARAM, bool&) { return 0; }

LRESULT QVUpdateWnd::OnNcPaint(UINT, WPARAM, LPARAM, bool&) { return 0; }

LRESULT QVUpdateWnd::OnSysCommand(UINT, WPARAM wParam, LPARAM, bool& handled) {
  // Windows uses the low four bits of wParam itself, so they are masked off: 0xF063 still compares
  // equal to SC_CLOSE, 0xF060.
  if ((wParam & 0xFFF0) == SC_CLOSE) {
    Close(0);
    return 0;
  }
  handled = false;
  return 0;
}

void QVUpdateWnd::Notify(Paneloom::UINotifyMsg& msg) {
  if (msg.type == Paneloom::kNotifyClick && msg.sender != nullptr &&
      msg.sender->GetId() == kCloseControlId) {
    Close(0);
  }
}

LRESULT QVUpdateWnd::OnCreate(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled) {
  SetIcon(kIconId);
  SetWindowLongW(hwnd_, GWL_STYLE, GetWindowLongW(hwnd_, GWL_STYLE) & ~WS_CAPTION);

  paint_manager_.Init(hwnd_);
  Paneloom::UIDialogBuilder builder;
  Paneloom::UIControl* root =
      builder.Create(L"QVUpdateWnd", kSkinId, L"XML", nullptr, &paint_manager_);
  // A missing layout does not stop the update: the window merely has no bar, and SetProgress
  // returns when it finds none.
  if (root == nullptr) {
    ZN_LOG_ERROR(L"QVUpdateWnd: layout \"QVUpdateWnd\" missing from XML resource " << kSkinId);
  } else {
    paint_manager_.AttachDialog(root);
  }
  paint_manager_.AddNotifier(this);
  SetProgress(0, false);

  // Sized from the layout, and before centring, because the centre depends on the size.
  const SIZE size = paint_manager_.GetMaxInfo();
  SetWindowPos(hwnd_, nullptr, 0, 0, size.cx, size.cy, SWP_NOZORDER | SWP_NOMOVE);
  CenterWindow();

  if (start_) {
    GetHttpRequestManager().Start();
    // The answer comes back to hwnd_ as WM_QV_UPDATE_LIST_READY or WM_QV_UPDATE_REQUEST_FAILED.
    GetHttpRequestManager().SendXmlDownloadReq(settings_.url, settings_.version, hwnd_);
  }
  return UIWindowImplBase::OnCreate(uMsg, wParam, lParam, handled);
}

// With `forward_only` a bar at 40 ignores 30 and 40 but takes 55. Without it the value is set as
// given, which the start (0) and the end (100) use.
void QVUpdateWnd::SetProgress(int percent, bool forward_only) {
  auto* bar = dynamic_cast<Paneloom::UIProgress*>(paint_manager_.FindControl(kProgressId));
  if (bar == nullptr) return;
  if (forward_only && bar->GetValue() >= percent) return;
  bar->SetValue(percent);
}

LRESULT QVUpdateWnd::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
  switch (uMsg) {
    case WM_QV_UPDATE_REQUEST_FAILED:
      if (wParam == static_cast<WPARAM>(QVHttpRequestManager::kRequestUpdateList)) {
        ZN_LOGF_ERROR(settings_.use_agent != 0
                          ? L"请求发送失败，错误码：%d，请检查老师端代理是否正常。"
                          : L"请求发送失败，错误码：%d，请检查网络是否正常。",
                      static_cast<int>(lParam));
        ShowFailureAndClose();
      } else if (wParam == static_cast<WPARAM>(QVHttpRequestManager::kRequestStatistics)) {
        ApplyUpdate();
        Close(0);
      }
      break;
    case WM_QV_UPDATE_DOWNLOAD_FAILED:
      ShowFailureAndClose();
      return 0;
    case WM_QV_UPDATE_DOWNLOAD_DONE:
      OnDownloadFinished();
      break;
    case WM_QV_UPDATE_PROGRESS:
      SetProgress(static_cast<int>(wParam), true);
      break;
    case WM_QV_UPDATE_LIST_READY: {
      // Takes ownership at once, so the response is freed on leaving this case. OnUpdateListReady
      // copies the entries it keeps.
      std::unique_ptr<QVXmlDownloadRsp> rsp(reinterpret_cast<QVXmlDownloadRsp*>(wParam));
      if (rsp) OnUpdateListReady(rsp->files);
      break;
    }
    case WM_QV_UPDATE_STATISTICS_DONE:
      ApplyUpdate();
      Close(0);
      break;
    default:
      break;
  }
  return UIWindowImplBase::HandleMessage(uMsg, wParam, lParam);
}

// The box is modal, so Close runs only after the user has dismissed it.
void QVUpdateWnd::ShowFailureAndClose() {
  ::ShowWindow(hwnd_, SW_HIDE);
  QVMessagebox box(settings_.owner, QVMessagebox::kModeOk, 0, L"提示", L"软件升级失败！");
  box.ShowModal();
  Close(0);
}

void QVUpdateWnd::OnUpdateListReady(const std::vector<UpdateFileInfo>& list) {
  QVUpdateDownloadQueue& queue = GetUpdateDownloadQueue();
  // Taken by value because the separators and the two local paths are changed in the copy.
  for (UpdateFileInfo file : list) {
    for (wchar_t& c : file.relative_path) {
      if (c == L'/') c = L'\\';
    }
    // Joined without adding separators, so both folders and a non-empty relative_path must end in
    // one: "bin/" becomes "bin\" and, with "Common.dll", gives "bin\Common.dll" below each folder.
    file.staged_path = paths_.staging_dir + file.relative_path + file.name;
    file.installed_path = paths_.install_root + file.relative_path + file.name;
    // Files that already match are neither downloaded nor installed; a file not yet installed
    // counts as different.
    if (SameDigest(FileMd5(file.installed_path), file.md5)) {
      continue;
    }
    UpdateDownloadTask task;
    task.kind = 1;
    task.url = settings_.DownloadUrl(file.url);
    task.path = file.staged_path;
    task.md5 = file.md5;
    task.size = static_cast<int64_t>(file.size);
    task.max_tries = 3;
    task.tries = 0;
    task.window = hwnd_;
    queue.AddTask(task);
    // Keeps the same files that were queued, in list order: this is what ApplyUpdate hands to
    // InstallUpdate.
    files_.push_back(file);
  }
  // Started even when nothing was queued, because only WM_QV_UPDATE_DOWNLOAD_DONE carries the run
  // on to the statistics and the installation.
  queue.Start(hwnd_);
}

void QVUpdateWnd::OnDownloadFinished() {
  // The version is recorded by the installation, once every file is in: a
  // window closed before then leaves the old version named.
  SetProgress(100, false);
  QVHttpRequestManager& requests = GetHttpRequestManager();
  // With start_ false OnCreate has not started the request thread, so it is started here as well.
  requests.Start();
  requests.SendStatisticsReq(settings_.version, hwnd_);
}

bool QVUpdateWnd::KillGuardianProcess() { return KillProcessByImageName(paths_.guardian_image); }

// Both programs are ended before the installation because Windows does not let the files of a
// running program be replaced. The teacher client is started again whether or not the installation
// succeeded; the guardian is not started here.
void QVUpdateWnd::ApplyUpdate() {
  KillProcessByImageName(paths_.teacher_image);
  KillGuardianProcess();
  ::ShowWindow(hwnd_, SW_HIDE);
  const bool installed = InstallUpdate(paths_, settings_.version, files_);
  ZN_LOGF_INFO(L"update to %s: %s", settings_.version.c_str(),
               installed ? L"installed" : L"not installed, the old version stays");
  StartTeacherClient(paths_.teacher_exe);
}

}  // namespace updater
}  // namespace ZnLib
