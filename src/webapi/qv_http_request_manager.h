#ifndef SRC_WEBAPI_QV_HTTP_REQUEST_MANAGER_H_
#define SRC_WEBAPI_QV_HTTP_REQUEST_MANAGER_H_

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/foundation/zn_mutex.h"
#include "common/foundation/zn_thread.h"
#include "src/client/qv_http_client.h"
#include "src/client/qv_task_queue.h"
#include "src/client/qv_worker_thread.h"
#include "src/webapi/http_request_task.h"
#include "src/webapi/qv_exam_question_parser.h"
#include "src/webapi/qv_reply_parser.h"
#include "src/webapi/qv_request_url.h"

namespace ZnLib {

// The code of a paper reply whose own code was 0 but that stored no question
// (no groups, or every block unreadable): the window fails it as any other.
constexpr int kQVPaperWithoutQuestions = -2;
// The code WM_QV_REQUEST_FAILED carries when the request's sending or
// reading failed in the program itself (libcurl's codes are never negative).
constexpr int kQVRequestFault = -3;

// The teacher client's one way to the central web API. Senders (any thread)
// only queue a task; one worker sends the tasks in queue order, appends
// "&client_version=" to every address, signs GETs (SignRequestUrl), splits
// POSTs into address and form body (SplitRequestUrl), reads the reply into
// the type's record and posts it to the task's window (QVWindowMessage),
// which frees it. A transfer error posts WM_QV_REQUEST_FAILED (request type,
// libcurl code) instead, and a fault of the program's own while sending or
// reading posts it with kQVRequestFault; nothing is retried. A task without
// a window gets no message: its record is freed here, as is every payload
// PostMessage refuses.
//
// The HTTP status is not looked at: an error page is parsed like any reply
// and gives a record with its defaults. Logs name the addresses and replies
// but never passwords, their digests or SMS codes.
class QVHttpRequestManager : public QVReplyParser, public QVExamQuestionParser {
 public:
  static QVHttpRequestManager& Instance();

  QVHttpRequestManager(const QVHttpRequestManager&) = delete;
  QVHttpRequestManager& operator=(const QVHttpRequestManager&) = delete;

  // Starts the worker unless it runs.
  void Init();
  // Stops the worker after its running transfer (which ends within its
  // time-out) and joins it; tasks still queued are dropped unsent.
  void Release();

  // Type 17 (start-up) and, with the flag overload, type 18 (the menu).
  void SendUpdateCheckReq(const std::wstring& school_id, int update_type, HWND window);
  void SendUpdateCheckReq(const std::wstring& school_id, int update_type, bool manual,
                          HWND window);
  // Type 4; the password is sent as its lower-case MD5 only.
  void SendTeacherLoginReq(const std::wstring& account, const std::wstring& password,
                           const std::wstring& school_id, const std::wstring& classroom_id,
                           const std::wstring& user_agent, HWND window);
  void SendVerificationMsgReq(const std::wstring& school_id, const std::wstring& mobile,
                              HWND window);
  void SendVerificationCheckReq(const std::wstring& school_id, const std::wstring& mobile,
                                const std::wstring& code, HWND window);
  // Type 7; both passwords are sent as their lower-case MD5 only.
  void SendPasswordChangeReq(const std::wstring& school_id, const std::wstring& admin_id,
                             const std::wstring& new_password,
                             const std::wstring& repeated_password, HWND window);
  // Type 12: the reply goes to the local server for the students before it
  // is parsed.
  void SendExamQuestionReq(int paper_id, HWND window);
  // Type 13. The numbers are sent one-based.
  void SendExamStateReq(const std::wstring& school_id, const std::wstring& classroom_id,
                        int64_t exam_record_id, int64_t student_id,
                        const std::wstring& question_id, QVExamState state,
                        unsigned first_number, unsigned second_number, HWND window);
  // Type 19: records an uploaded log package under log_url.
  void SendLogUploadReq(const std::wstring& log_url, HWND window);

  // Called on the worker before each task is sent; it may throw, as a fault
  // of the sending or reading would. Null (the default) for none.
  void SetBeforeSendForTesting(void (*before_send)()) { before_send_ = before_send; }

  // Queues a task as built, for the request types no sender makes.
  void QueueTaskForTesting(const HttpRequestTask& task) {
    Queue(task.method, task.type, task.url, task.window, task.extra);
  }

  // The worker; argument the manager.
  static void HttpRequestFunc(void* manager);

  // The code a paper reply posts with WM_QV_PAPER_REPLY: the parser's code,
  // or kQVPaperWithoutQuestions when it was 0 but no question was stored
  // (its tasks are then freed and `tasks` left empty). `shuffle` reorders
  // the store afterwards, as a paper fetched for the students is.
  static int ParsePaperReply(const std::string& reply, const std::wstring& filter, bool shuffle,
                             HWND window, std::vector<DownloadTask*>* tasks);

 private:
  QVHttpRequestManager();
  ~QVHttpRequestManager();

  void Queue(int method, int type, const std::wstring& url, HWND window,
             const std::wstring& extra = std::wstring());
  void Process(HttpRequestTask& task);
  void Dispatch(const HttpRequestTask& task);

  QVHttpClient client_;
  QVWorkerThread worker_;
  // Page calls queue requests; a page calling in a loop gets each distinct
  // request queued once while it waits, and no more than this many.
  static constexpr size_t kMaxWaitingRequests = 256;
  QVTaskQueue<HttpRequestTask> queue_{kMaxWaitingRequests};
  std::atomic<void (*)()> before_send_{nullptr};
};

}  // namespace ZnLib

#endif  // SRC_WEBAPI_QV_HTTP_REQUEST_MANAGER_H_
