/*
 * Connects the main window's dialog hooks to the actual windows and tools. RegisterTeacherPages
 * fills one hook table and installs it in a single call. The settings, about and introduction
 * windows live on between calls through the pointers below, the password and install windows exist
 * for one modal call, and the log hooks share one sender.
 */
#include "src/teacher/qv_teacher_pages.h"

#include <memory>

#include "src/teacher/qv_about_wnd.h"
#include "src/teacher/qv_introduce_wnd.h"
#include "src/teacher/qv_log_sender.h"
#include "src/teacher/qv_online_install_wnd.h"
#include "src/teacher/qv_password_wnd.h"
#include "src/teacher/qv_setting_wnd.h"
#include "src/teacher/qv_teacher_dialogs.h"
#include "src/teacher/qv_teacher_wnd.h"
#include "src/teacher/qv_updater_launcher.h"

namespace ZnLib {
namespace {

// The one modeless window of each kind (UI thread only); each clears its
// pointer when its window is gone.
QVSettingWnd* g_settings = nullptr;
QVAboutWnd* g_about = nullptr;
QVIntroduceWnd* g_introduction = nullptr;
std::unique_ptr<QVLogSender> g_log_sender;

void BringForward(HWND window) {
  ShowWindow(window, SW_SHOWNORMAL);
  SetForegroundWindow(window);
}

// The sender is created on first use with the main window's handle and kept, so a later call with
// another window would still get the first one.
QVLogSender& LogSender(QVTeacherWnd& main) {
  if (!g_log_sender) g_log_sender = std::make_unique<QVLogSender>(main.GetHWND());
  return *g_log_sender;
}

}  // namespace

void RegisterTeacherPages() {
  QVTeacherDialogHooks hooks;
  hooks.show_settings = [](QVTeacherWnd&) {
    if (g_settings == nullptr) {
      g_settings = new QVSettingWnd();
      // The window deletes itself, so without this callback the next call would use a dangling
      // pointer instead of creating a new window.
      g_settings->SetClosedCallback([] { g_settings = nullptr; });
    }
    BringForward(g_settings->GetHWND());
  };
  hooks.show_about = [](QVTeacherWnd&) {
    if (g_about == nullptr) {
      g_about = new QVAboutWnd();
      g_about->SetClosedCallback([] { g_about = nullptr; });
    }
    BringForward(g_about->GetHWND());
  };
  hooks.show_introduction = [](QVTeacherWnd&) {
    if (g_introduction == nullptr) {
      g_introduction = new QVIntroduceWnd();
      g_introduction->SetClosedCallback([] { g_introduction = nullptr; });
    }
    BringForward(g_introduction->GetHWND());
  };
  // Settings goes through Close because destroying it directly would skip applying and saving; the
  // other two are simply destroyed.
  hooks.close_children = [](QVTeacherWnd&) {
    if (g_settings != nullptr) g_settings->Close();  // applies and saves
    if (g_about != nullptr) DestroyWindow(g_about->GetHWND());
    if (g_introduction != nullptr) DestroyWindow(g_introduction->GetHWND());
  };
  hooks.show_password_reset = [](QVTeacherWnd& main) {
    // Owned here so that the object is still alive after ShowModal, when the password is read from
    // it.
    auto window = std::make_unique<QVPasswordWnd>(main.GetHWND());
    window->ShowModal();
    return window->GetReloginPassword();
  };
  hooks.show_online_install = [](QVTeacherWnd& main, const std::wstring& url) {
    // Not to be touched after ShowModal, unlike the password window above.
    auto* window = new QVOnlineInstallWnd(main.GetHWND(), url);  // deletes itself
    window->ShowModal();
  };
  hooks.run_updater = [](QVTeacherWnd& main, const QVUpdateCheckRsp& reply) {
    QVUpdaterLauncher::RunUpdater(reply, main.GetHWND());
  };
  hooks.send_logs = [](QVTeacherWnd& main) { LogSender(main).OnHotKey(); };
  hooks.on_log_report_result = [](QVTeacherWnd& main, const QVLogUploadRsp& reply) {
    LogSender(main).OnReportResult(reply.code);
  };
  hooks.on_log_upload_failed = [](QVTeacherWnd& main, const UploadTask& task) {
    LogSender(main).OnUploadFailed(task);
  };
  hooks.on_log_report_failed = [](QVTeacherWnd& main) { LogSender(main).OnReportFailed(); };
  SetTeacherDialogHooks(std::move(hooks));
}

}  // namespace ZnLib
