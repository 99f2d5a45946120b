/*
 * Downloads one installer in a small dialog and passes the finished task to the window that opened
 * it. The install button queues a task that names this window as its receiver; progress messages
 * then move the bar, and a done or failed message is posted on before the dialog closes. state_ is
 * 0 when idle and 1 while downloading, and decides which panel shows and what the cancel button
 * does. task_id_ ties a cancel to the download queued here.
 */
#include "src/teacher/qv_online_install_wnd.h"

#include <memory>

#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_md5_utils.h"
#include "common/foundation/zn_string_convert.h"
#include "common/foundation/zn_string_utils.h"
#include "platform/paneloom/ui_progress.h"
#include "platform/paneloom/ui_resource.h"
#include "src/client/qv_path_utils.h"
#include "src/teacher/qv_dialog_util.h"
#include "src/webapi/download_task.h"
#include "src/webapi/qv_download_manager.h"
#include "src/webapi/qv_window_message.h"

namespace ZnLib {
namespace {

constexpr UINT kCloseId = 5500;
constexpr UINT kIdlePanelId = 5501;
constexpr UINT kProgressPanelId = 5502;
constexpr UINT kProgressId = 5504;
constexpr UINT kInstallId = 5505;
constexpr UINT kCancelId = 5506;
constexpr UINT kPercentId = 5507;

// The path part of an address: no scheme and host, no query or fragment.
std::wstring AddressPath(const std::wstring& address) {
  size_t start = 0;
  const size_t scheme = address.find(L"://");
  if (scheme != std::wstring::npos) {
    start = address.find(L'/', scheme + 3);
    // An address that ends with its host has no path. Going on with start at npos would make
    // substr throw.
    if (start == std::wstring::npos) return {};
  }
  // With scheme http, host h, path /x/Setup.msi and query file=a.exe, start is 8 and end is 20.
  // The result is /x/Setup.msi, so the query can't supply the extension.
  const size_t end = address.find_first_of(L"?#", start);
  return address.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
}

}  // namespace

QVOnlineInstallWnd::QVOnlineInstallWnd(HWND parent, const std::wstring& address)
    : notify_window_(parent), address_(address) {
  Create(parent, Paneloom::LoadStr(1600).c_str(),
         WS_POPUP | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_CAPTION, WS_EX_DLGMODALFRAME);
}

QVOnlineInstallWnd::~QVOnlineInstallWnd() = default;

std::wstring QVOnlineInstallWnd::SavePathFor(const std::wstring& download_dir,
                                             const std::wstring& address) {
  // The digest covers the whole address, query included, so two addresses that differ only in the
  // query get separate files.
  const std::wstring digest = ZNMD5Utils::CalcuteMD5String(
      ZNStringConvert::UnicodeStringToMultiByte(address, CP_ACP));
  std::wstring extension = ZNFilePathUtils::Extension(AddressPath(address));
  // Only a plain extension may end the name: nothing that leaves the folder.
  if (extension.find_first_of(L"\\/:") != std::wstring::npos) extension.clear();
  std::wstring path;
  // No separator is added here, so download_dir has to end with one.
  ZNStringUtils::Format(path, L"%s%s%s", download_dir.c_str(), digest.c_str(), extension.c_str());
  return path;
}

LRESULT QVOnlineInstallWnd::OnCreate(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled) {
  dialog_util::BuildSkinnedWindow(this, hwnd_, paint_manager_, L"QVOnlineInstallWnd");
  SetState(0);
  dialog_util::FitAndCentre(hwnd_, paint_manager_, this);
  return UIWindowImplBase::OnCreate(uMsg, wParam, lParam, handled);
}

// Returning 0 leaves the proposed rectangle as the client area, so the WS_CAPTION style takes no
// room for a title bar.
LRESULT QVOnlineInstallWnd::OnNcCalcSize(UINT, WPARAM, LPARAM, bool& handled) {
  handled = true;
  return 0;
}

LRESULT QVOnlineInstallWnd::OnNcPaint(UINT, WPARAM, LPARAM, bool& handled) {
  handled = true;
  return 0;
}

void QVOnlineInstallWnd::SetState(int state) {
  state_ = state;
  dialog_util::ShowControl(paint_manager_, kIdlePanelId, state == 0);
  dialog_util::ShowControl(paint_manager_, kProgressPanelId, state == 1);
  // Off while downloading, so a second click can't queue another task and overwrite task_id_.
  dialog_util::EnableControl(paint_manager_, kInstallId, state == 0);
}

void QVOnlineInstallWnd::SetProgress(int percent) {
  auto* bar = dynamic_cast<Paneloom::UIProgress*>(paint_manager_.FindControl(kProgressId));
  if (bar != nullptr) bar->SetValue(percent);
  Paneloom::UIControl* label = paint_manager_.FindControl(kPercentId);
  if (label != nullptr) label->SetText(std::to_wstring(percent) + L"%");
}

void QVOnlineInstallWnd::StartDownload() {
  SetState(1);
  // Progress messages can only raise the bar, so a new run has to start it from 0.
  SetProgress(0);
  DownloadTask task;
  task.kind = kInstallerKind;
  task.url = address_;
  task.save_path = SavePathFor(QVPathUtils::GetDownloadDir(), address_);
  // Taken from the address text, like the stem of the file name, not from the installer's bytes.
  task.md5 = ZNMD5Utils::CalcuteMD5String(
      ZNStringConvert::UnicodeStringToMultiByte(address_, CP_ACP));
  task.size = 0;
  task.max_tries = 3;
  task.progress = true;
  task.window = hwnd_;
  task_id_ = QVDownloadManager::Instance().AddTask(task);
}

void QVOnlineInstallWnd::CancelDownload() {
  if (state_ == 0) {
    Close();
    return;
  }
  // Queued or running, and whichever retry it is on: this download only.
  QVDownloadManager::Instance().CancelRunningTask(task_id_);
  task_id_ = 0;
  SetProgress(0);
  SetState(0);
}

void QVOnlineInstallWnd::Notify(Paneloom::UINotifyMsg& msg) {
  if (msg.type != L"click" || msg.sender == nullptr) return;
  switch (msg.sender->GetId()) {
    case kCloseId:
      Close();
      break;
    case kInstallId:
      StartDownload();
      break;
    case kCancelId:
      CancelDownload();
      break;
  }
}

LRESULT QVOnlineInstallWnd::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
  switch (uMsg) {
    case WM_QV_DOWNLOAD_DONE:
    case WM_QV_DOWNLOAD_FAILED: {
      // The task goes on to the main window, which frees it.
      const UINT next = uMsg == WM_QV_DOWNLOAD_DONE ? WM_QV_OPEN_FILE : WM_QV_INSTALL_FAILED;
      std::unique_ptr<DownloadTask> task(reinterpret_cast<DownloadTask*>(wParam));
      // Ownership moves only once the post succeeds. If it fails, the task stays with the
      // unique_ptr and is freed here.
      if (task && ::PostMessageW(notify_window_, next, wParam, 0)) task.release();
      Close();
      break;
    }
    case WM_QV_DOWNLOAD_PROGRESS: {
      auto* bar = dynamic_cast<Paneloom::UIProgress*>(paint_manager_.FindControl(kProgressId));
      const int percent = static_cast<int>(wParam);
      // After 50, a report of 30 is dropped, so the display doesn't run backwards during a
      // download.
      if (bar != nullptr && bar->GetValue() < percent) SetProgress(percent);
      break;
    }
    default:
      break;
  }
  return UIWindowImplBase::HandleMessage(uMsg, wParam, lParam);
}

}  // namespace ZnLib
