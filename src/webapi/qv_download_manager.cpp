#include "src/webapi/qv_download_manager.h"

#include <exception>

#include "common/foundation/zn_log.h"
#include "common/foundation/zn_string_convert.h"
#include "src/teacher/qv_window_message.h"

namespace ZnLib {

namespace {

constexpr unsigned kPollMs = 30;

std::string ToUtf8(const std::wstring& text) {
  std::string out;
  if (!text.empty()) {
    ZNStringConvert::ConvertUnicodeToUTF8(text.c_str(), static_cast<unsigned>(text.size()), out);
  }
  return out;
}

// Hands a copy of the task to its window; frees it when there is no window
// or the message can't be posted.
void PostCopy(UINT message, const DownloadTask& task) {
  if (task.window == nullptr) return;
  DownloadTask* copy = new DownloadTask(task);
  if (!PostMessageW(task.window, message, reinterpret_cast<WPARAM>(copy), 0)) delete copy;
}

}  // namespace

QVDownloadManager& QVDownloadManager::Instance() {
  static QVDownloadManager instance;
  return instance;
}

QVDownloadManager::QVDownloadManager() = default;

QVDownloadManager::~QVDownloadManager() {
  client_.SetAbort(true);
  worker_.Stop();
}

void QVDownloadManager::Init() {
  if (worker_.running()) return;
  client_.SetAbort(false);
  worker_.Start(&QVDownloadManager::DownloadFunc, this, L"QVDownloadManager::Init()");
}

void QVDownloadManager::Release() {
  client_.SetAbort(true);
  worker_.Stop();
  queue_.Clear();
  ZN_LOG_INFO(L"QVDownloadManager::Release()");
}

void QVDownloadManager::AddTask(DownloadTask task) { queue_.Push(std::move(task)); }

void QVDownloadManager::RemoveExamTasks() {
  queue_.RemoveIf([](const DownloadTask& t) { return t.kind == kQVDownloadExamResource; });
}

void QVDownloadManager::RemoveTasks(int kind, HWND window) {
  queue_.RemoveIf(
      [kind, window](const DownloadTask& t) { return t.kind == kind && t.window == window; });
}

bool QVDownloadManager::IsExamTasksDone() {
  return !queue_.AnyOf([](const DownloadTask& t) { return t.kind == kQVDownloadExamResource; });
}

void QVDownloadManager::CancelRunningTask(int kind) {
  // The progress callback stops the transfer; the abort flag stays for
  // Release alone, so a cancel that comes late can't stop the next task.
  if (kind != 0 && running_kind_ == kind) cancel_ = true;
}

void QVDownloadManager::DownloadFunc(void* argument) {
  QVDownloadManager* self = static_cast<QVDownloadManager*>(argument);
  while (!self->worker_.stopping()) {
    DownloadTask task;
    if (self->queue_.Pop(task)) {
      try {
        self->Download(task);
      } catch (const std::exception& e) {
        ZN_LOG_ERROR(L"QVDownloadManager: download failed: "
                     << ZNStringConvert::CharToZNString(e.what()));
      } catch (...) {
        ZN_LOG_ERROR(L"QVDownloadManager: download failed");
      }
      self->running_kind_ = 0;
      self->cancel_ = false;
    }
    ZNThread::Sleep(kPollMs);
  }
}

void QVDownloadManager::Download(DownloadTask& task) {
  current_ = task;
  last_percent_ = -1;
  cancel_ = false;
  running_kind_ = task.kind;
  const int result =
      client_.Download(ToUtf8(task.url), ZNStringConvert::ZNStringToZNStringA(task.save_path),
                       ZNStringConvert::ZNStringToZNStringA(task.md5), &OnProgress);
  if (result == 0) {
    PostCopy(WM_QV_DOWNLOAD_DONE, task);
    ZN_LOGF_INFO(L"Download successfully, url:%s, save path:%s", task.url.c_str(),
                 task.save_path.c_str());
    return;
  }
  if (client_.IsAborted() || worker_.stopping() || cancel_) return;  // Release or a cancel: dropped silently
  ++task.tries;
  if (task.tries >= task.max_tries) {
    PostCopy(WM_QV_DOWNLOAD_FAILED, task);
    ZN_LOGF_ERROR(L"Download failed, url:%s, save path:%s, error code:%d", task.url.c_str(),
                  task.save_path.c_str(), result);
    return;
  }
  queue_.Push(task);
}

int QVDownloadManager::OnProgress(void* /*client*/, double total, double now) {
  QVDownloadManager& self = Instance();
  // Download clears the abort flag when it starts, so a Release that came
  // just before is seen here.
  if (self.cancel_ || self.worker_.stopping()) return 1;
  const DownloadTask& task = self.current_;
  if (task.progress && total != 0 && task.window != nullptr) {
    // libcurl calls back many times a second: one message per step keeps the
    // window's queue from filling up and refusing the result message.
    const int percent = static_cast<int>(now * 100 / total);
    if (percent != self.last_percent_) {
      self.last_percent_ = percent;
      PostMessageW(task.window, WM_QV_DOWNLOAD_PROGRESS, static_cast<WPARAM>(percent), 0);
    }
  }
  return 0;
}

}  // namespace ZnLib
