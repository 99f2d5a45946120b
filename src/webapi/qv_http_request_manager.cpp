/*
 * Runs web requests one at a time on a worker thread and reports their outcomes to windows as
 * posted messages. The Send methods fill an address template and put a task in a shared queue; the
 * worker takes a task, transfers it and hands the reply to the parser for its request type. A
 * parsed reply travels as a heap pointer that the receiving window then owns, while a failure
 * travels as two plain numbers. Tasks wait in the queue until Init has started the worker, and
 * Release stops the worker before it empties the queue.
 */
#include "src/webapi/qv_http_request_manager.h"

#include <exception>
#include <vector>

#include "common/foundation/zn_log.h"
#include "common/foundation/zn_md5_utils.h"
#include "common/foundation/zn_singleton.h"
#include "common/foundation/zn_string_convert.h"
#include "common/foundation/zn_string_utils.h"
#include "common/system/zn_network_adapter.h"
#include "common/system/zn_system_info.h"
#include "src/classroom/qv_http_local_server.h"
#include "src/classroom/qv_network_manager.h"
#include "src/client/qv_path_utils.h"
#include "src/webapi/download_task.h"
#include "src/webapi/qv_database_manager.h"
#include "src/webapi/qv_exam_manager.h"
#include "src/webapi/qv_window_message.h"

namespace ZnLib {

namespace {

// Both limits go to each Get and Post. Requests run one after another, so a slow server holds back
// the tasks behind it for as long as these allow.
constexpr int kConnectTimeout = 5;
constexpr int kTimeout = 10;
// The worker's pause when the queue is empty, and again after each reply it has dispatched.
constexpr unsigned kPollMs = 10;

// Form fields whose values never reach a log: passwords (as digests) and the
// SMS code.
const char* const kSecretFields[] = {"password", "new_passwd", "re_passwd", "code"};

// The query or body text with the values of the secret fields masked.
std::wstring Redacted(const std::string& text) {
  // Works pair by pair between '&' signs, so "a/login?account=x&password=ab" comes out as
  // "a/login?account=x&password=***". Keys must match a secret field exactly, including case.
  std::string out;
  std::string::size_type start = 0;
  // Equality is allowed so that a trailing '&' still gets its last, empty pair; the break at the
  // end of the text is what ends the loop.
  while (start <= text.size()) {
    std::string::size_type end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    std::string pair = text.substr(start, end - start);
    // The key of the first pair of an address ends the path: "...?key=".
    const std::string::size_type mark = pair.rfind('?');
    const std::string::size_type key_start = mark == std::string::npos ? 0 : mark + 1;
    const std::string::size_type equals = pair.find('=', key_start);
    if (equals != std::string::npos) {
      const std::string key = pair.substr(key_start, equals - key_start);
      for (const char* secret : kSecretFields) {
        if (key == secret) {
          // The key and its equals sign stay, so the log still shows that the field was sent; the
          // fixed mask also hides the value's length.
          pair = pair.substr(0, equals + 1) + "***";
          break;
        }
      }
    }
    out += pair;
    if (end == text.size()) break;
    out += '&';
    start = end + 1;
  }
  // Converted only after the masking: the separators are ASCII, so cutting the bytes at them can't
  // split a UTF-8 character.
  return ZNStringConvert::FromUtf8(out);
}

// The reply text with the session cookie's value masked: the login reply
// carries the teacher's session credential.
std::wstring RedactedReply(const std::string& reply) {
  // Masks a copy, because Dispatch still has to parse the untouched reply after it has been
  // logged.
  std::string out = reply;
  const std::string key = "\"cookie_value\"";
  // The search goes on right behind the key, not behind the value. That position stays valid
  // although the replacement below changes the text's length, since it only alters what comes
  // later.
  for (std::string::size_type at = out.find(key); at != std::string::npos;
       at = out.find(key, at + key.size())) {
    std::string::size_type i = at + key.size();
    while (i < out.size() && (out[i] == ' ' || out[i] == '\t' || out[i] == '\r' || out[i] == '\n')) ++i;
    // Without a colon the match is not a key but, for instance, a value with the same text, so it
    // is passed over.
    if (i >= out.size() || out[i] != ':') continue;
    ++i;
    while (i < out.size() && (out[i] == ' ' || out[i] == '\t' || out[i] == '\r' || out[i] == '\n')) ++i;
    if (i >= out.size() || out[i] != '"') continue;
    // Starts at the value's first character. A backslash skips two characters, so in a\"b the
    // escaped quote doesn't end the value and the b is masked too.
    std::string::size_type end = i + 1;
    while (end < out.size() && out[end] != '"') end += out[end] == '\\' ? 2 : 1;
    // A reply cut off inside the value has no closing quote, and a final backslash makes the skip
    // overshoot by one. Clamping keeps the length below correct and masks everything up to the
    // end.
    if (end >= out.size()) end = out.size();
    out.replace(i + 1, end - (i + 1), "***");
  }
  return ZNStringConvert::FromUtf8(out);
}

// The lower-case MD5 of the UTF-8 text; thirty-two zeros for an empty one.
std::wstring PasswordDigest(const std::wstring& password) {
  // The digest is taken over the UTF-8 bytes, not the wide characters, so both sides must encode a
  // non-ASCII password the same way to get the same digest.
  std::wstring digest = ZNMD5Utils::CalcuteMD5String(ZNStringConvert::ToUtf8(password));
  ZNStringUtils::MakeLower(digest);
  return digest;
}

// Hands `payload` to the window; frees it when there is no window or the
// message can't be posted.
template <class T>
void PostRecord(HWND window, UINT message, T* payload) {
  // Once the post succeeds the payload belongs to the window's thread, which may already have
  // freed it, so it must not be touched here again. The receiver has to cast WPARAM back to the
  // same T and delete it.
  if (window != nullptr &&
      PostMessageW(window, message, reinterpret_cast<WPARAM>(payload), 0)) {
    return;
  }
  delete payload;
}

// Takes over the list and the tasks in it. Unlike PostRecord it puts the code in WPARAM and the
// pointer in LPARAM; the receiver must free the tasks as well as the vector. An empty list is
// still posted, since the code matters on its own.
void PostTaskList(HWND window, UINT message, int code, std::vector<DownloadTask*>* tasks) {
  if (window != nullptr &&
      PostMessageW(window, message, static_cast<WPARAM>(code),
                   reinterpret_cast<LPARAM>(tasks))) {
    return;
  }
  for (DownloadTask* task : *tasks) delete task;
  delete tasks;
}

// T is deduced from the parser, which ties each message to one record type. The record starts with
// its defaults, so a QVExamStateRsp whose parser sets nothing arrives with code -1.
template <class T>
void ParseAndPost(HWND window, UINT message, void (*parse)(std::string, T&),
                  const std::string& reply) {
  T* record = new T();
  parse(reply, *record);
  PostRecord(window, message, record);
}

}  // namespace

// Created on the first call, which the language makes safe from several threads, and destroyed at
// program exit.
QVHttpRequestManager& QVHttpRequestManager::Instance() {
  static QVHttpRequestManager instance;
  return instance;
}

QVHttpRequestManager::QVHttpRequestManager() = default;

// The worker uses this object through a plain pointer, so it has to stop before the queue and the
// client are destroyed.
QVHttpRequestManager::~QVHttpRequestManager() { worker_.Stop(); }

void QVHttpRequestManager::Init() {
  // A second Init while the worker runs changes nothing.
  if (worker_.running()) return;
  // Release leaves the abort flag set. It is cleared before the thread starts, or a restarted
  // worker would begin with its transfers aborted.
  client_.SetAbort(false);
  worker_.Start(&QVHttpRequestManager::HttpRequestFunc, this, L"QVHttpRequestManager::Init()");
}

void QVHttpRequestManager::Release() {
  // Set before Stop, so that a transfer in progress can end early instead of holding up the
  // shutdown until its timeout.
  client_.SetAbort(true);
  worker_.Stop();
  // Emptied after the worker has stopped, so nothing takes tasks at the same time. The windows of
  // the dropped tasks get no message.
  queue_.Clear();
  ZN_LOG_INFO(L"QVHttpRequestManager::Release()");
}

void QVHttpRequestManager::Queue(int method, int type, const std::wstring& url, HWND window,
                                 const std::wstring& extra) {
  HttpRequestTask task;
  task.extra = extra;
  task.method = method;
  task.type = type;
  task.url = QVNetworkManager::Instance().GetRequestUrl(url);
  task.window = window;
  // A request counts as a repeat only if all five fields match one that still waits: a second
  // click adds nothing and the window gets one reply. A task the worker has already taken no
  // longer counts, so the same request can then be queued again.
  const bool queued = queue_.PushUnique(std::move(task), [](const HttpRequestTask& waiting,
                                                            const HttpRequestTask& asked) {
    return waiting.method == asked.method && waiting.type == asked.type &&
           waiting.url == asked.url && waiting.window == asked.window &&
           waiting.extra == asked.extra;
  });
  // The caller isn't told about a dropped request; it is only logged. The log uses the parameter,
  // because the task has been moved from.
  if (!queued) {
    ZN_LOG_DEBUG(L"QVHttpRequestManager: request " << type
                                                   << L" already waits or the queue is full");
  }
}

void QVHttpRequestManager::SendUpdateCheckReq(const std::wstring& school_id, int update_type,
                                              HWND window) {
  ZN_LOG_DEBUG(L"QVHttpRequestManager::SendUpdateCheckReq()");
  std::wstring url;
  // The template comes from the database, and its placeholders must match these arguments in order
  // and type: a number first, then text.
  ZNStringUtils::Format(url, QVDatabaseManager::Instance().GetSysUrl().ClientVersionUrl.c_str(),
                        update_type, school_id.c_str());
  Queue(kQVRequestGet, kQVRequestUpdateCheck, url, window);
}

// Differs from the overload above in its request type. That makes the reply arrive as
// WM_QV_UPDATE_REPLY_MANUAL and keeps the queue from treating the two checks as repeats of each
// other.
void QVHttpRequestManager::SendUpdateCheckReq(const std::wstring& school_id, int update_type,
                                              bool /*manual*/, HWND window) {
  ZN_LOG_DEBUG(L"QVHttpRequestManager::SendUpdateCheckReq()");
  std::wstring url;
  ZNStringUtils::Format(url, QVDatabaseManager::Instance().GetSysUrl().ClientVersionUrl.c_str(),
                        update_type, school_id.c_str());
  Queue(kQVRequestGet, kQVRequestUpdateCheckManual, url, window);
}

void QVHttpRequestManager::SendTeacherLoginReq(const std::wstring& account,
                                               const std::wstring& password,
                                               const std::wstring& school_id,
                                               const std::wstring& classroom_id,
                                               const std::wstring& user_agent, HWND window) {
  ZN_LOG_DEBUG(L"QVHttpRequestManager::SendTeacherLoginReq()");
  std::wstring url;
  // The template needs five text placeholders in this order; the password goes in as its digest,
  // never as typed.
  ZNStringUtils::Format(url, QVDatabaseManager::Instance().GetSysUrl().TeacherLoginUrl.c_str(),
                        account.c_str(), PasswordDigest(password).c_str(), school_id.c_str(),
                        classroom_id.c_str(), user_agent.c_str());
  // The fields are written as part of the address here; for a post, Process splits them off into
  // the body.
  Queue(kQVRequestPost, kQVRequestTeacherLogin, url, window);
}

void QVHttpRequestManager::SendVerificationMsgReq(const std::wstring& school_id,
                                                  const std::wstring& mobile, HWND window) {
  ZN_LOG_DEBUG(L"QVHttpRequestManager::SendVerificationMsgReq()");
  std::wstring url;
  ZNStringUtils::Format(url,
                        QVDatabaseManager::Instance().GetSysUrl().VerificationCodeMsgUrl.c_str(),
                        school_id.c_str(), mobile.c_str());
  Queue(kQVRequestPost, kQVRequestVerificationMsg, url, window);
}

void QVHttpRequestManager::SendVerificationCheckReq(const std::wstring& school_id,
                                                    const std::wstring& mobile,
                                                    const std::wstring& code, HWND window) {
  ZN_LOG_DEBUG(L"QVHttpRequestManager::SendVerificationCheckReq()");
  std::wstring url;
  ZNStringUtils::Format(
      url, QVDatabaseManager::Instance().GetSysUrl().VerificationCodeCheckUrl.c_str(),
      school_id.c_str(), mobile.c_str(), code.c_str());
  Queue(kQVRequestPost, kQVRequestVerificationCheck, url, window);
}

void QVHttpRequestManager::SendPasswordChangeReq(const std::wstring& school_id,
                                                 const std::wstring& admin_id,
                                                 const std::wstring& new_password,
                                                 const std::wstring& repeated_password,
                                                 HWND window) {
  ZN_LOG_DEBUG(L"QVHttpRequestManager::SendPasswordChangeReq()");
  std::wstring url;
  // The two passwords are digested separately and not compared here, so a mismatch is sent as it
  // is.
  ZNStringUtils::Format(url, QVDatabaseManager::Instance().GetSysUrl().PasswordResetUrl.c_str(),
                        school_id.c_str(), admin_id.c_str(),
                        PasswordDigest(new_password).c_str(),
                        PasswordDigest(repeated_password).c_str());
  Queue(kQVRequestPost, kQVRequestPasswordChange, url, window);
}

void QVHttpRequestManager::SendExamQuestionReq(int paper_id, HWND window) {
  ZN_LOG_DEBUG(L"QVHttpRequestManager::SendExamQuestionReq()");
  std::wstring url;
  ZNStringUtils::Format(
      url, QVDatabaseManager::Instance().GetSysUrl().ExamQuestionListByPIDUrl.c_str(), paper_id);
  // This type also makes Dispatch give the reply to the local server and leave the questions
  // unshuffled.
  Queue(kQVRequestGet, kQVRequestExamByPaperId, url, window);
}

void QVHttpRequestManager::SendExamStateReq(const std::wstring& school_id,
                                            const std::wstring& classroom_id,
                                            int64_t exam_record_id, int64_t student_id,
                                            const std::wstring& question_id, QVExamState state,
                                            unsigned first_number, unsigned second_number,
                                            HWND window) {
  ZN_LOG_DEBUG(L"QVHttpRequestManager::SendExamStateReq()");
  std::wstring url;
  // The two numbers count from zero here and from one in the address: 0 and 4 are sent as 1 and 5.
  // The record and student ids are 64-bit, so their placeholders must be too.
  ZNStringUtils::Format(url, QVDatabaseManager::Instance().GetSysUrl().ExamStatusUrl.c_str(),
                        school_id.c_str(), classroom_id.c_str(), exam_record_id, student_id,
                        question_id.c_str(), static_cast<int>(state),
                        static_cast<int>(first_number + 1), static_cast<int>(second_number + 1));
  Queue(kQVRequestGet, kQVRequestExamState, url, window);
}

void QVHttpRequestManager::SendLogUploadReq(const std::wstring& log_url, HWND window) {
  std::wstring windows_name;
  unsigned major = 0;
  unsigned minor = 0;
  ZNSystemInfo::GetWindowsVersion(windows_name, major, minor);
  const std::wstring mac = ZNNetworkAdapter().SelectMacAddress();
  std::wstring query;
  ZNStringUtils::Format(query,
                        L"version=%s&description=%s&windows=%s&dump_url=%s&log_url=%s&mac=%s"
                        L"&type=%s",
                        QVPathUtils::GetClientVersion().c_str(), L"老师端日志",
                        windows_name.c_str(), L"", log_url.c_str(), mac.c_str(), L"teacher");
  // CrashletUrl is used as a prefix, not as a template, so it has to end where the first field can
  // follow directly.
  Queue(kQVRequestPost, kQVRequestLogReport,
        QVDatabaseManager::Instance().GetSysUrl().CrashletUrl + query, window);
}

void QVHttpRequestManager::HttpRequestFunc(void* argument) {
  QVHttpRequestManager* self = static_cast<QVHttpRequestManager*>(argument);
  // Checked between tasks only, so a request already under way runs to its end or its abort first.
  while (!self->worker_.stopping()) {
    HttpRequestTask task;
    // Pop doesn't wait for a task, hence the short sleep instead of a busy loop.
    if (!self->queue_.Pop(task)) {
      ZNThread::Sleep(kPollMs);
      continue;
    }
    // A fault ends the request as a failed transfer does: its window (the
    // log sender among them) would otherwise wait for a reply for ever.
    bool failed = false;
    try {
      // The hook is loaded once into a local, so the pointer tested is the pointer called even if
      // another thread changes it in between. It runs on this thread, and an exception from it
      // fails the task.
      if (void (*before_send)() = self->before_send_.load()) before_send();
      self->Process(task);
    } catch (const std::exception& e) {
      ZN_LOG_ERROR(L"QVHttpRequestManager: request type " << task.type << L" failed: "
                   << ZNStringConvert::FromUtf8(e.what()));
      failed = true;
    } catch (...) {
      ZN_LOG_ERROR(L"QVHttpRequestManager: request type " << task.type << L" failed");
      failed = true;
    }
    // Process posts the message for a failed transfer itself and returns normally, so this covers
    // exceptions only and a failure isn't reported twice.
    if (failed && task.window != nullptr) {
      PostMessageW(task.window, WM_QV_REQUEST_FAILED, static_cast<WPARAM>(task.type),
                   static_cast<LPARAM>(kQVRequestFault));
    }
  }
}

void QVHttpRequestManager::Process(HttpRequestTask& task) {
  std::wstring url;
  // The version is appended before signing or splitting, so it goes through the same step as the
  // other fields. The address is an argument, not the format, so percent signs in it stay as they
  // are.
  ZNStringUtils::Format(url, L"%s&client_version=%s", task.url.c_str(),
                        QVPathUtils::GetClientVersion().c_str());
  int code = 0;
  if (task.method == kQVRequestGet) {
    const std::string address = SignRequestUrl(url);
    code = client_.Get(address, &task.response, kConnectTimeout, kTimeout);
    if (code != 0) {
      // In these log lines "type" is the method and "id" is the request type.
      ZN_LOGF_ERROR(L"Http get task failed, type:%d, id:%d, url:%s, error code:%d, response:%s",
                    task.method, task.type, Redacted(address).c_str(), code,
                    RedactedReply(task.response).c_str());
    } else {
      ZN_LOGF_INFO(L"Http get task successfully, type:%d, id:%d, url:%s, response:%s",
                   task.method, task.type, Redacted(address).c_str(),
                   RedactedReply(task.response).c_str());
    }
  } else {
    std::string address;
    std::string body;
    SplitRequestUrl(url, address, body);
    code = client_.Post(address, body, &task.response, kConnectTimeout, kTimeout);
    if (code != 0) {
      ZN_LOGF_ERROR(
          L"Http post task failed, type:%d, id:%d, url:%s, fields:%s, error code:%d, "
          L"response:%s",
          task.method, task.type, ZNStringConvert::FromUtf8(address).c_str(), Redacted(body).c_str(), code,
          RedactedReply(task.response).c_str());
    } else {
      ZN_LOGF_INFO(L"Http post task successfully, type:%d, id:%d, url:%s, fields:%s, response:%s",
                   task.method, task.type, ZNStringConvert::FromUtf8(address).c_str(), Redacted(body).c_str(),
                   RedactedReply(task.response).c_str());
    }
  }
  // A failed transfer's response is logged but never parsed. The message carries the request type
  // and the client's error code, so the window has nothing to free.
  if (code != 0) {
    if (task.window != nullptr) {
      PostMessageW(task.window, WM_QV_REQUEST_FAILED, static_cast<WPARAM>(task.type),
                   static_cast<LPARAM>(code));
    }
    return;
  }
  // Runs even without a window, since some replies also fill the question store or the local
  // server.
  Dispatch(task);
  ZNThread::Sleep(kPollMs);
}

int QVHttpRequestManager::ParsePaperReply(const std::string& reply, const std::wstring& filter,
                                          bool shuffle, HWND window,
                                          std::vector<DownloadTask*>* tasks) {
  QVExamManager& store = QVExamManager::Instance();
  // Taken before parsing, because the store may already hold questions from earlier replies and
  // only the difference shows what this one added.
  const int stored_before = store.GetQuestionCount();
  int code = -1;
  ParseExamQuestionRsp(reply, filter, window, code, tasks);
  if (shuffle) store.ShuffleQuestions();
  // The store only grows (the reordering drops only what no paper shows), so
  // a paper that added nothing has nothing to examine: starting its clock
  // would run an exam without questions.
  if (code == 0 && store.GetQuestionCount() <= stored_before) {
    ZN_LOG_WARN(L"QVHttpRequestManager: the paper reply stored no question");
    // Only the tasks are freed. The vector stays with the caller, which still posts it, now empty,
    // along with the code.
    for (DownloadTask* task : *tasks) delete task;
    tasks->clear();
    code = kQVPaperWithoutQuestions;
  }
  return code;
}

void QVHttpRequestManager::Dispatch(const HttpRequestTask& task) {
  const HWND window = task.window;
  const std::string& reply = task.response;
  switch (task.type) {
    case kQVRequestServerCfg:
      ParseAndPost(window, WM_QV_SERVER_CFG_REPLY, &ParseServerCfgRsp, reply);
      break;
    case kQVRequestTeacherLogin:
      ParseAndPost(window, WM_QV_LOGIN_REPLY, &ParseTeacherLoginRsp, reply);
      break;
    case kQVRequestVerificationMsg:
      ParseAndPost(window, WM_QV_VERIFICATION_MSG_REPLY, &ParseVerificationMsgRsp, reply);
      break;
    case kQVRequestVerificationCheck:
      ParseAndPost(window, WM_QV_VERIFICATION_CHECK_REPLY, &ParseVerificationCheckRsp, reply);
      break;
    case kQVRequestPasswordChange:
      ParseAndPost(window, WM_QV_PASSWORD_CHANGE_REPLY, &ParsePasswordChangeRsp, reply);
      break;
    // Has its own case because this parser also takes the window, which doesn't fit the signature
    // ParseAndPost expects.
    case kQVRequestStudentInfoCheck: {
      QVStudentInfoCheckRsp* record = new QVStudentInfoCheckRsp();
      ParseInformationCheckRsp(reply, window, *record);
      PostRecord(window, WM_QV_STUDENT_INFO_REPLY, record);
      break;
    }
    case kQVRequestStudentLogin:
      ParseAndPost(window, WM_QV_STUDENT_LOGIN_REPLY, &ParseStudentLoginRsp, reply);
      break;
    // Shares WM_QV_PAPER_REPLY with the paper fetched by id, but filters by the task's extra text
    // and shuffles the questions.
    case kQVRequestExamQuestions: {
      std::vector<DownloadTask*>* tasks = new std::vector<DownloadTask*>();
      const int code = ParsePaperReply(reply, task.extra, true, window, tasks);
      PostTaskList(window, WM_QV_PAPER_REPLY, code, tasks);
      break;
    }
    // The parser's code goes out as it is; the check for newly stored questions applies to whole
    // papers only.
    case kQVRequestSingleQuestion: {
      int code = -1;
      std::vector<DownloadTask*>* tasks = new std::vector<DownloadTask*>();
      ParseExamQuestionSignalRsp(reply, window, code, tasks);
      PostTaskList(window, WM_QV_QUESTION_REPLY, code, tasks);
      break;
    }
    case kQVRequestExamByPaperId: {
      // The students' clients get the same paper text from the local server,
      // which keeps its paper when this reply is an error.
      (void)ZNSingleton<QVHttpLocalServer>::Instance().SetExamInfo(reply);
      // The local server has been given the raw reply by now, so it gets that text even if the
      // parsing below finds no new question.
      std::vector<DownloadTask*>* tasks = new std::vector<DownloadTask*>();
      const int code = ParsePaperReply(reply, std::wstring(), false, window, tasks);
      PostTaskList(window, WM_QV_PAPER_REPLY, code, tasks);
      break;
    }
    case kQVRequestExamState:
      ParseAndPost(window, WM_QV_EXAM_STATE_REPLY, &ParseExamStateRsp, reply);
      break;
    case kQVRequestExamResultList:
      ParseAndPost(window, WM_QV_EXAM_RESULT_LIST_REPLY, &ParseExamResultRsp, reply);
      break;
    case kQVRequestExamResult:
      ParseAndPost(window, WM_QV_EXAM_RESULT_REPLY, &ParseExamResultSignalRsp, reply);
      break;
    // Both update checks use the same parser and record; only the message tells the window which
    // one was asked for.
    case kQVRequestUpdateCheck:
      ParseAndPost(window, WM_QV_UPDATE_REPLY, &ParseUpdateCheckRsp, reply);
      break;
    case kQVRequestUpdateCheckManual:
      ParseAndPost(window, WM_QV_UPDATE_REPLY_MANUAL, &ParseUpdateCheckRsp, reply);
      break;
    case kQVRequestLogReport:
      ParseAndPost(window, WM_QV_LOG_REPORT_REPLY, &ParseLogUploadRsp, reply);
      break;
    default:
      break;  // sent, then dropped without a message
  }
}

}  // namespace ZnLib
