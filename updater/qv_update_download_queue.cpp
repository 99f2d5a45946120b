#include "updater/qv_update_download_queue.h"

#include <atomic>
#include <cstdint>
#include <vector>

#include "common/foundation/zn_file_system_utils.h"
#include "common/foundation/zn_log.h"
#include "common/foundation/zn_string_convert.h"
#include "updater/qv_update_installer.h"
#include "updater/qv_update_message.h"

namespace ZnLib {
namespace updater {
namespace {

constexpr unsigned kIdleSleepMs = 30;

// The list's sizes are the server's word: a total that wrapped at 2^64
// would show most of the update done after the first file. It stops at the
// largest count instead. The caller's AddTask and the download thread add
// to the total at once: one exchange, so that neither addition is lost.
void AddBytes(std::atomic<uint64_t>& counter, uint64_t bytes) {
  uint64_t now = counter.load();
  while (!counter.compare_exchange_weak(now, now > UINT64_MAX - bytes ? UINT64_MAX : now + bytes)) {
  }
}

bool FileExists(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

QVUpdateDownloadQueue::QVUpdateDownloadQueue() = default;

QVUpdateDownloadQueue::~QVUpdateDownloadQueue() { Stop(); }

QVUpdateDownloadQueue& GetUpdateDownloadQueue() {
  static QVUpdateDownloadQueue queue;
  return queue;
}

void QVUpdateDownloadQueue::AddTask(const UpdateDownloadTask& task) {
  ZNMutexLock lock(&mutex_);
  tasks_.push_back(task);
  AddBytes(total_bytes_, static_cast<uint64_t>(task.size > 0 ? task.size : 0));
}

void QVUpdateDownloadQueue::Start(HWND window) {
  if (thread_) return;
  window_ = window;
  stop_ = false;
  client_.SetAbort(false);
  thread_.reset(new ZNThread(&QVUpdateDownloadQueue::DownloadThread, this));
  if (!thread_->Start()) {
    ZN_LOG_ERROR(L"QVUpdateDownloadQueue: the download thread did not start");
    thread_.reset();
    ::PostMessageW(window, WM_QV_UPDATE_DOWNLOAD_FAILED, 0, 0);
  }
}

void QVUpdateDownloadQueue::Stop() {
  client_.SetAbort(true);
  stop_ = true;
  if (thread_) {
    thread_->Join();
    thread_.reset();
  }
  ZNMutexLock lock(&mutex_);
  tasks_.clear();
  total_bytes_ = 0;
  done_bytes_ = 0;
  last_reported_ = 0;
}

bool QVUpdateDownloadQueue::TakeTask(UpdateDownloadTask* task) {
  ZNMutexLock lock(&mutex_);
  if (tasks_.empty()) return false;
  *task = tasks_.front();
  tasks_.pop_front();
  return true;
}

void QVUpdateDownloadQueue::DownloadThread(void* argument) {
  auto* self = static_cast<QVUpdateDownloadQueue*>(argument);
  while (!self->stop_) {
    UpdateDownloadTask task;
    if (self->TakeTask(&task)) {
      if (task.window != nullptr) self->window_ = task.window;
      if (self->Process(task)) continue;
    } else {
      ::PostMessageW(self->window_, WM_QV_UPDATE_DOWNLOAD_DONE, 0, 0);
      self->stop_ = true;
    }
    ZNThread::Sleep(kIdleSleepMs);
  }
}

bool QVUpdateDownloadQueue::Process(UpdateDownloadTask& task) {
  const uint64_t size = static_cast<uint64_t>(task.size > 0 ? task.size : 0);
  if (FileExists(task.path)) {
    if (SameDigest(FileMd5(task.path), task.md5)) {
      AddBytes(done_bytes_, size);
      ReportProgress(0);
      return true;
    }
    ZNFileSystemUtils::DeleteFileAlways(task.path);
  }
  // Hashing a large staged file takes a while; a stop that came meanwhile
  // ends the run here (the client's abort flag would end the transfer too).
  if (stop_) return false;

  OutputDebugStringW((L"下载文件" + task.url).c_str());
  last_reported_ = 0;
  // The list names the file's size: a server that sends more (or streams
  // without end) is stopped there instead of filling the disk. A file listed
  // without one is stopped at the overall bound instead.
  client_.SetDownloadLimit(task.size > 0 ? task.size : max_unlisted_size_.load());
  // Wide: the staging folder lies in the user's profile, whose name the ANSI
  // code page may not spell.
  int code = client_.Download(ZNStringConvert::UnicodeStringToMultiByte(task.url, CP_UTF8),
                              task.path, task.md5, &QVUpdateDownloadQueue::OnProgress);
  if (code == 0 && !SameDigest(FileMd5(task.path), task.md5)) {
    // The bytes are not the ones the list names: never stage them.
    ZN_LOGF_ERROR(L"%s: the downloaded file does not match its MD5 %s", task.path.c_str(),
                  task.md5.c_str());
    ZNFileSystemUtils::DeleteFileAlways(task.path);
    code = -1;
  }
  if (code == 0) {
    AddBytes(done_bytes_, size);
    return false;
  }
  if (stop_) return false;  // aborted: the part file stays for the next run

  ++task.tries;
  if (task.tries < task.max_tries) {
    // The failed transfer's bytes were reported as done; count them on both
    // sides so that the percentage cannot pass 100 on the retry.
    AddBytes(done_bytes_, last_reported_);
    AddBytes(total_bytes_, last_reported_);
    const std::wstring text = FailureText(task.path, code, task.tries, false);
    OutputDebugStringW(text.c_str());
    ZN_LOG_WARN(text);
    ZNMutexLock lock(&mutex_);
    tasks_.push_back(task);
  } else {
    const std::wstring text = FailureText(task.path, code, task.tries, true);
    OutputDebugStringW(text.c_str());
    ZN_LOG_ERROR(text);
    ::PostMessageW(window_, WM_QV_UPDATE_DOWNLOAD_FAILED, 0, 0);
    stop_ = true;
  }
  return false;
}

std::wstring QVUpdateDownloadQueue::FailureText(const std::wstring& path, int code, int tries,
                                                bool last) {
  // "%ls": this build's swprintf reads "%s" as a narrow text, which printed
  // a wide path as its first letter.
  // Room for the path whatever its length, plus the text and two numbers.
  std::vector<wchar_t> text(path.size() + 64);
  const int n = swprintf(text.data(), text.size(),
                         last ? L"%ls下载失败，错误码%d，失败次数%d，次数达到上限，终止"
                              : L"%ls下载失败，错误码%d，失败次数%d",
                         path.c_str(), code, tries);
  if (n < 0 || static_cast<size_t>(n) >= text.size()) return path + L"下载失败";
  return std::wstring(text.data(), static_cast<size_t>(n));
}

int QVUpdateDownloadQueue::Percent(uint64_t done, double now, uint64_t total) {
  if (total == 0) return 0;
  const double percent = (static_cast<double>(done) + now) * 100.0 / static_cast<double>(total);
  if (percent < 0) return 0;
  return percent > 100.0 ? 100 : static_cast<int>(percent);
}

void QVUpdateDownloadQueue::ReportProgress(double now) {
  ::PostMessageW(window_, WM_QV_UPDATE_PROGRESS,
                 static_cast<WPARAM>(Percent(done_bytes_, now, total_bytes_)), 0);
}

int QVUpdateDownloadQueue::OnProgress(void*, double, double now) {
  QVUpdateDownloadQueue& queue = GetUpdateDownloadQueue();
  queue.last_reported_ = static_cast<uint64_t>(now > 0 ? now : 0);
  queue.ReportProgress(now);
  return 0;
}

}  // namespace updater
}  // namespace ZnLib
