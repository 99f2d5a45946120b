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
  stop_ = true;
  if (thread_) thread_->Join();
}

void QVDownloadManager::Init() {
  if (thread_) return;
  stop_ = false;
  client_.SetAbort(false);
  thread_.reset(new ZNThread(&QVDownloadManager::DownloadFunc, this));
  if (!thread_->Start()) {
    ZN_LOG_ERROR(L"QVDownloadManager::Init(): the download thread did not start");
    thread_.reset();
  }
}

void QVDownloadManager::Release() {
  client_.SetAbort(true);
  stop_ = true;
  if (thread_) {
    thread_->Join();
    thread_.reset();
  }
  {
    ZNMutexLock lock(&mutex_);
    queue_.clear();
    count_ = 0;
  }
  ZN_LOG_INFO(L"QVDownloadManager::Release()");
}

void QVDownloadManager::AddTask(DownloadTask task) {
  ZNMutexLock lock(&mutex_);
  queue_.push_back(task);
  ++count_;
}

void QVDownloadManager::RemoveExamTasks() {
  ZNMutexLock lock(&mutex_);
  queue_.remove_if([](const DownloadTask& t) { return t.kind == kQVDownloadExamResource; });
  count_ = queue_.size();
}

bool QVDownloadManager::IsExamTasksDone() {
  ZNMutexLock lock(&mutex_);
  for (const DownloadTask& task : queue_) {
    if (task.kind == kQVDownloadExamResource) return false;
  }
  return true;
}

void QVDownloadManager::CancelRunningTask(int kind) {
  // The progress callback stops the transfer; the abort flag stays for
  // Release alone, so a cancel that comes late can't stop the next task.
  if (kind != 0 && running_kind_ == kind) cancel_ = true;
}

void QVDownloadManager::DownloadFunc(void* argument) {
  QVDownloadManager* self = static_cast<QVDownloadManager*>(argument);
  while (!self->stop_) {
    if (self->count_ != 0) {
      DownloadTask task;
      bool have = false;
      {
        ZNMutexLock lock(&self->mutex_);
        if (!self->queue_.empty()) {
          task = self->queue_.front();
          self->queue_.pop_front();
          --self->count_;
          have = true;
        }
      }
      if (have) {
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
  if (client_.IsAborted() || stop_ || cancel_) return;  // Release or a cancel: dropped silently
  ++task.tries;
  if (task.tries >= task.max_tries) {
    PostCopy(WM_QV_DOWNLOAD_FAILED, task);
    ZN_LOGF_ERROR(L"Download failed, url:%s, save path:%s, error code:%d", task.url.c_str(),
                  task.save_path.c_str(), result);
    return;
  }
  ZNMutexLock lock(&mutex_);
  queue_.push_back(task);
  ++count_;
}

int QVDownloadManager::OnProgress(void* /*client*/, double total, double now) {
  QVDownloadManager& self = Instance();
  // Download clears the abort flag when it starts, so a Release that came
  // just before is seen here.
  if (self.cancel_ || self.stop_) return 1;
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
