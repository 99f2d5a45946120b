#include "src/webapi/qv_download_manager.h"

#include <exception>
#include <memory>
#include <utility>

#include "common/foundation/zn_log.h"
#include "common/foundation/zn_string_convert.h"
#include "src/webapi/qv_window_message.h"

namespace ZnLib {

namespace {

constexpr unsigned kPollMs = 30;

// The pause before a result that a full window queue refused is posted again.
constexpr unsigned kPostRetryMs = 50;

}  // namespace

QVDownloadManager& QVDownloadManager::Instance() {
  static QVDownloadManager instance;
  return instance;
}

QVDownloadManager::QVDownloadManager() : post_retry_ms_(kPostRetryMs) {}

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

uint64_t QVDownloadManager::AddTask(DownloadTask task) {
  if (task.id == 0) task.id = next_id_++;
  const uint64_t id = task.id;
  queue_.Push(std::move(task));
  return id;
}

void QVDownloadManager::SetPostResultForTesting(PostFunction post, unsigned retry_ms) {
  post_ = std::move(post);
  post_retry_ms_ = post_ ? retry_ms : kPostRetryMs;
}

void QVDownloadManager::PostResult(UINT message, const DownloadTask& task) {
  if (task.window == nullptr) return;
  std::unique_ptr<DownloadTask> copy(new DownloadTask(task));
  const WPARAM payload = reinterpret_cast<WPARAM>(copy.get());
  // No limit on the tries: a window that counts results (the exam
  // preparation) would wait for ever for one given up here. The worker waits
  // instead, until the window catches up, goes, or the manager is released.
  while (true) {
    const bool posted = post_ ? post_(task.window, message, payload)
                              : PostMessageW(task.window, message, payload, 0) != FALSE;
    if (posted) {
      copy.release();
      return;
    }
    // Gone: nobody is left to tell. Otherwise the queue is full for now.
    if (!IsWindow(task.window) || worker_.stopping()) break;
    ZNThread::Sleep(post_retry_ms_);
  }
  ZN_LOGF_ERROR(L"QVDownloadManager: result %u of %s could not be posted (error %lu)", message,
                task.save_path.c_str(), GetLastError());
}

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

void QVDownloadManager::CancelRunningTask(uint64_t task_id) {
  if (task_id == 0) return;
  // The id stays marked: a retry of the task that the worker puts back after
  // this point is dropped too. The progress callback stops the transfer; the
  // abort flag stays for Release alone.
  cancelled_id_ = task_id;
  queue_.RemoveIf([task_id](const DownloadTask& t) { return t.id == task_id; });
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
        self->PostResult(WM_QV_DOWNLOAD_FAILED, task);
      } catch (...) {
        ZN_LOG_ERROR(L"QVDownloadManager: download failed");
        self->PostResult(WM_QV_DOWNLOAD_FAILED, task);
      }
      self->running_id_ = 0;
    }
    ZNThread::Sleep(kPollMs);
  }
}

void QVDownloadManager::Download(DownloadTask& task) {
  if (task.id != 0 && cancelled_id_ == task.id) return;
  if (task.save_path.empty() || task.url.empty()) {
    ZN_LOGF_ERROR(L"Download refused, url:%s: no local path", task.url.c_str());
    PostResult(WM_QV_DOWNLOAD_FAILED, task);
    return;
  }
  current_ = task;
  last_percent_ = -1;
  running_id_ = task.id;
  // Wide: the download folder lies in the user's profile, whose name the
  // ANSI code page may not spell.
  const int result =
      client_.Download(ZNStringConvert::ToUtf8(task.url), task.save_path, task.md5, &OnProgress);
  const bool cancelled = task.id != 0 && cancelled_id_ == task.id;
  if (result == 0 && !cancelled) {
    PostResult(WM_QV_DOWNLOAD_DONE, task);
    ZN_LOGF_INFO(L"Download successfully, url:%s, save path:%s", task.url.c_str(),
                 task.save_path.c_str());
    return;
  }
  if (client_.IsAborted() || worker_.stopping() || cancelled) return;  // dropped silently
  ++task.tries;
  if (task.tries >= task.max_tries) {
    PostResult(WM_QV_DOWNLOAD_FAILED, task);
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
  const uint64_t running = self.running_id_;
  if ((running != 0 && self.cancelled_id_ == running) || self.worker_.stopping()) return 1;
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
