#include "src/webapi/qv_upload_manager.h"

#include <exception>

#include "common/foundation/zn_log.h"
#include "common/foundation/zn_log_quote.h"
#include "common/foundation/zn_string_convert.h"
#include "src/webapi/internal/qv_json_member.h"
#include "src/webapi/qv_window_message.h"

namespace ZnLib {

namespace {

constexpr unsigned kPollMs = 30;

// Hands a copy of the task to its window; frees it when there is no window
// or the message can't be posted.
void PostCopy(UINT message, const UploadTask& task, LPARAM lparam = 0) {
  if (task.window == nullptr) return;
  UploadTask* copy = new UploadTask(task);
  if (!PostMessageW(task.window, message, reinterpret_cast<WPARAM>(copy), lparam)) delete copy;
}

}  // namespace

QVUploadManager& QVUploadManager::Instance() {
  static QVUploadManager instance;
  return instance;
}

// The store answers with a short JSON object (a code and the file's
// address); a reply without end must cost no more than this.
constexpr size_t kMaxReply = 64u * 1024u;

QVUploadManager::QVUploadManager() { client_.SetResponseLimit(kMaxReply); }

QVUploadManager::~QVUploadManager() {
  client_.SetAbort(true);
  worker_.Stop();
}

void QVUploadManager::Init() {
  if (worker_.running()) return;
  client_.SetAbort(false);
  worker_.Start(&QVUploadManager::UploadThreadFunc, this, L"QVUploadManager::Init()");
}

void QVUploadManager::Release() {
  client_.SetAbort(true);
  worker_.Stop();
  queue_.Clear();
  ZN_LOG_INFO(L"QVUploadManager::Release()");
}

void QVUploadManager::AddTask(UploadTask task) { queue_.Push(std::move(task)); }

void QVUploadManager::UploadThreadFunc(void* argument) {
  QVUploadManager* self = static_cast<QVUploadManager*>(argument);
  while (!self->worker_.stopping()) {
    if (self->queue_.Pop(self->current_)) {
      // A fault while sending still ends the task: its window would
      // otherwise wait for it for ever.
      bool failed = false;
      try {
        if (void (*before_send)() = self->before_send_.load()) before_send();
        UploadFileByCurl(self);
      } catch (const std::exception& e) {
        ZN_LOG_ERROR(L"QVUploadManager: upload failed: "
                     << ZNStringConvert::CharToZNString(e.what()));
        failed = true;
      } catch (...) {
        ZN_LOG_ERROR(L"QVUploadManager: upload failed");
        failed = true;
      }
      if (failed) {
        try {
          PostCopy(WM_QV_UPLOAD_FAILED, self->current_);
        } catch (...) {
          ZN_LOG_ERROR(L"QVUploadManager: the failure could not be posted");
        }
      }
    }
    ZNThread::Sleep(kPollMs);
  }
}

void QVUploadManager::UploadFileByCurl(void* argument) {
  QVUploadManager* self = static_cast<QVUploadManager*>(argument);
  UploadTask& task = self->current_;
  self->last_percent_ = -1;
  std::string reply;
  const int result = self->client_.Upload(ZNStringConvert::ZNStringToZNStringA(task.url),
                                          task.local_path,
                                          &reply, &OnProgress);
  if (result != 0) {
    ++task.tries;
    if (task.tries < task.max_tries) {
      self->queue_.Push(task);
    } else {
      PostCopy(WM_QV_UPLOAD_FAILED, task);
      ZN_LOG_ERROR(task.local_path << L" upload failed, url:" << ZNLogQuote::Of(task.url)
                   << L", error_code:" << result << L", response:" << ZNLogQuote::Of(reply));
    }
    return;
  }
  ZN_LOG_INFO(task.local_path << L" upload successfully, url:" << ZNLogQuote::Of(task.url)
              << L", response:" << ZNLogQuote::Of(reply));
  self->Report(reply);
}

void QVUploadManager::Report(const std::string& reply) {
  UploadTask& task = current_;
  ZNJsonValue root;
  if (!internal::ParseRoot(reply, root)) {
    // The store answered, but not with its reply (an error page): the caller
    // must still learn that the file has no address.
    PostCopy(WM_QV_UPLOAD_FAILED, task);
    return;
  }
  if (task.kind == kQVUploadFile) {
    int code = 0;
    if (!internal::ReadInt(root, "code", code)) {
      // Without its code the reply says nothing of whether the file was kept.
      PostCopy(WM_QV_UPLOAD_FAILED, task);
      return;
    }
    std::wstring text;
    if (code != 0) {
      internal::ReadUtf8(root, "msg", text);
    } else {
      ZNJsonValue data;
      if (internal::Member(root, "data", ZNJsonValue::kObject, data)) {
        internal::ReadUtf8(data, "url", text);
      }
    }
    task.reply_code = code;
    task.result = text;
    PostCopy(WM_QV_UPLOAD_DONE, task);
    return;
  }
  std::wstring path;
  if (!internal::ReadAnsi(root, "img_path", path) || path.empty()) {
    // Without the stored address the log package report would name nothing,
    // and the teacher would be told the logs were sent.
    PostCopy(WM_QV_UPLOAD_FAILED, task);
    return;
  }
  task.result = path;
  PostCopy(WM_QV_UPLOAD_DONE, task);
}

int QVUploadManager::OnProgress(void* /*client*/, double total, double now) {
  QVUploadManager& self = Instance();
  if (self.worker_.stopping()) return 1;  // Release: the abort flag may have been cleared by Upload
  if (total == 0) return 0;
  const int percent = static_cast<int>(now * 100 / total);
  if (percent != self.last_percent_) {
    self.last_percent_ = percent;
    PostCopy(WM_QV_UPLOAD_PROGRESS, self.current_, static_cast<LPARAM>(percent));
  }
  return 0;
}

}  // namespace ZnLib
