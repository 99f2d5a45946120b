#ifndef SRC_TEACHER_QV_TEACHER_WND_H_
#define SRC_TEACHER_QV_TEACHER_WND_H_

#include <windows.h>

#include <cstdint>
#include <set>
#include <string>

#include "platform/paneloom/ui_dialog_builder_callback.h"
#include "platform/paneloom/ui_notify.h"
#include "platform/paneloom/ui_window_impl_base.h"
#include "src/teacher/qv_exam_preparation.h"
#include "src/webapi/qv_school_info.h"

namespace ZnLib {

class UIWebkit;
struct QVTeacherLoginRsp;
struct QVUpdateCheckRsp;

// Creates the program's own controls of the main window's skin: the browser
// control for the tag "Webkit".
class QVDialogBuilderCallbackEx : public Paneloom::IDialogBuilderCallback {
 public:
  Paneloom::UIControl* CreateControl(const wchar_t* class_name) override;
};

// The teacher client's one top-level window: the login page (4) or the
// browser page (5) with the school's web application, the tray icon, the
// menus, the timers and the log hot key. Creating it opens the databases and
// starts the web API's workers; destroying it releases every manager in a
// fixed order. Worker threads reach it only by posting QVWindowMessage ids;
// it frees every payload it receives.
//
// The object deletes itself after its window is gone (OnFinalMessage).
class QVTeacherWnd : public Paneloom::UIWindowImplBase, public Paneloom::INotify {
 public:
  static constexpr int kLoginPage = 4;
  static constexpr int kBrowserPage = 5;
  // WM_CLOSE codes that quit whatever [SETTING] ExitType says.
  static constexpr WPARAM kQuitCode = 2080;
  static constexpr WPARAM kQuitCodeProgram = 2081;

  // Creates the window (hidden); creation runs OnCreate and InitWindow.
  QVTeacherWnd();
  ~QVTeacherWnd() override;

  // The process's main window, or null (set by the program entry).
  static QVTeacherWnd* MainWindow();
  static void SetMainWindow(QVTeacherWnd* window);

  void SwitchPage(int page);
  int GetPage() const { return page_; }
  void UpdateVersionLabels();
  void SubmitLogin();
  void OnLoginResult(const QVTeacherLoginRsp& reply);
  void RunUpdater(const QVUpdateCheckRsp& reply);
  void SendLogs();

  UIWebkit* GetWebkit();
  const QVSchoolInfo& GetSchoolInfo() const { return school_; }
  const std::wstring& GetUserAgent() const { return user_agent_; }
  const std::wstring& GetLoggedInAccount() const { return logged_in_account_; }
  bool IsLoggedOut() const { return logged_out_; }
  const QVExamPreparation& GetExamPreparation() const { return exam_; }
  bool IsLogSending() const { return log_sending_; }
  void SetLogSending(bool sending) { log_sending_ = sending; }

  // Exam clock text for the time since `start` (seconds since 1970).
  static std::wstring FormatElapsedTime(int64_t start);
  static std::wstring FormatElapsedSeconds(int64_t seconds);
  // Whether a version with new-feature slides lies after `shown_version`
  // and not after `client_version`.
  static bool IsNewVersionFirstRun(const std::wstring& shown_version,
                                   const std::wstring& client_version);

  // The databases at these files instead of the installation's, for window
  // tests; set before the window is created.
  static void SetDatabasePathsForTesting(const std::wstring& user_db, const std::wstring& sys_db);

  void Notify(Paneloom::UINotifyMsg& msg) override;

 protected:
  const wchar_t* GetWindowClassName() const override;
  LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override;
  void OnFinalMessage(HWND hwnd) override;
  LRESULT OnDestroy(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled) override;
  LRESULT OnCreate(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled) override;
  LRESULT OnCommand(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled) override;
  LRESULT OnNcActivate(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled) override;
  LRESULT OnNcCalcSize(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled) override;
  LRESULT OnNcPaint(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled) override;
  LRESULT OnSysCommand(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled) override;
  LRESULT OnSize(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled) override;
  LRESULT OnClose(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled) override;
  LRESULT OnTimer(UINT uMsg, WPARAM wParam, LPARAM lParam, bool& handled) override;

 private:
  void InitWindow();
  void OnClick(UINT id);
  void OnTrayIcon(LPARAM mouse_message);
  void ShowMainWindow();
  void OpenWebLogin();
  void ShowMessage(const std::wstring& text, int mode, int* result = nullptr);
  void CheckOtherTeacher();
  void TickExamClock();
  void HandleScanTool(const std::wstring& members);
  // True when the message was one of the window's own (and is handled).
  bool HandleWindowMessage(UINT uMsg, WPARAM wParam, LPARAM lParam);
  void OnPaperReply(WPARAM error, LPARAM tasks);
  // Back to idle: no paper loading, its queued files dropped, no start
  // pending.
  void StopExamPreparation();
  // The ended exam's results, files and rows, once none of its results waits
  // to be forwarded and no recording is still going to the file store or
  // waiting, uploaded, for the result that follows it; until then it looks
  // again every second. A new exam's start calls the clean-up off, so its
  // files are not taken, and stops it waiting for results that never came.
  void ClearForwardedExamData();

  std::wstring user_agent_;
  std::wstring entered_account_;
  std::wstring entered_password_;
  std::wstring logged_in_account_;
  int64_t exam_start_time_ = 0;
  bool logged_out_ = false;
  QVSchoolInfo school_;
  int paper_id_ = 0;
  std::wstring exam_text_;
  QVExamPreparation exam_;
  bool log_sending_ = false;
  int page_ = 0;
  bool hotkey_registered_ = false;
  // The page's requests being handled now (their box may be open).
  std::set<UINT> page_requests_under_way_;
  QVDialogBuilderCallbackEx builder_callback_;
};

}  // namespace ZnLib

#endif  // SRC_TEACHER_QV_TEACHER_WND_H_
