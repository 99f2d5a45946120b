/*
 * Joins the program's logs into one file, uploads it and reports the upload, with a question
 * before and a message after. The work is spread over callbacks: OnHotKey asks, SendLogs packs and
 * queues the upload, OnUploadDone sends the report and OnReportResult tells the outcome. sending_
 * is set from the question until Finish has shown its message, and a hot key pressed in between
 * does nothing.
 */
#include "src/teacher/qv_log_sender.h"

#include <vector>

#include "common/foundation/zn_log.h"
#include "src/classroom/qv_network_manager.h"
#include "src/client/qv_messagebox.h"
#include "src/client/qv_path_utils.h"
#include "src/webapi/qv_database_manager.h"
#include "src/webapi/qv_http_request_manager.h"
#include "src/webapi/qv_upload_manager.h"

namespace ZnLib {
namespace {

constexpr int kLogUploadKind = 3;
constexpr int kMaxRolledLogs = 9;

// The whole file, read while the logger may still hold it open for writing.
bool ReadShared(const std::wstring& path, std::string* bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  char buffer[65536];
  DWORD got = 0;
  bool ok = true;
  // A successful read of zero bytes is the end of the file, a failed read an error; ok tells the
  // two apart after the loop.
  while ((ok = ReadFile(file, buffer, sizeof(buffer), &got, nullptr) != FALSE) && got > 0) {
    bytes->append(buffer, got);
  }
  CloseHandle(file);
  return ok;
}

std::wstring DefaultPackagePath() {
  wchar_t folder[MAX_PATH + 1] = {};
  const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
  // The call gives 0 on failure and the needed size when the buffer is too small; both fall back
  // to the current folder. The temp path ends in a backslash, so the name can follow directly.
  std::wstring path = length > 0 && length <= MAX_PATH ? folder : L".\\";
  return path + L"QVTeacherLogs.log";
}

}  // namespace

QVLogSender::QVLogSender(HWND main_window)
    : main_window_(main_window),
      package_path_(DefaultPackagePath()),
      log_path_(QVPathUtils::GetLogFilePath()) {
  // With true it asks and returns whether OK was chosen; with false it only tells, and Finish
  // ignores the answer.
  prompt_ = [this](bool ok_cancel, const std::wstring& text) {
    auto* box = new QVMessagebox(main_window_,
                                 ok_cancel ? QVMessagebox::kModeOkCancel : QVMessagebox::kModeOk,
                                 0, L"提示", text);
    box->ShowModal();
    const bool ok = box->GetResult() == QVMessagebox::kResultOk;
    delete box;
    return ok;
  };
}

void QVLogSender::OnHotKey() {
  if (sending_) return;
  // Set before the question, because a modal box keeps handling messages and the hot key could
  // arrive again while it is open.
  sending_ = true;
  if (prompt_(true, kAskText)) {
    SendLogs();
  } else {
    sending_ = false;
  }
}

// Sets the flag itself, so it also works without OnHotKey. True means only that the upload was
// queued; its outcome comes through the callbacks.
bool QVLogSender::SendLogs() {
  sending_ = true;
  if (!PackLogs(log_path_, package_path_)) {
    ZN_LOG_ERROR(L"QVLogSender: could not pack the logs into " << package_path_);
    Finish(kFailureText);
    return false;
  }
  UploadTask task;
  task.kind = kLogUploadKind;
  task.local_path = package_path_;
  task.url = QVNetworkManager::Instance().GetResourceUrl(
      QVDatabaseManager::Instance().GetSysUrl().FileUploadUrl);
  task.window = main_window_;
  QVUploadManager::Instance().AddTask(task);
  return true;
}

void QVLogSender::OnUploadDone(const UploadTask& task) {
  if (task.kind != kLogUploadKind) return;
  // sending_ stays set here, as the answer to this report is still to come.
  QVHttpRequestManager::Instance().SendLogUploadReq(task.result, main_window_);
}

void QVLogSender::OnUploadFailed(const UploadTask& task) {
  if (task.kind != kLogUploadKind) return;
  // Without this the busy flag would stay set and the hot key stay dead
  // until the program restarts.
  Finish(kFailureText);
}

void QVLogSender::OnReportFailed() {
  if (sending_) Finish(kFailureText);
}

void QVLogSender::OnReportResult(int code) { Finish(code != 0 ? kFailureText : kSuccessText); }

void QVLogSender::Finish(const std::wstring& text) {
  // The flag is cleared only after the message is closed, so the hot key can't start another round
  // while it shows.
  prompt_(false, text);
  sending_ = false;
}

bool QVLogSender::PackLogs(const std::wstring& log_path, const std::wstring& package_path) {
  std::vector<std::wstring> sources;
  // From ".9" down to ".1", then the log without a number; the package holds them in this order.
  for (int i = kMaxRolledLogs; i >= 1; --i) sources.push_back(log_path + L"." + std::to_wstring(i));
  sources.push_back(log_path);
  std::string package;
  bool any = false;
  for (const std::wstring& source : sources) {
    std::string bytes;
    // A log that is absent or fails midway is left out whole: bytes is new for each file, so a
    // part already read is not added.
    if (!ReadShared(source, &bytes)) continue;
    any = true;
    package += bytes;
  }
  // One readable log is enough, even an empty one.
  if (!any) return false;
  HANDLE file = CreateFileW(package_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  // A write that stops short counts as a failure too, so a cut package is not uploaded.
  const bool ok = WriteFile(file, package.data(), static_cast<DWORD>(package.size()), &written,
                            nullptr) != FALSE &&
                  written == package.size();
  CloseHandle(file);
  return ok;
}

}  // namespace ZnLib
