#ifndef SRC_TEACHER_QV_LOG_SENDER_H_
#define SRC_TEACHER_QV_LOG_SENDER_H_

#include <windows.h>

#include <functional>
#include <string>

#include "src/webapi/upload_task.h"

namespace ZnLib {

// Sending the logs on the hot key (Ctrl+Alt+Shift+P): asks, packs the log
// files into one file, queues its upload, reports the stored address to the
// web API and tells the teacher how it ended. The main window owns one and
// feeds it the hot key and the upload and request messages; UI thread only.
class QVLogSender {
 public:
  // Shows a message box: OK only (false) or OK and Cancel (true); true when
  // OK was chosen. Tests put a recorder here.
  using Prompt = std::function<bool(bool ok_cancel, const std::wstring& text)>;

  static constexpr wchar_t kAskText[] = L"是否发送日志？";
  static constexpr wchar_t kSuccessText[] = L"日志发送成功！";
  static constexpr wchar_t kFailureText[] = L"日志发送失败！";

  explicit QVLogSender(HWND main_window);
  QVLogSender(const QVLogSender&) = delete;
  QVLogSender& operator=(const QVLogSender&) = delete;

  void SetPromptForTesting(Prompt prompt) { prompt_ = std::move(prompt); }
  // Where the package goes (default: the temporary folder).
  void SetPackagePath(const std::wstring& path) { package_path_ = path; }
  const std::wstring& GetPackagePath() const { return package_path_; }
  // The log packed (default: the shared log file of all programs).
  void SetLogPath(const std::wstring& path) { log_path_ = path; }

  bool IsSending() const { return sending_; }

  // WM_HOTKEY.
  void OnHotKey();
  // Packs and queues the upload; false (with the failure shown) when the
  // package can't be made.
  bool SendLogs();
  // The task of an upload message (1029 or 1030) of kind 3; the caller frees it.
  void OnUploadDone(const UploadTask& task);
  void OnUploadFailed(const UploadTask& task);
  // 1051 for the report request (type 19).
  void OnReportFailed();
  // 1070: the report's reply code.
  void OnReportResult(int code);

  // The shared log file and its rolled-over copies (".1", ".2", ...), oldest
  // first, as one file. False when none can be read or the package can't be
  // written.
  static bool PackLogs(const std::wstring& log_path, const std::wstring& package_path);

 private:
  void Finish(const std::wstring& text);

  HWND main_window_;
  bool sending_ = false;
  std::wstring package_path_;
  std::wstring log_path_;
  Prompt prompt_;
};

}  // namespace ZnLib

#endif  // SRC_TEACHER_QV_LOG_SENDER_H_
