#ifndef SRC_TEACHER_QV_TEACHER_DIALOGS_H_
#define SRC_TEACHER_QV_TEACHER_DIALOGS_H_

#include <functional>
#include <string>

#include "src/webapi/qv_client_service_rsp.h"
#include "src/webapi/upload_task.h"

namespace ZnLib {

class QVTeacherWnd;

// Where the main window hands over to its dialogs and to the update and log
// tools: the program registers them once at start-up, before the main window
// exists. An entry left empty makes its menu command or message do nothing
// but log that it is missing, so the window runs before every dialog does.
//
// Every hook runs on the UI thread with the main window.
struct QVTeacherDialogHooks {
  // Menu 5000, 5003, 5007: show the one settings, about or introduction
  // window, creating it when none is alive.
  std::function<void(QVTeacherWnd&)> show_settings;
  std::function<void(QVTeacherWnd&)> show_about;
  std::function<void(QVTeacherWnd&)> show_introduction;
  // Closing the program: close the modeless children (settings saves).
  std::function<void(QVTeacherWnd&)> close_children;
  // Button 1006, modal; returns the re-login password, empty when none.
  std::function<std::wstring(QVTeacherWnd&)> show_password_reset;
  // The scanning tool is not installed: offer its installer (modal).
  std::function<void(QVTeacherWnd&, const std::wstring& scan_url)> show_online_install;
  // Accepted update offer: start the updater and end the program.
  std::function<void(QVTeacherWnd&, const QVUpdateCheckRsp&)> run_updater;
  // The log hot key, and the web API's answer to the uploaded log package.
  std::function<void(QVTeacherWnd&)> send_logs;
  std::function<void(QVTeacherWnd&, const QVLogUploadRsp&)> on_log_report_result;
  // The log package's upload or its report failed: the hot key is free again.
  std::function<void(QVTeacherWnd&, const UploadTask&)> on_log_upload_failed;
  std::function<void(QVTeacherWnd&)> on_log_report_failed;
};

void SetTeacherDialogHooks(QVTeacherDialogHooks hooks);
const QVTeacherDialogHooks& GetTeacherDialogHooks();

}  // namespace ZnLib

#endif  // SRC_TEACHER_QV_TEACHER_DIALOGS_H_
