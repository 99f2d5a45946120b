#include "src/classroom/qv_http_local_server.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include <event2/buffer.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>

#include "common/foundation/zn_file_path_utils.h"
#include "common/foundation/zn_guid.h"
#include "common/foundation/zn_json_reader.h"
#include "common/foundation/zn_json_value.h"
#include "common/foundation/zn_log.h"
#include "common/foundation/zn_log_quote.h"
#include "common/foundation/zn_md5_utils.h"
#include "common/foundation/zn_string_convert.h"
#include "common/foundation/zn_string_token.h"
#include "common/foundation/zn_string_utils.h"
#include "src/classroom/result_form.h"
#include "src/classroom/upload_body.h"
#include "src/client/qv_config_manager.h"
#include "src/client/qv_path_utils.h"
#include "src/webapi/qv_database_manager.h"
#include "src/webapi/qv_file_upload_info.h"
#include "src/webapi/qv_forwarded_result.h"
#include "src/webapi/qv_http_request_manager.h"
#include "src/webapi/qv_request_url.h"
#include "src/webapi/qv_student_answer.h"
#include "src/webapi/qv_window_message.h"

namespace ZnLib {

namespace {

constexpr char kResultReply[] = "{\"code\":0,\"data\":false}";
constexpr unsigned kWorkerPauseMs = 100;
constexpr size_t kSpentMarkersPerPass = 16;

std::string ToAnsi(const std::wstring& text) {
  return ZNStringConvert::ZNStringToZNStringA(text);
}

std::wstring FromAnsi(const std::string& text) {
  return ZNStringConvert::CharToZNString(text.c_str());
}

// The request a route on this loop thread answered last, so that a route
// that fails after answering is not answered twice.
thread_local evhttp_request* t_answered = nullptr;

// Student clients read every answer as 200 "OK" with the HTTP layer's default
// content type, JSON bodies included.
void SendReply(evhttp_request* request, const std::string& body) {
  t_answered = request;
  evbuffer* out = evbuffer_new();
  if (out) evbuffer_add(out, body.data(), body.size());
  evhttp_send_reply(request, 200, "OK", out);
  if (out) evbuffer_free(out);
}

// The same with a body whose bytes the reply refers to rather than copies:
// they live as long as the reply (or any other one given them) still waits
// to be written.
void SendSharedReply(evhttp_request* request, const std::shared_ptr<const std::string>& body) {
  t_answered = request;
  evbuffer* out = evbuffer_new();
  if (out && body && !body->empty()) {
    auto* held = new std::shared_ptr<const std::string>(body);
    const auto release = [](const void*, size_t, void* extra) {
      delete static_cast<std::shared_ptr<const std::string>*>(extra);
    };
    if (evbuffer_add_reference(out, body->data(), body->size(), release, held) != 0) delete held;
  }
  evhttp_send_reply(request, 200, "OK", out);
  if (out) evbuffer_free(out);
}

// Refusals carry a status of their own and no body: the student client
// sees at once that nothing was taken.
void SendStatus(evhttp_request* request, int status, const char* reason) {
  t_answered = request;
  evhttp_send_reply(request, status, reason, nullptr);
}

// Runs a route so that nothing it throws (an allocation that fails for a
// huge body in the 32-bit client) leaves the HTTP layer's callback and ends
// the program: the request is answered 503 and the failure logged.
template <void (*Route)(evhttp_request*, void*)>
void Guarded(evhttp_request* request, void* server) {
  t_answered = nullptr;
  const wchar_t* what = L"unknown";
  // What the log's thinning tells failures apart by: a fixed few.
  const char* kind = "failed a request (unknown)";
  std::wstring message;
  try {
    Route(request, server);
    return;
  } catch (const std::bad_alloc&) {
    what = L"out of memory";
    kind = "failed a request (out of memory)";
  } catch (const std::exception& e) {
    message = ZNStringConvert::CharToZNString(e.what());
    what = message.c_str();
    kind = "failed a request (exception)";
  } catch (...) {
  }
  QVHttpLocalServer::LogRouteFailure(request, server, what, kind);
  if (t_answered != request) SendStatus(request, 503, "Service Unavailable");
}

// Ids that students send go into the forwarded address percent-encoded, so
// they can add no field of their own to the signed query.
std::wstring EncodeQueryValue(const std::wstring& value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::wstring out;
  for (unsigned char c : ZNStringConvert::ToUtf8(value)) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<wchar_t>(c);
    } else {
      out += L'%';
      out += static_cast<wchar_t>(kHex[c >> 4]);
      out += static_cast<wchar_t>(kHex[c & 15]);
    }
  }
  return out;
}

// A GUID as ZNGuid makes them: 8-4-4-4-12 hexadecimal digits.
bool IsGuidText(const std::wstring& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != L'-') return false;
    } else if (!iswxdigit(c)) {
      return false;
    }
  }
  return true;
}

// Whether a stored row names a file as the upload route stores one: right
// in `folder` (ExamResult, with its trailing backslash), named by the row's
// GUID with or without an extension. Anything else a row names (a damaged
// or altered database) is never read and uploaded.
bool IsReceivedFile(const QVFileUploadInfo& file, const std::wstring& folder) {
  if (!IsGuidText(file.first) || folder.empty()) return false;
  // The upload opens the file by its code-page name: the name checked here
  // must be the one opened (a best-fit mapping turns look-alikes such as a
  // full-width reverse solidus into separators).
  if (FromAnsi(ToAnsi(file.second)) != file.second) return false;
  auto full = [](const std::wstring& path) {
    wchar_t buffer[MAX_PATH * 2] = {};
    const DWORD length = GetFullPathNameW(path.c_str(), MAX_PATH * 2, buffer, nullptr);
    return length == 0 || length >= MAX_PATH * 2 ? std::wstring() : std::wstring(buffer, length);
  };
  const std::wstring path = full(file.second);
  std::wstring dir = full(folder);
  if (path.empty() || dir.empty()) return false;
  if (dir.back() != L'\\') dir += L'\\';
  if (path.size() <= dir.size() ||
      ZNStringUtils::CompareNoCase(path.substr(0, dir.size()), dir) != 0) {
    return false;
  }
  const std::wstring name = path.substr(dir.size());
  if (name.size() < file.first.size() ||
      ZNStringUtils::CompareNoCase(name.substr(0, file.first.size()), file.first) != 0) {
    return false;
  }
  const std::wstring extension = name.substr(file.first.size());
  return extension.empty() ||
         (extension[0] == L'.' && extension.find_first_of(L"\\/:") == std::wstring::npos);
}

// The dotted address of the request's peer; empty when unknown.
std::string PeerAddress(evhttp_request* request) {
  evhttp_connection* connection = evhttp_request_get_connection(request);
  if (!connection) return std::string();
  char* host = nullptr;
  ev_uint16_t port = 0;
  evhttp_connection_get_peer(connection, &host, &port);
  return host ? std::string(host) : std::string();
}

// Writes a line that a request from `from` caused (`write` does), unless
// `throttle` holds it back; now and then a summary stands for those held.
template <class Write>
void LogOutside(LogThrottle& throttle, const std::string& from, const char* kind, Write write) {
  LogThrottled(throttle, from, kind, L"HttpLocalServer", write);
}

// Writes `size` bytes of `body` from `offset` on to a new file at `path`, in
// writes of up to 1 MiB gathered from the body's blocks.
bool WriteFileFrom(const std::string& path, evbuffer* body, size_t offset, size_t size) {
  evbuffer_ptr at;
  if (evbuffer_ptr_set(body, &at, offset, EVBUFFER_PTR_SET) != 0) return false;
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::vector<char> piece(static_cast<size_t>(std::min<size_t>(size, 1u << 20)));
  bool ok = true;
  for (size_t left = size; ok && left > 0;) {
    const size_t n = std::min(left, piece.size());
    ok = evbuffer_copyout_from(body, &at, piece.data(), n) == static_cast<ev_ssize_t>(n);
    DWORD written = 0;
    ok = ok && WriteFile(file, piece.data(), static_cast<DWORD>(n), &written, nullptr) &&
         written == n;
    ok = ok && evbuffer_ptr_set(body, &at, n, EVBUFFER_PTR_ADD) == 0;
    left -= n;
  }
  ok = CloseHandle(file) && ok;
  if (!ok) DeleteFileA(path.c_str());
  return ok;
}

// Posts a heap payload that the window frees; frees it here when there is no
// window or the post fails.
template <class T>
void PostPayload(HWND window, UINT message, T* payload, WPARAM wparam, LPARAM lparam) {
  if (!window || !PostMessageW(window, message, wparam, lparam)) delete payload;
}

bool IsJsonObject(const std::string& text, ZNJsonValue& root) {
  return !text.empty() && ZNJsonReader().Parse(text, root, false) && root.IsObject();
}

// Whether the drive holding `folder` keeps `reserve` bytes free once a file
// of `size` is written there. A drive whose room cannot be read is given
// the benefit: the write itself then fails on a full one.
bool RoomOnDrive(const std::wstring& folder, uint64_t size, uint64_t reserve) {
  ULARGE_INTEGER free_to_caller = {};
  if (!GetDiskFreeSpaceExW(folder.c_str(), &free_to_caller, nullptr, nullptr)) return true;
  const uint64_t room = free_to_caller.QuadPart;
  return room >= reserve && room - reserve >= size;
}

}  // namespace

QVHttpLocalServer::QVHttpLocalServer() {
  results_.SetQuota(kDefaultQuotaResults, kDefaultQuotaBytes);
  result_client_.SetResponseLimit(kMaxResultReply);
  upload_client_.SetResponseLimit(kMaxUploadReply);
  question_client_.SetResponseLimit(kMaxPaperReply);
}

QVHttpLocalServer::~QVHttpLocalServer() { Stop(); }

void QVHttpLocalServer::Start(const std::wstring& schoolId, const std::wstring& classroomId,
                              int64_t recordId, HWND window) {
  {
    PaperKey context;
    context.school_id = schoolId;
    context.classroom_id = classroomId;
    context.record_id = recordId;
    papers_.Begin(context);
    ZNMutexLock lock(&context_mutex_);
    window_ = window;
    upload_folder_ = QVPathUtils::GetExamResultDir();
    version_ = ToAnsi(QVPathUtils::GetClientVersion());
  }
  results_.SetSpoolFolder(QVPathUtils::GetAppDataDir() + L"PendingResults\\");
  // Before the loop runs: a repeat arriving at once meets the record.
  results_.RestoreForwarded();
  // The paper worker first: the loop may hand it a fetch at once.
  if (!paper_thread_) {
    {
      std::lock_guard<std::mutex> lock(paper_mutex_);
      paper_stop_ = false;
      // A fetch that Stop ended may have been handed in after the loop had
      // ended: its (empty) reply would answer this loop's first requests for
      // the same paper, and an earlier context's paper would replace the one
      // given since. No worker runs now, so nothing is handed in meanwhile.
      paper_queue_.clear();
      paper_fetched_.clear();
    }
    question_client_.SetAbort(false);
    paper_thread_.reset(new ZNThread(&QVHttpLocalServer::PaperFetchFunc, this));
    paper_thread_->Start();
  }
  if (!server_thread_) {
    server_thread_.reset(new ZNThread(&QVHttpLocalServer::ServerThreadFunc, this));
    server_thread_->Start();
  }
  if (!upload_thread_) {
    upload_stop_ = false;
    upload_client_.SetAbort(false);
    upload_thread_.reset(new ZNThread(&QVHttpLocalServer::FileUploadFunc, this));
    upload_thread_->Start();
  }
  ReloadPendingTasks();
  // After the reload: a result a student sent meanwhile goes behind those
  // its student left waiting (the queue holds them back until then too).
  if (!result_thread_) {
    result_stop_ = false;
    result_thread_.reset(new ZNThread(&QVHttpLocalServer::HttpRequestFunc, this));
    result_thread_->Start();
  }
}

void QVHttpLocalServer::Quit() {
  Stop();
  ZN_LOG_DEBUG(L"QVHttpLocalServer::Quit()");
}

void QVHttpLocalServer::Stop() {
  ExitLoop();
  // The abort flag stays raised until the next Start, so an upload that the
  // worker begins after this point ends at once too.
  upload_stop_ = true;
  result_stop_ = true;
  upload_client_.SetAbort(true);
  {
    std::lock_guard<std::mutex> lock(paper_mutex_);
    paper_stop_ = true;
  }
  paper_wanted_.notify_all();
  question_client_.SetAbort(true);  // a fetch under way ends at once
  if (paper_thread_) {
    paper_thread_->Join();
    paper_thread_.reset();
  }
  if (upload_thread_) {
    upload_thread_->Join();
    upload_thread_.reset();
  }
  if (result_thread_) {
    result_thread_->Join();
    result_thread_.reset();
  }
  if (server_thread_) {
    // A loop still being set up has no base yet: ask again until it ends,
    // which it does at once when the port could not be bound.
    while (server_thread_->IsRunning()) {
      ExitLoop();
      server_thread_->TimeJoin(50);
    }
    server_thread_->Join();
    server_thread_.reset();
  }
}

bool QVHttpLocalServer::IsServablePaper(const std::string& reply) {
  return QVPaperCache::IsServable(reply);
}

bool QVHttpLocalServer::SetExamInfo(const std::string& paper) {
  if (papers_.Give(paper)) return true;
  ZN_LOG_WARN(L"HttpLocalServer: a paper reply that is no paper was not cached, "
              << paper.size() << L" bytes");
  return false;
}

std::string QVHttpLocalServer::GetExamInfo() { return papers_.Paper(); }

void QVHttpLocalServer::AddUploadTask(const HttpLocalUploadTask& task) {
  ZNMutexLock lock(&upload_mutex_);
  upload_tasks_.push_back(task);
}

void QVHttpLocalServer::AddResultTask(const std::wstring& result) { results_.Add(result); }

bool QVHttpLocalServer::StoreForwardedResult(const std::wstring& result, uint64_t entry,
                                             size_t keep) {
  QVStudentAnswer row;
  row.AnswerParam = result;
  row.Entry = entry;
  return StoreForwardedResult(row, keep);
}

bool QVHttpLocalServer::RecordForwardedResult(const QVStudentAnswer& forwarded) {
  if (!StoreForwardedResult(forwarded)) return false;
  results_.Recorded(forwarded);
  return true;
}

bool QVHttpLocalServer::StoreForwardedResult(const QVStudentAnswer& row, size_t keep) {
  const std::wstring& result = row.AnswerParam;
  const uint64_t entry = row.Entry;
  QVForwardedResult forwarded;
  forwarded.Student = StudentOf(result);
  forwarded.Digest = DigestOf(result);
  forwarded.Sequence = row.Forwarding;
  forwarded.Machine = row.Machine;
  const std::vector<std::wstring> refs = FileReferencesOf(result);
  QVDatabaseManager& db = QVDatabaseManager::Instance();
  if (db.MarkAnswerForwarded(result, entry, refs, forwarded, keep)) return true;
  // Its rows go all the same, each on its own: a row left behind would go
  // again after a restart, and once the clean-up has deleted its files, with
  // bare GUIDs in place of the recordings the web API already has. A
  // database that refuses those too keeps them, as it always did.
  bool deleted = db.DeleteStudentAnswer(result, entry);
  for (const std::wstring& guid : refs) deleted = db.DeleteFileUpload(guid) && deleted;
  ZN_LOG_ERROR(L"QVHttpLocalServer: a forwarded result could not be recorded in the database; "
               << (deleted ? L"its rows were deleted, a repeat after a restart goes again"
                           : L"its rows stay and it goes again after a restart"));
  return false;
}

std::vector<std::wstring> QVHttpLocalServer::FileReferencesOf(const std::wstring& result) {
  return FileReferences(ResultValue(FieldsOf(result)));
}

void QVHttpLocalServer::ClearTaskList() {
  {
    ZNMutexLock lock(&upload_mutex_);
    upload_tasks_.clear();
  }
  results_.Clear();
}

bool QVHttpLocalServer::ClearTaskListIfForwarded(const std::function<void()>& discard_files) {
  // A file being stored now was (or is about to be) answered with its name
  // but is not queued yet: it is looked at again later rather than waited
  // for on the caller's thread, or deleted unqueued.
  std::unique_lock<std::mutex> store(store_mutex_, std::try_to_lock);
  if (!store.owns_lock()) return false;
  const bool emptied = results_.IfEmpty([this] {
    ZNMutexLock upload_lock(&upload_mutex_);
    for (const HttpLocalUploadTask& task : upload_tasks_) {
      if (task.set_aside) continue;
      if (task.uploaded == 0 || !task.released) return false;
    }
    upload_tasks_.clear();
    return true;
  });
  if (!emptied) return false;
  if (discard_files) discard_files();
  return true;
}

void QVHttpLocalServer::ReleaseAwaitedUploads() {
  ZNMutexLock lock(&upload_mutex_);
  for (HttpLocalUploadTask& task : upload_tasks_) task.released = true;
}

size_t QVHttpLocalServer::GetResultTaskCount() { return results_.Owed(); }

size_t QVHttpLocalServer::GetRefusedResultCount() {
  const size_t kept = results_.Count();
  const size_t owed = results_.Owed();
  return kept > owed ? kept - owed : 0;
}

std::vector<std::wstring> QVHttpLocalServer::GetResultTasks() { return results_.Texts(); }

std::vector<HttpLocalUploadTask> QVHttpLocalServer::GetUploadTasks() {
  ZNMutexLock lock(&upload_mutex_);
  return std::vector<HttpLocalUploadTask>(upload_tasks_.begin(), upload_tasks_.end());
}

void QVHttpLocalServer::ReloadPendingTasks() {
  const int64_t record_id = papers_.RecordId();
  QVDatabaseManager& db = QVDatabaseManager::Instance();
  // The waiting results, each student's in the order they came; then the
  // existing files they refer to.
  const std::vector<std::wstring> reloaded = results_.Reload(record_id);
  const std::string url = ToAnsi(db.GetSysUrl().FileUploadUrl);
  std::wstring folder;
  {
    ZNMutexLock lock(&context_mutex_);
    folder = upload_folder_;
  }
  for (const std::wstring& text : reloaded) {
    for (const std::wstring& ref : FileReferences(ResultValue(FieldsOf(text)))) {
      QVFileUploadInfo file;
      if (!db.SelectFileUpload(ref, file) || !IsReceivedFile(file, folder) ||
          !ZNFilePathUtils::IsExistsFile(file.second)) {
        continue;
      }
      HttpLocalUploadTask task;
      task.guid = ToAnsi(file.first);
      task.local_path = ToAnsi(file.second);
      task.url = url;
      // A file already waiting (a second Start) is not uploaded twice.
      bool queued = false;
      {
        ZNMutexLock lock(&upload_mutex_);
        for (const HttpLocalUploadTask& waiting : upload_tasks_) {
          if (ZNStringUtils::CompareNoCase(FromAnsi(waiting.guid), file.first) == 0) {
            queued = true;
            break;
          }
        }
      }
      if (!queued) AddUploadTask(task);
    }
  }
  // Files received before a quit whose result has not come yet: without
  // their task the clean-up after this login would delete them, and the
  // result that follows would go with a bare GUID. A file whose result was
  // forwarded lost its row with that result's.
  std::vector<QVFileUploadInfo> files;
  if (!db.SelectAllFileUploads(files)) {
    ZN_LOG_ERROR(L"QVHttpLocalServer: the stored files could not be read");
    return;
  }
  for (const QVFileUploadInfo& file : files) {
    if (!IsReceivedFile(file, folder) || !ZNFilePathUtils::IsExistsFile(file.second)) continue;
    HttpLocalUploadTask task;
    task.guid = ToAnsi(file.first);
    task.local_path = ToAnsi(file.second);
    task.url = url;
    ZNMutexLock lock(&upload_mutex_);
    if (std::none_of(upload_tasks_.begin(), upload_tasks_.end(),
                     [&](const HttpLocalUploadTask& waiting) {
                       return ZNStringUtils::CompareNoCase(FromAnsi(waiting.guid), file.first) ==
                              0;
                     })) {
      upload_tasks_.push_back(task);
    }
  }
}

void QVHttpLocalServer::RegisterCallbacks(evhttp* http) {
  AddRoute(http, "/api2", &Guarded<&QVHttpLocalServer::FileUploadCallback>, this);
  AddRoute(http, "/api2/testResult", &Guarded<&QVHttpLocalServer::ResultSendCallback>, this);
  AddRoute(http, "/svrVersion", &Guarded<&QVHttpLocalServer::SvrVersionCallback>, this);
  AddRoute(http, "/getTaskSize", &Guarded<&QVHttpLocalServer::GetTaskSizeCallback>, this);
  AddRoute(http, "/api2/get_exam_question", &Guarded<&QVHttpLocalServer::ExamQuestionCallback>,
           this);
}

HttpServer::BodyBound QVHttpLocalServer::BodyBoundFor(const std::string& address,
                                                      const std::string& path) {
  BodyBound bound;
  if (path == "/api2/testResult") {
    bound.largest = bound.room = results_.QuotaBytes();
    return bound;
  }
  if (path != "/api2") return HttpServer::BodyBoundFor(address, path);
  // The same quota the route applies to the file itself, here to the body
  // around it, so that a machine whose files fill its quota sends no more
  // megabytes only to be refused once they have come.
  bound.largest = max_body_size_;
  ZNMutexLock lock(&upload_mutex_);
  size_t count = 0;
  uint64_t bytes = 0;
  StoredFromLocked(address, &count, &bytes);
  if (count < upload_quota_files_ && bytes < upload_quota_bytes_) {
    bound.room = std::min<uint64_t>(bound.largest, upload_quota_bytes_ - bytes + kUploadFraming);
  }
  return bound;
}

void QVHttpLocalServer::StoredFromLocked(const std::string& from, size_t* count,
                                         uint64_t* bytes) const {
  *count = 0;
  *bytes = 0;
  // Uploaded or set aside, a file stays in ExamResult until the clean-up
  // empties the queue and the folder: it counts until then.
  for (const HttpLocalUploadTask& task : upload_tasks_) {
    if (task.from != from) continue;
    ++*count;
    *bytes += task.bytes;
  }
}

void QVHttpLocalServer::OnBodyRefused(const RefusedBody& body) {
  if (body.head) {
    LogOutside(request_log_, body.address, "refused a request head", [&] {
      ZN_LOG_WARN(L"HttpLocalServer refused a request head from " << FromAnsi(body.address)
                  << L" (" << body.status << L"), counted " << body.bytes << L" bytes");
    });
    return;
  }
  if (body.path == "/api2/testResult" && body.status == 413) {
    LogOutside(request_log_, body.address, "refused a result (too large)", [&] {
      ZN_LOG_WARN(L"HttpLocalServer refused a result of " << body.bytes << L" bytes from "
                  << FromAnsi(body.address));
    });
    return;
  }
  LogOutside(request_log_, body.address, "refused a request body", [&] {
    ZN_LOG_WARN(L"HttpLocalServer refused a body of " << body.bytes << L" bytes to "
                << ZNLogQuote::Of(body.path) << L" from " << FromAnsi(body.address) << L": "
                << body.status);
  });
}

void QVHttpLocalServer::ServerThreadFunc(void* argument) {
  QVHttpLocalServer* server = static_cast<QVHttpLocalServer*>(argument);
  std::wstring folder;
  {
    ZNMutexLock lock(&server->context_mutex_);
    folder = server->upload_folder_;
  }
  const std::string ansi_folder = ToAnsi(folder);
  const int port = QVConfigManager::Instance().GetIntValue(L"LOCALSERVER", L"Port");
  if (!server->HttpServer::Start(static_cast<uint16_t>(port), 0, ansi_folder.c_str())) {
    ZN_LOG_ERROR(L"QVHttpLocalServer: cannot serve on port " << port);
  }
}

void QVHttpLocalServer::FileUploadCallback(evhttp_request* request, void* argument) {
  QVHttpLocalServer* server = static_cast<QVHttpLocalServer*>(argument);
  // The clean-up deletes the folder's files: not between this file's
  // storing and its queueing.
  std::unique_lock<std::mutex> store(server->store_mutex_);
  std::string folder = HttpServer::HandlerFolder();
  const std::wstring wide_folder = FromAnsi(folder);
  if (!ZNFilePathUtils::IsExists(wide_folder)) ZNFilePathUtils::CreateDirectories(wide_folder);
  if (!folder.empty() && folder.back() == '\\') folder.pop_back();

  evbuffer* input = evhttp_request_get_input_buffer(request);
  const size_t length = evbuffer_get_length(input);
  // Read where it lies, in the HTTP layer's blocks: made into one, a body
  // of tens of MiB would cost its size once more while it is stored.
  const UploadPartAt part = FindUploadPart(
      input, MultipartBoundary(
                 evhttp_find_header(evhttp_request_get_input_headers(request), "Content-Type")));

  // Refused before anything is written: one machine sending file after
  // file would otherwise fill the disk and the queue ahead of its class.
  const std::string from = PeerAddress(request);
  if (part.ok) {
    int refusal = 0;
    {
      ZNMutexLock lock(&server->upload_mutex_);
      size_t count = 0;
      uint64_t bytes = 0;
      server->StoredFromLocked(from, &count, &bytes);
      if (part.size > server->upload_quota_bytes_) {
        refusal = 413;
      } else if (count >= server->upload_quota_files_ ||
                 bytes > server->upload_quota_bytes_ - part.size) {
        refusal = 429;
      } else if (!RoomOnDrive(wide_folder, part.size, server->upload_disk_reserve_)) {
        refusal = 507;
      }
    }
    if (refusal) {
      SendStatus(request, refusal,
                 refusal == 413   ? "Payload Too Large"
                 : refusal == 429 ? "Too Many Requests"
                                  : "Insufficient Storage");
      LogOutside(server->request_log_, from, "refused a file", [&] {
        ZN_LOG_WARN(L"HttpLocalServer refused a file of " << part.size << L" bytes from "
                    << FromAnsi(from) << L": " << refusal);
      });
      return;
    }
  }

  const std::string guid = ZNGuid::CreateGUIDA();
  std::string final_path;
  if (part.ok && !guid.empty()) {
    const std::string temporary = folder + "\\" + guid;
    if (WriteFileFrom(temporary, input, part.offset, part.size)) {
      final_path = temporary;
      if (!part.extension.empty()) {
        const std::string named = temporary + part.extension;
        DeleteFileA(named.c_str());
        // Should the rename fail the file stays whole under the GUID alone.
        if (MoveFileA(temporary.c_str(), named.c_str())) final_path = named;
      }
    } else {
      std::printf("cant open the file");
      std::fflush(stdout);
    }
  }

  // A file that was not stored gets no name: the student client then knows
  // the upload failed, and no task waits for a file that is not there.
  if (final_path.empty()) {
    SendReply(request, "{\"img_path\":\"\"}");
    LogOutside(server->request_log_, from, "recv file failed", [&] {
      ZN_LOG_WARN(L"HttpLocalServer recv file failed, body length:" << length
                  << L", well-formed:" << part.ok);
    });
    return;
  }
  if (server->upload_stored_hook_) server->upload_stored_hook_();
  SendReply(request, "{\"img_path\":\"" + guid + "\"}");

  HttpLocalUploadTask task;
  task.guid = guid;
  task.local_path = final_path;
  task.url = ToAnsi(QVDatabaseManager::Instance().GetSysUrl().FileUploadUrl);
  task.from = from;
  task.bytes = part.size;
  server->AddUploadTask(task);
  store.unlock();

  const std::wstring wide_guid = FromAnsi(guid);
  const std::wstring wide_path = FromAnsi(final_path);
  HWND window;
  {
    ZNMutexLock lock(&server->context_mutex_);
    window = server->window_;
  }
  QVFileUploadInfo* saved = new QVFileUploadInfo(wide_guid, wide_path);
  PostPayload(window, WM_QV_DB_SAVE_UPLOAD, saved, reinterpret_cast<WPARAM>(saved), 0);
  ZN_LOGF_DEBUG(L"HttpLocalServer recv file, guid:%s, filepath:%s", wide_guid.c_str(),
                wide_path.c_str());
}

void QVHttpLocalServer::ResultSendCallback(evhttp_request* request, void* argument) {
  QVHttpLocalServer* server = static_cast<QVHttpLocalServer*>(argument);
  const std::string from = PeerAddress(request);
  evbuffer* input = evhttp_request_get_input_buffer(request);
  const size_t length = evbuffer_get_length(input);
  const size_t quota_bytes = server->results_.QuotaBytes();
  // Refused before it is copied: a result is a short form, and a body of
  // many megabytes would be copied several times over as wide text.
  if (length > quota_bytes) {
    SendStatus(request, 413, "Payload Too Large");
    LogOutside(server->request_log_, from, "refused a result (too large)", [&] {
      ZN_LOG_WARN(L"HttpLocalServer refused a result of " << length << L" bytes from "
                  << FromAnsi(from));
    });
    return;
  }
  std::string address;
  std::string unused;
  SplitRequestUrl(QVDatabaseManager::Instance().GetSysUrl().ExamResultListUrl, address, unused);

  if (server->result_body_hook_) server->result_body_hook_(length);
  std::string body(length, '\0');
  if (length) evbuffer_copyout(input, &body[0], length);
  body.resize(std::strlen(body.c_str()));  // the text ends at a NUL

  const std::wstring wide_body = FromAnsi(body);
  const std::wstring result = FromAnsi(address) + wide_body;
  uint64_t entry = 0;
  const QVResultQueue::Receipt receipt = server->results_.Receive(result, from, length, &entry);
  if (receipt == QVResultQueue::Receipt::kOverQuota) {
    SendStatus(request, 429, "Too Many Requests");
    LogOutside(server->request_log_, from, "refused a result (too many wait)", [&] {
      ZN_LOG_WARN(L"HttpLocalServer refused a result from " << FromAnsi(from)
                  << L": too many of its results wait");
    });
    return;
  }
  if (receipt == QVResultQueue::Receipt::kNotKept) {
    SendStatus(request, 503, "Service Unavailable");
    LogOutside(server->request_log_, from, "could not keep a result", [&] {
      ZN_LOG_ERROR(L"HttpLocalServer could not keep a result from " << FromAnsi(from)
                   << L"; the student is told to send it again");
    });
    return;
  }
  // A repeat of the student's latest result (the last that waits, or the
  // one forwarded last) is the same result: answered as received, forwarded
  // once.
  SendReply(request, kResultReply);
  if (receipt == QVResultQueue::Receipt::kRepeat) {
    LogOutside(server->request_log_, from, "recv a result already waiting", [&] {
      ZN_LOG_DEBUG(L"HttpLocalServer recv a result already waiting, from " << FromAnsi(from));
    });
    return;
  }

  HWND window;
  {
    ZNMutexLock lock(&server->context_mutex_);
    window = server->window_;
  }
  const std::wstring paper_id = FieldOf(FormFields(wide_body), L"paper_id");
  if (!paper_id.empty()) {
    QVStudentAnswer* answer = new QVStudentAnswer;
    answer->PaperId = ZNStringUtils::ConvertStringToInt64(paper_id.c_str());
    answer->AnswerParam = result;
    answer->Entry = entry;
    PostPayload(window, WM_QV_DB_SAVE_ANSWER, answer, reinterpret_cast<WPARAM>(answer), 0);
  }
  ZN_LOG_DEBUG(L"HttpLocalServer recv result, recordId:" << ZNLogQuote::Of(paper_id)
               << L", answer:" << ZNLogQuote::WithDigest(result));
}

void QVHttpLocalServer::LogRouteFailure(evhttp_request* request, void* argument,
                                        const wchar_t* what, const char* kind) {
  QVHttpLocalServer* server = static_cast<QVHttpLocalServer*>(argument);
  LogOutside(server->request_log_, PeerAddress(request), kind, [&] {
    const char* uri = evhttp_request_get_uri(request);
    ZN_LOG_ERROR(L"HttpLocalServer: a request to " << ZNLogQuote::Of(std::string(uri ? uri : ""))
                 << L" failed: " << what);
  });
}

void QVHttpLocalServer::SvrVersionCallback(evhttp_request* request, void* argument) {
  QVHttpLocalServer* server = static_cast<QVHttpLocalServer*>(argument);
  std::string version;
  {
    ZNMutexLock lock(&server->context_mutex_);
    version = server->version_;
  }
  SendReply(request, version);
}

void QVHttpLocalServer::GetTaskSizeCallback(evhttp_request* request, void* argument) {
  QVHttpLocalServer* server = static_cast<QVHttpLocalServer*>(argument);
  char text[24];
  std::snprintf(text, sizeof(text), "%d", static_cast<int>(server->GetResultTaskCount()));
  SendReply(request, text);
}

void QVHttpLocalServer::ExamQuestionCallback(evhttp_request* request, void* argument) {
  QVHttpLocalServer* server = static_cast<QVHttpLocalServer*>(argument);
  // During an exam every student asks with the same address: once one has
  // been found to match the cached paper, the same address is answered
  // without taking the query apart again.
  const char* uri = evhttp_request_get_uri(request);
  {
    const std::string paper = server->papers_.ForAddress(uri);
    if (!paper.empty()) {
      server->SendPaper(request, paper);
      return;
    }
  }
  PaperKey key;
  evkeyvalq query = {};  // the parser initialises it
  if (evhttp_parse_query(uri, &query) == 0) {
    if (const char* value = evhttp_find_header(&query, "school_id")) {
      key.school_id = FromAnsi(value);
    }
    if (const char* value = evhttp_find_header(&query, "classroom_id")) {
      key.classroom_id = FromAnsi(value);
    }
    if (const char* value = evhttp_find_header(&query, "record_id")) {
      key.record_id = ZNStringUtils::ConvertStringToInt64(FromAnsi(value).c_str());
    }
  }
  evhttp_clear_headers(&query);

  const std::string paper = server->papers_.Find(key, uri);
  if (!paper.empty()) {
    server->SendPaper(request, paper);
    return;
  }
  // Not cached yet: the cached paper stays for the requests that match it
  // while this one waits for the web API.
  server->WaitForPaper(request, key);
}

void QVHttpLocalServer::WaitForPaper(evhttp_request* request, const PaperKey& key) {
  const bool pending =
      std::any_of(paper_pending_.begin(), paper_pending_.end(),
                  [&](const PendingPaper& fetch) { return fetch.key == key; });
  const bool context = papers_.IsContext(key);
  const std::string from = PeerAddress(request);
  // The bound on fetches is for other ids: requests for ids of every kind
  // must not leave the class without its own paper, which is one fetch more
  // at most.
  if (paper_waiting_.size() >= kMaxPaperWaiting ||
      (!pending && !context && paper_pending_.size() >= kMaxPaperFetches)) {
    SendReply(request, std::string());
    LogOutside(request_log_, from, "answered a paper request empty", [] {
      ZN_LOG_WARN(L"HttpLocalServer: too many paper requests wait, one answered empty");
    });
    return;
  }
  // One fetch of other ids per machine: a machine asking for id after id
  // would otherwise keep every place taken and the web API busy.
  if (!pending && !context &&
      std::any_of(paper_pending_.begin(), paper_pending_.end(),
                  [&](const PendingPaper& fetch) {
                    return !fetch.context && fetch.from == from;
                  })) {
    SendReply(request, std::string());
    LogOutside(request_log_, from, "answered a stray paper request empty", [&] {
      ZN_LOG_WARN(L"HttpLocalServer: a paper of other ids is being fetched for " << FromAnsi(from)
                  << L", another one answered empty");
    });
    return;
  }
  paper_waiting_.emplace_back(request, key);
  t_answered = request;  // the fetch answers it; no one else may
  if (pending) return;
  paper_pending_.push_back(PendingPaper{key, from, context});
  {
    // The class's own paper is fetched before any other ids'.
    std::lock_guard<std::mutex> lock(paper_mutex_);
    if (context) {
      paper_queue_.push_front(key);
    } else {
      paper_queue_.push_back(key);
    }
  }
  paper_wanted_.notify_one();
}

void QVHttpLocalServer::PaperFetchFunc(void* argument) {
  QVHttpLocalServer* server = static_cast<QVHttpLocalServer*>(argument);
  for (;;) {
    FetchedPaper fetched;
    {
      std::unique_lock<std::mutex> lock(server->paper_mutex_);
      server->paper_wanted_.wait(
          lock, [&] { return server->paper_stop_ || !server->paper_queue_.empty(); });
      if (server->paper_stop_) return;
      fetched.key = server->paper_queue_.front();
      server->paper_queue_.pop_front();
    }
    fetched.code = server->FetchPaper(fetched.key, &fetched.reply);
    {
      std::lock_guard<std::mutex> lock(server->paper_mutex_);
      server->paper_fetched_.push_back(std::move(fetched));
    }
    // With the loop ended its requests are gone; the next Start drops what
    // was fetched for them.
    server->WakeLoop();
  }
}

int QVHttpLocalServer::FetchPaper(const PaperKey& key, std::string* reply) {
  std::wstring address;
  ZNStringUtils::Format(address,
                        QVDatabaseManager::Instance().GetSysUrl().ExamQuestionListUrl.c_str(),
                        EncodeQueryValue(key.school_id).c_str(),
                        EncodeQueryValue(key.classroom_id).c_str(), key.record_id);
  std::wstring versioned;
  ZNStringUtils::Format(versioned, L"%ls&client_version=%ls", address.c_str(),
                        QVPathUtils::GetClientVersion().c_str());
  const int code = question_client_.GetUnlessAborted(SignRequestUrl(versioned), reply, 5,
                                                     paper_fetch_timeout_s_);
  // What came of a failed transfer (a reply cut at its bound) is no answer
  // to pass on: the waiting students get an empty one and ask again.
  if (code != 0) reply->clear();
  return code;
}

void QVHttpLocalServer::OnLoopWake() { AnswerFetchedPapers(); }

void QVHttpLocalServer::AnswerFetchedPapers() {
  std::vector<FetchedPaper> fetched;
  {
    std::lock_guard<std::mutex> lock(paper_mutex_);
    fetched.swap(paper_fetched_);
  }
  for (const FetchedPaper& item : fetched) {
    const bool cacheable = item.code == 0 && IsServablePaper(item.reply);
    const std::string paper = papers_.Take(item.key, item.reply, cacheable);
    if (cacheable) {
      ZN_LOG_DEBUG(L"HttpLocalServer reload exam info:" << ZNLogQuote::WithDigest(item.reply));
    }
    const std::string& body = paper.empty() ? item.reply : paper;
    paper_pending_.erase(std::remove_if(paper_pending_.begin(), paper_pending_.end(),
                                        [&](const PendingPaper& fetch) {
                                          return fetch.key == item.key;
                                        }),
                         paper_pending_.end());
    // Replying may free a request whose student has gone; each is taken
    // off the list before it is answered.
    std::vector<evhttp_request*> answer;
    for (auto it = paper_waiting_.begin(); it != paper_waiting_.end();) {
      if (it->second == item.key) {
        answer.push_back(it->first);
        it = paper_waiting_.erase(it);
      } else {
        ++it;
      }
    }
    // The students waiting for one fetch share one copy of what it brought.
    for (evhttp_request* request : answer) SendPaper(request, body);
  }
}

void QVHttpLocalServer::SendPaper(evhttp_request* request, const std::string& paper) {
  auto served = std::find_if(served_papers_.begin(), served_papers_.end(),
                             [&](const std::shared_ptr<const std::string>& kept) { return *kept == paper; });
  std::shared_ptr<const std::string> shared;
  if (served != served_papers_.end()) {
    shared = *served;
    served_papers_.erase(served);
  } else {
    shared = std::make_shared<const std::string>(paper);
  }
  served_papers_.push_front(shared);
  if (served_papers_.size() > kMaxOtherPapers + 1) served_papers_.pop_back();
  SendSharedReply(request, shared);
}

void QVHttpLocalServer::OnLoopEnded() {
  // Requests still tied to a connection are freed with it by the HTTP layer;
  // one whose student left meanwhile belongs to no connection and is ours.
  for (const auto& waiting : paper_waiting_) {
    if (!evhttp_request_get_connection(waiting.first)) evhttp_request_free(waiting.first);
  }
  paper_waiting_.clear();
  paper_pending_.clear();
  std::lock_guard<std::mutex> lock(paper_mutex_);
  paper_queue_.clear();
  paper_fetched_.clear();
}

void QVHttpLocalServer::FileUploadFunc(void* argument) {
  QVHttpLocalServer* server = static_cast<QVHttpLocalServer*>(argument);
  while (!server->upload_stop_) {
    server->UploadPass();
    ZNThread::Sleep(kWorkerPauseMs);
  }
}

bool QVHttpLocalServer::UploadPass() {
  const uint64_t now = upload_clock_ ? upload_clock_() : GetTickCount64();
  HttpLocalUploadTask copy;
  {
    ZNMutexLock lock(&upload_mutex_);
    // The machines take turns: the first waiting file of the machine whose
    // turn it is goes next, so a machine with a long backlog gets one file
    // through per round, as every other machine does. A file pausing after
    // a failure lets the others go.
    std::vector<std::string> waiting;
    for (const HttpLocalUploadTask& task : upload_tasks_) {
      if (task.uploaded == 0 && !task.set_aside) waiting.push_back(task.from);
    }
    upload_turns_.Waiting(waiting);
    auto next = upload_tasks_.end();
    for (auto it = upload_tasks_.begin(); it != upload_tasks_.end(); ++it) {
      if (it->uploaded != 0 || it->set_aside || it->next_try_ms > now) continue;
      if (next == upload_tasks_.end() ||
          upload_turns_.PlaceOf(it->from) < upload_turns_.PlaceOf(next->from)) {
        next = it;
      }
    }
    if (next == upload_tasks_.end()) return false;
    upload_turns_.Served(next->from);
    copy = *next;
  }
  // A failed try: the file pauses, longer after each failure in a row, and
  // goes behind the files queued after it. Only a file that is gone is at
  // fault itself, and only such a file is set aside after enough tries in a
  // row; a file that is there but held by another program (a virus scanner
  // opening a new recording) and whatever the upload server answers are
  // tried again, for as long as the worker runs.
  auto failed = [&](bool own_fault, const std::wstring& why) {
    ZNMutexLock lock(&upload_mutex_);
    for (auto it = upload_tasks_.begin(); it != upload_tasks_.end(); ++it) {
      HttpLocalUploadTask& task = *it;
      if (task.guid != copy.guid || task.uploaded != 0 || task.set_aside) continue;
      const int in_a_row = own_fault ? ++task.tries : ++task.server_failures;
      if (own_fault && task.tries >= kMaxUploadTries) {
        task.set_aside = true;
        ZN_LOG_WARN(L"HttpLocalServer upload set aside, guid:" << FromAnsi(task.guid)
                    << L", local_path:" << FromAnsi(task.local_path) << L", reason:" << why);
        break;
      }
      uint64_t pause = upload_pause_first_ms_;
      for (int n = 1; n < in_a_row && pause < upload_pause_most_ms_; ++n) pause *= 2;
      if (pause > upload_pause_most_ms_) pause = upload_pause_most_ms_;
      // From the failure, not from the pass's start: a slow failure (a
      // time-out) still leaves the whole pause.
      task.next_try_ms = (upload_clock_ ? upload_clock_() : GetTickCount64()) + pause;
      LogOutside(upload_log_, own_fault ? "the file" : "the upload server",
                 own_fault ? "an upload the file failed" : "an upload the server failed", [&] {
                   ZN_LOG_WARN(L"HttpLocalServer upload failed, guid:" << FromAnsi(task.guid)
                               << L", " << why << L", tries in a row:" << in_a_row
                               << L", tried again in " << pause << L" ms");
                 });
      upload_tasks_.splice(upload_tasks_.end(), upload_tasks_, it);
      break;
    }
  };

  if (copy.local_path.empty() || !ZNFilePathUtils::IsExistsFile(FromAnsi(copy.local_path))) {
    failed(true, L"no such file");
    return true;
  }
  {
    HANDLE file = CreateFileA(copy.local_path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      const bool gone = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
      failed(gone, (gone ? L"no such file (" : L"the file cannot be opened now (") +
                       std::to_wstring(error) + L")");
      return true;
    }
    CloseHandle(file);
    ZNMutexLock lock(&upload_mutex_);
    for (HttpLocalUploadTask& task : upload_tasks_) {
      if (task.guid == copy.guid) task.tries = 0;
    }
  }
  if (upload_stop_) return false;
  std::string response;
  const int code = upload_client_.Upload(copy.url, copy.local_path, &response, nullptr);
  // A stop ends the transfer: not the server's failure, the file goes at
  // the next Start as it would have.
  if (upload_stop_) return false;

  // Only an address the upload server names is an upload. A gateway's error
  // page, an error object, a reply cut short or one naming an empty address
  // means the file did not arrive, or arrived where nobody can find it: the
  // result that refers to it would lose its recording.
  std::string net_path;
  ZNJsonValue root;
  if (code == 0 && IsJsonObject(response, root) && root.IsMember("img_path") &&
      root["img_path"].IsString()) {
    net_path = root["img_path"].AsString();
  }
  if (net_path.empty()) {
    failed(false, L"url:" + ZNLogQuote::Of(copy.url) + L", error code:" + std::to_wstring(code) +
                      L", reply:" + ZNLogQuote::Of(response));
    return true;
  }
  ZN_LOGF_DEBUG(L"HttpLocalServer upload file successfully, url:%s, local_path:%s, net_path:%s",
                ZNLogQuote::Of(copy.url).c_str(), FromAnsi(copy.local_path).c_str(),
                ZNLogQuote::Of(net_path).c_str());
  ZNMutexLock lock(&upload_mutex_);
  const std::wstring guid = FromAnsi(copy.guid);
  for (HttpLocalUploadTask& task : upload_tasks_) {
    if (ZNStringUtils::CompareNoCase(FromAnsi(task.guid), guid) == 0) {
      task.net_path = net_path;
      task.uploaded = 1;
      break;
    }
  }
  return true;
}

void QVHttpLocalServer::HttpRequestFunc(void* argument) {
  QVHttpLocalServer* server = static_cast<QVHttpLocalServer*>(argument);
  while (!server->result_stop_) {
    server->ResultPass();
    // Markers whose forwarding the database holds: a few per pass, so a
    // start after thousands of them costs the results no more than that.
    server->results_.ForgetSpentMarkers(kSpentMarkersPerPass);
    ZNThread::Sleep(kWorkerPauseMs);
  }
}

bool QVHttpLocalServer::QueueReceivedFile(const std::wstring& guid) {
  if (!IsGuidText(guid)) return false;
  std::wstring folder;
  {
    ZNMutexLock lock(&context_mutex_);
    folder = upload_folder_;
  }
  if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((folder + guid + L"*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  std::wstring name;
  do {
    const std::wstring candidate = found.cFileName;
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
        (candidate.size() == guid.size() || candidate[guid.size()] == L'.')) {
      name = candidate;
      break;
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
  if (name.empty()) return false;
  HttpLocalUploadTask task;
  task.guid = ToAnsi(guid);
  task.local_path = ToAnsi(folder + name);
  task.url = ToAnsi(QVDatabaseManager::Instance().GetSysUrl().FileUploadUrl);
  AddUploadTask(task);
  ZN_LOG_INFO(L"HttpLocalServer queued a file received earlier, guid:" << guid);
  return true;
}

bool QVHttpLocalServer::ResultPass() {
  // The text is copied and the queue's lock let go before anything is sent:
  // the result route and "/getTaskSize" take that lock on the server's only
  // loop thread, so holding it through a slow POST would stall every
  // student. Only this worker removes or moves texts, so the result stays
  // put meanwhile and is removed after its POST succeeded.
  auto ready = [this](const std::wstring& text) {
    for (const std::wstring& ref : FileReferences(ResultValue(FieldsOf(text)))) {
      bool known = false;
      {
        ZNMutexLock upload_lock(&upload_mutex_);
        for (const HttpLocalUploadTask& task : upload_tasks_) {
          if (ZNStringUtils::CompareNoCase(FromAnsi(task.guid), ref) != 0) continue;
          known = true;
          // A set-aside file's reference is sent as it is.
          if (!task.set_aside && task.uploaded != 1) return false;
          break;
        }
      }
      // A file received before a restart whose result came after it.
      if (!known && QueueReceivedFile(ref)) return false;
    }
    return true;
  };
  QVResultQueue::Task next;
  if (!results_.Next(ready, &next)) return false;
  const std::wstring& text = next.text;

  std::string address;
  std::string utf8_fields;
  SplitRequestUrl(text, address, utf8_fields);
  std::wstring fields = ZNStringConvert::FromUtf8(utf8_fields);
  // The web API's address as it is now: a result received (or stored) under
  // an address since changed goes where the web API is.
  std::string current;
  std::string unused;
  SplitRequestUrl(QVDatabaseManager::Instance().GetSysUrl().ExamResultListUrl, current, unused);
  if (!current.empty()) address = current;

  const std::vector<std::wstring> refs = FileReferences(ResultValue(fields));
  {
    ZNMutexLock upload_lock(&upload_mutex_);
    for (const std::wstring& ref : refs) {
      for (const HttpLocalUploadTask& task : upload_tasks_) {
        if (ZNStringUtils::CompareNoCase(FromAnsi(task.guid), ref) != 0) continue;
        if (!task.set_aside && task.uploaded == 1) {
          ZNStringUtils::ReplaceNoCase(fields, ref.c_str(), FromAnsi(task.net_path).c_str());
        }
        break;
      }
    }
  }

  std::string response;
  const int code = result_client_.Post(address, ZNStringConvert::ToUtf8(fields), &response, 5, 10);
  const long status = result_client_.LastStatus();
  const QVResultQueue::Outcome outcome = QVResultQueue::OutcomeOf(code, status, response);
  if (outcome != QVResultQueue::Outcome::kForwarded) {
    results_.Finish(next, outcome,
                    L"transfer " + std::to_wstring(code) + L", status " + std::to_wstring(status) +
                        L", " + std::to_wstring(response.size()) + L" bytes of reply");
    return false;
  }

  const std::map<std::wstring, std::wstring> form = FormFields(fields);
  const std::wstring paper_text = FieldOf(form, L"paper_id");
  const std::wstring student_text = FieldOf(form, L"student_id");
  const int64_t paper_id = ZNStringUtils::ConvertStringToInt64(paper_text.c_str());
  // Without both ids there is no student's exam to report on.
  if (!paper_text.empty() && !student_text.empty()) {
    QVHttpRequestManager::Instance().SendExamStateReq(
        FieldOf(form, L"school_id"), FieldOf(form, L"classroom_id"), paper_id,
        ZNStringUtils::ConvertStringToInt64(student_text.c_str()), L"", kQVExamStateFinished, 0,
        0, nullptr);
  }
  // The files this result referred to have reached the web API with it:
  // the clean-up need not keep them for it any longer.
  {
    ZNMutexLock upload_lock(&upload_mutex_);
    for (HttpLocalUploadTask& task : upload_tasks_) {
      for (const std::wstring& ref : refs) {
        if (ZNStringUtils::CompareNoCase(FromAnsi(task.guid), ref) == 0) task.released = true;
      }
    }
  }
  const std::vector<QVStudentAnswer> gone = results_.Finish(next, outcome, std::wstring());
  HWND window;
  {
    ZNMutexLock context_lock(&context_mutex_);
    window = window_;
  }
  // The window removes each one's row and records it as forwarded, the
  // forwarded one last (refused ones it replaced go before it).
  for (const QVStudentAnswer& done : gone) {
    QVStudentAnswer* forwarded = new QVStudentAnswer(done);
    PostPayload(window, WM_QV_DB_DELETE_ANSWER, forwarded,
                static_cast<WPARAM>(static_cast<uint32_t>(done.PaperId)),
                reinterpret_cast<LPARAM>(forwarded));
  }
  ZN_LOG_DEBUG(L"HttpLocalServer forwarded a result of " << text.size() << L" characters ("
               << DigestOf(text) << L"), status " << status << L"; "
               << GetResultTaskCount() << L" wait");
  return true;
}

}  // namespace ZnLib
