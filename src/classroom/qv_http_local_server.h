#ifndef SRC_CLASSROOM_QV_HTTP_LOCAL_SERVER_H_
#define SRC_CLASSROOM_QV_HTTP_LOCAL_SERVER_H_

#include <windows.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/foundation/zn_mutex.h"
#include "common/foundation/zn_singleton.h"
#include "common/foundation/zn_thread.h"
#include "src/classroom/http_server.h"
#include "src/classroom/qv_paper_cache.h"
#include "src/client/log_throttle.h"
#include "src/classroom/qv_result_queue.h"
#include "src/classroom/taking_turns.h"
#include "src/client/qv_http_client.h"

struct evhttp;
struct evhttp_request;

namespace ZnLib {

// One file received from a student client and waiting for its upload.
struct HttpLocalUploadTask {
  std::string guid;        // the name the student client refers to the file by
  std::string local_path;  // where the file lies, in ExamResult
  std::string net_path;    // the upload server's address for it; empty until uploaded
  std::string url;         // the upload address
  int uploaded = 0;        // 1 once the upload server gave a net path
  // Failed tries in a row that were the file's own fault (the file is
  // gone); after enough of them the task is set aside.
  int tries = 0;
  // Set aside: never tried again; results referring to it are sent with the
  // reference unchanged, as for an unknown GUID. Only a file of its own
  // fault is; a failure of the upload server never sets a file aside.
  bool set_aside = false;
  // Tries in a row that the upload server failed (no answer, a cut reply,
  // an error page, a reply that names no address) or that found the file
  // held by another program, and the upload worker's
  // clock (milliseconds) before which the file is not tried again: the
  // pause grows with each such failure, and files not pausing go meanwhile.
  int server_failures = 0;
  uint64_t next_try_ms = 0;
  // The student posts the result that refers to a file only after its
  // upload, and that result needs the file's net path: an uploaded task (and
  // its file) is kept for it. Released: the clean-up no longer waits for
  // that result, because a result referring to the file was forwarded, or a
  // later exam started without one coming. A released task still lends its
  // net path to a late result until the clean-up empties the queues.
  bool released = false;
  // The address the file came from (empty for one queued from the
  // database) and its size: what it counts against that machine's share.
  std::string from;
  size_t bytes = 0;
};

// Payload of message 1036 (WM_QV_DB_SAVE_ANSWER): wParam carries a heap
// QVStudentAnswer, the received copy's row (paper id, text and the copy's
// spool entry), which the receiver stores and frees.
// Payload of message 1037 (WM_QV_DB_DELETE_ANSWER): wParam carries the low 32
// bits of the forwarded result's paper id, lParam a heap QVStudentAnswer
// naming the forwarded copy's row (its text and spool entry, the
// StudentAnswer row's key), which the receiver frees. Only that row is
// deleted, so other results of the same paper, and another copy of the same
// result, that still wait keep their stored copy; the receiver hands it to
// StoreForwardedResult, which also records it as forwarded.

// The classroom's local HTTP server for student clients, with the two workers
// that forward what it receives.
//
// Student clients upload answer files ("/api2"), send results
// ("/api2/testResult"), fetch the exam's question list
// ("/api2/get_exam_question") and ask the version ("/svrVersion") and the
// number of results not yet forwarded ("/getTaskSize").
//
// The question list of the exam context that Start was given is served from
// the cached paper (QVPaperCache: SetExamInfo's, or the first servable one
// fetched for it). A login with no exam running gives record 0: the class then asks with
// the record of the exam started later, which is learnt once, until the next
// Start: after SetExamInfo gave the teacher's paper, the first record of the
// login's school and classroom whose paper from the web API has the same
// question ids becomes the context and is answered with the teacher's paper.
// Until then every request is answered from its own fetch, kept apart like
// other ids; the teacher's paper is served to no one but record 0 before the
// web API has answered once for the class's record with it (a class that
// asked before SetExamInfo is learnt from its kept paper at once). A stale
// record whose paper has the same questions could be learnt in its place
// (it gets the same questions); a second exam of the same login is kept apart
// like other ids. A request naming other ids (a stale client still asking
// for the previous exam) never moves the context or the cached paper: it is
// answered from a paper fetched for its own ids, and a few such papers are
// kept apart for the next request naming them. On a miss the paper is
// fetched by a worker and the request answered when it arrives.
//
// Every answer to a request the server takes is 200 "OK" with the HTTP
// layer's default content type (the student clients rely on exactly these
// answers). A request it does not take gets a status that says so, and
// nothing of it is kept: a result or a file refused by its machine's share
// or its size (413, 429); a file that would leave the exam folder's drive
// with less than its reserve free (507); one that could not be kept, whose
// route failed, or that passes what all machines may send at once (503); a
// head or a chunk line that passes its bound (400); a head that takes too
// long, or a body slower than 30 s and a second for every 16 KiB of it
// that came (408);
// and the HTTP layer's own answers (400 for a head it cannot read, 404 for
// a path without a route, 501 for a method it does not serve).
//
// The lines that refused or failed requests write to the program's log are
// thinned out per student machine and kind (LogThrottle): a machine sending
// junk at full speed costs a line now and then, not one per request.
//
// Files land in ExamResult only, named by a fresh GUID plus a sanitised
// extension; nothing a student sends can name a path. Every received item is
// also posted to the main window (1035, 1036), which stores it, so that a
// restart loses nothing: Start queues the stored results again. The server's
// threads never touch the databases themselves: a result is written to the
// result spool (QVResultSpool, kept by QVResultQueue) before the student is
// told it was received and stays there until it was forwarded, and the next
// Start queues what the spool holds in the order it came and stores what
// the window had not, so a crash loses nothing either. A result that cannot
// be kept is answered 503 and the student client sends it again. A waiting
// result goes to the web API's address as the database gives it at the
// time of sending; its stored text (the window's row) keeps the address it
// was received under.
//
// Lock order: the result queue's lock before the upload queue mutex. No lock
// is held through a transfer and no route waits for one, so a slow web API
// never holds up a route: a request for a paper that is not cached waits on
// its own, and requests that match the cached paper are answered meanwhile.
class QVHttpLocalServer : public HttpServer {
 public:
  QVHttpLocalServer();
  ~QVHttpLocalServer();
  QVHttpLocalServer(const QVHttpLocalServer&) = delete;
  QVHttpLocalServer& operator=(const QVHttpLocalServer&) = delete;

  // Stores the exam context and the window, starts the server thread and the
  // upload worker unless they run, queues the stored pending results again
  // (ReloadPendingTasks), then starts the result worker unless it runs.
  // Called on the UI thread after each login.
  void Start(const std::wstring& schoolId, const std::wstring& classroomId, int64_t recordId,
             HWND window);
  // Stop, then a log line.
  void Quit();
  // Ends the loop and the workers and joins all four threads; a later Start
  // binds the port again. The queues are kept, and the cached paper too
  // unless Start names another exam context.
  void Stop();

  // The raw reply of an exam-paper-by-id request becomes the cached paper
  // that "/api2/get_exam_question" serves, but only a reply this server
  // would cache from its own fetch: a JSON object whose "code" is the
  // integer 0. Anything else (a proxy's error page, a "code" 1) leaves the
  // served paper as it was and gives false. Any thread.
  bool SetExamInfo(const std::string& paper);
  // Whether `reply` is a paper worth serving, by the rule above.
  static bool IsServablePaper(const std::string& reply);

  // Appends a copy; no duplicate check.
  void AddUploadTask(const HttpLocalUploadTask& task);
  // Appends unless it is its student's latest result already (see
  // QVResultQueue).
  void AddResultTask(const std::wstring& result);
  // Empties the upload queue, then the result queue. The cached paper stays.
  void ClearTaskList();
  // Empties the upload queue, as ClearTaskList does, only when nothing in
  // the queues is still owed to the web API: no result owed (those the web
  // API refused stay kept, see QVResultQueue), no file still
  // uploading, no uploaded file whose result may still come (see
  // `released`). Checked and emptied under both locks at once, so a result
  // the loop thread queues meanwhile is either seen or arrives after the
  // queues were emptied. True when it emptied them; `discard_files` then
  // runs (deleting the received files) before any file arriving meanwhile
  // is stored, and a file being stored right now makes it false: a file
  // answered with its name is never deleted before it is queued.
  bool ClearTaskListIfForwarded(const std::function<void()>& discard_files = nullptr);
  // A new exam starts: the files uploaded so far stop holding up the
  // clean-up waiting for their results (see `released`).
  void ReleaseAwaitedUploads();
  // Queues every stored result, those of the exam context's record id first,
  // and the existing files they refer to; then every other stored file that
  // still exists (uploaded before a quit, its result still to come), which
  // is uploaded again and holds up the clean-up as a file awaiting its
  // result does. Runs on the thread that owns the databases.
  void ReloadPendingTasks();
  // The file references (GUIDs as the upload route answered them) of a
  // result text as the server queues it.
  static std::vector<std::wstring> FileReferencesOf(const std::wstring& result);

  // The largest request body accepted (a bigger one is refused by its head,
  // before any of it is read). Takes effect at the next Start.
  void SetMaxBodySize(size_t bytes) { max_body_size_ = bytes; }
  size_t GetMaxBodySize() const { return max_body_size_; }
  static constexpr size_t kDefaultMaxBodySize = 64u * 1024u * 1024u;

  // What the server's clients keep of a reply at most: a reply without end
  // fails its transfer once it passes this, rather than growing a string
  // until the process has no room left. A result's reply is a short JSON
  // object and an upload's names one address; a paper of many questions
  // takes a few hundred KiB.
  static constexpr size_t kMaxResultReply = 64u * 1024u;
  static constexpr size_t kMaxUploadReply = 64u * 1024u;
  static constexpr size_t kMaxPaperReply = 4u * 1024u * 1024u;
  // The whole time an upload to the upload server may take (see
  // QVHttpClient::SetUploadTimeLimit); a test shortens it. Set it before
  // Start.
  void SetUploadTimeLimitForTesting(int base_seconds, int64_t bytes_per_second) {
    upload_client_.SetUploadTimeLimit(base_seconds, bytes_per_second);
  }

  // The whole time a paper fetch may take, 10 s; a test holds a fetch at
  // the web API longer than the class it watches takes.
  void SetPaperFetchTimeoutForTesting(int seconds) { paper_fetch_timeout_s_ = seconds; }
  // Runs in the result route with the body's size before the body is
  // copied: a test throws from it as a failed allocation would. Set it
  // before the requests it is meant for; the loop thread reads it.
  void SetResultBodyHookForTesting(std::function<void(size_t)> hook) {
    result_body_hook_ = std::move(hook);
  }
  // Runs in the upload route once the file is stored and before it is
  // queued; set it before the uploads it is meant for.
  void SetUploadStoredHookForTesting(std::function<void()> hook) {
    upload_stored_hook_ = std::move(hook);
  }
  // The clock that spaces the log lines of refused requests (milliseconds).
  void SetLogClockForTesting(std::function<uint64_t()> clock) {
    request_log_.SetClockForTesting(std::move(clock));
  }

  // What one student machine (one source address) may have waiting in the
  // result queue: a result beyond either bound is refused with 429, a body
  // larger than the byte bound alone with 413, and the student client sends
  // it again later. Results the web API refused count until the exam's
  // clean-up (ClearTaskListIfForwarded), so a machine keeps no more of them
  // than its share for an exam; after it they count for no one, as results
  // reloaded from the database do.
  void SetResultQuota(size_t results, size_t bytes) { results_.SetQuota(results, bytes); }
  static constexpr size_t kDefaultQuotaResults = 100;
  static constexpr size_t kDefaultQuotaBytes = 1024u * 1024u;
  // The same for the files one machine has in ExamResult: one beyond either
  // bound is refused with 429 before anything is written, a file larger
  // than the byte bound alone with 413. A file counts from its arrival
  // until the exam's clean-up deletes it, uploaded or not: an uploaded file
  // stays on disk for the result that names it, so a machine sending file
  // after file fills no more of the teacher's disk than its share for the
  // whole exam. Files queued from the database count for no one. A student
  // sends a few recordings of a few MiB in an exam.
  void SetUploadQuota(size_t files, size_t bytes) {
    ZNMutexLock lock(&upload_mutex_);
    upload_quota_files_ = files;
    upload_quota_bytes_ = bytes;
  }
  static constexpr size_t kDefaultUploadQuotaFiles = 100;
  static constexpr size_t kDefaultUploadQuotaBytes = 128u * 1024u * 1024u;
  // Whatever the machines' shares add up to (a machine with many addresses
  // has a share for each, and files reloaded after a restart count for no
  // one), a file is refused with 507 before anything is written when the
  // drive holding ExamResult would keep less than this free after it: the
  // exam folder as a whole never fills the teacher's disk.
  void SetUploadDiskReserve(uint64_t bytes) {
    ZNMutexLock lock(&upload_mutex_);
    upload_disk_reserve_ = bytes;
  }
  static constexpr uint64_t kDefaultUploadDiskReserve = 1024ull * 1024u * 1024u;

  // A student client that missed the "received" of a result sends it again.
  // The texts of the results forwarded last, at most this many, are
  // remembered: a repeat of the one a student had forwarded last is
  // answered "received" and not forwarded a second time (once the clean-up
  // has run, its file references would go as bare GUIDs). A text equal to an
  // earlier result of the student's, with another one forwarded since or
  // waiting, is the student's latest (an answer changed back) and goes. A stored row of
  // any remembered text is not queued again. A repeat older than that is
  // taken as a new result. Each student's last one is also kept in the
  // database (StoreForwardedResult), at most this many students, and the
  // first Start of a server takes them up: the record outlives a restart.
  static constexpr size_t kMaxForwardedResults = QVResultQueue::kMaxForwardedResults;
  // A test lowers the bound of the record in memory.
  void SetForwardedBoundForTesting(size_t results) { results_.SetForwardedBound(results); }
  // The window's part when a result was forwarded (message 1037): in one
  // transaction its stored row and its files' rows go and it becomes its
  // student's result forwarded last in the database. False, with the
  // failure logged, when the database refuses: the rows then go each on
  // their own if they can (or they would go again after a restart, with
  // bare GUIDs once the clean-up has deleted the files), unrecorded. Runs
  // on the thread that owns the databases.
  // `entry` names the copy (its spool entry), `keep` the record's bound (a
  // test lowers it).
  static bool StoreForwardedResult(const std::wstring& result, uint64_t entry,
                                   size_t keep = kMaxForwardedResults);
  // The same for the row message 1037 carries, under its forwarding's number.
  static bool StoreForwardedResult(const QVStudentAnswer& forwarded,
                                   size_t keep = kMaxForwardedResults);
  // The window's whole part for message 1037: StoreForwardedResult, and
  // once the database holds the forwarding, its marker on disk goes (see
  // QVResultQueue::Recorded). Runs on the thread that owns the databases.
  bool RecordForwardedResult(const QVStudentAnswer& forwarded);

  // How many of its own failures an upload survives before it is set aside.
  static constexpr int kMaxUploadTries = 5;
  // The pause before a file whose upload the server failed is tried again:
  // `first_ms` after the first failure, doubled after each further one up
  // to `most_ms`. Takes effect at the next failure.
  void SetUploadRetryPause(uint64_t first_ms, uint64_t most_ms) {
    ZNMutexLock lock(&upload_mutex_);
    upload_pause_first_ms_ = first_ms;
    upload_pause_most_ms_ = most_ms;
  }
  static constexpr uint64_t kUploadPauseFirstMs = 1000;
  static constexpr uint64_t kUploadPauseMostMs = 30 * 1000;
  // The upload worker's clock (milliseconds); GetTickCount64 unless a test
  // sets one. Set it before Start.
  void SetUploadClockForTesting(std::function<uint64_t()> clock) {
    upload_clock_ = std::move(clock);
  }
  // Requests waiting for a paper fetch, and different papers being fetched,
  // at most; one more is answered at once with an empty body, as a failed
  // fetch is, and the student client asks again. A machine has at most one
  // fetch of other ids than the context's under way: a second id it asks
  // for meanwhile is answered empty in the same way, so one machine asking
  // for id after id cannot keep the web API busy with its fetches. Asking
  // for a paper already being fetched costs no fetch and is never refused
  // for that, nor is a request for the context's paper.
  static constexpr size_t kMaxPaperWaiting = 1024;
  static constexpr size_t kMaxPaperFetches = 8;
  // Papers of ids other than the context's kept for their next request;
  // the one used least recently goes first.
  static constexpr size_t kMaxOtherPapers = QVPaperCache::kMaxOtherPapers;

  // Snapshots for callers and tests. The count is of the results still
  // owed to the web API ("/getTaskSize"); refused ones are kept beside them.
  size_t GetResultTaskCount();
  size_t GetRefusedResultCount();
  std::vector<std::wstring> GetResultTasks();
  std::vector<HttpLocalUploadTask> GetUploadTasks();
  std::string GetExamInfo();
  bool IsServing() const { return base() != nullptr; }

  // The server thread, the upload worker, the result worker, the paper
  // fetch worker.
  static void ServerThreadFunc(void* server);
  static void FileUploadFunc(void* server);
  static void HttpRequestFunc(void* server);
  static void PaperFetchFunc(void* server);

  // Route handlers (argument: the server).
  static void FileUploadCallback(evhttp_request* request, void* server);
  static void ResultSendCallback(evhttp_request* request, void* server);
  static void SvrVersionCallback(evhttp_request* request, void* server);
  static void GetTaskSizeCallback(evhttp_request* request, void* server);
  static void ExamQuestionCallback(evhttp_request* request, void* server);
  // Logs that a route failed with `what`, thinned out as every line that a
  // request causes; `kind` is one of a fixed few texts.
  static void LogRouteFailure(evhttp_request* request, void* server, const wchar_t* what,
                              const char* kind);

 protected:
  void RegisterCallbacks(evhttp* http) override;
  // A result's body is bounded by the result quota, an upload's by the
  // largest body and what its machine's upload quota has room for (plus the
  // form around the file): refused by the head, before the body is read.
  BodyBound BodyBoundFor(const std::string& address, const std::string& path) override;
  static constexpr uint64_t kUploadFraming = 64u * 1024u;
  void OnBodyRefused(const RefusedBody& body) override;
  void OnLoopWake() override;
  void OnLoopEnded() override;

 private:
  using PaperKey = QVPaperCache::Key;
  struct FetchedPaper {
    PaperKey key;
    int code = 0;        // the transfer's result
    std::string reply;   // what the web API answered
  };

  // Loop thread: holds the request until the paper of `key` has been
  // fetched, asking the worker for it unless that fetch is under way.
  void WaitForPaper(evhttp_request* request, const PaperKey& key);
  // Loop thread: caches what the worker fetched and answers the requests
  // that waited for it.
  void AnswerFetchedPapers();
  // Loop thread: answers `request` with `paper`, sharing its bytes with the
  // replies to the same paper still waiting to be written (see
  // served_papers_).
  void SendPaper(evhttp_request* request, const std::string& paper);
  int FetchPaper(const PaperKey& key, std::string* reply);

  // One pass of each worker; true when it did some work.
  bool UploadPass();
  bool ResultPass();
  // The files of `from` in ExamResult and their bytes; under upload_mutex_.
  void StoredFromLocked(const std::string& from, size_t* count, uint64_t* bytes) const;
  // Looks for the file of a GUID that no upload task carries (received before
  // a restart whose result came after it) and queues it.
  bool QueueReceivedFile(const std::wstring& guid);

  std::list<HttpLocalUploadTask> upload_tasks_;
  // The results owed to the web API, their copies on disk and the record
  // of what went.
  QVResultQueue results_;
  size_t upload_quota_files_ = kDefaultUploadQuotaFiles;  // under upload_mutex_
  size_t upload_quota_bytes_ = kDefaultUploadQuotaBytes;
  uint64_t upload_disk_reserve_ = kDefaultUploadDiskReserve;  // under upload_mutex_
  // The upload worker takes the machines in turn, so one machine's backlog
  // does not hold up the others' files; under upload_mutex_.
  TakingTurns<std::string> upload_turns_;
  uint64_t upload_pause_first_ms_ = kUploadPauseFirstMs;  // under upload_mutex_
  uint64_t upload_pause_most_ms_ = kUploadPauseMostMs;
  std::function<uint64_t()> upload_clock_;
  // The upload worker's failure lines: one per interval for all files, as a
  // bad minute of the upload server fails every file at once.
  LogThrottle upload_log_;
  std::unique_ptr<ZNThread> server_thread_;
  std::unique_ptr<ZNThread> upload_thread_;
  std::unique_ptr<ZNThread> result_thread_;
  std::unique_ptr<ZNThread> paper_thread_;
  ZNMutex upload_mutex_;
  volatile bool upload_stop_ = false;
  volatile bool result_stop_ = false;
  // One client per thread: a client keeps per-transfer state. Stop's abort
  // flag ends a running upload.
  QVHttpClient question_client_;  // the paper worker's; Stop aborts its fetch
  QVHttpClient upload_client_;
  QVHttpClient result_client_;
  std::wstring upload_folder_;
  std::string version_;
  // The exam context and the papers served for it and for other ids.
  QVPaperCache papers_;
  // The papers served last, the latest first, as many as the cache keeps
  // (loop thread). Every reply waiting to be written refers to these bytes
  // rather than holding a copy: the class asks for the same paper on every
  // connection, and a peer that reads its reply slowly or never keeps that
  // reply until the write gives up, so copies would cost a paper of a few
  // MiB times the connections of a machine. More than the one served last:
  // a machine asking for the class's paper and another id's in turn would
  // otherwise have each reply make a copy.
  std::deque<std::shared_ptr<const std::string>> served_papers_;
  // What Start names for the routes and workers: written by Start, read by
  // the server's threads.
  ZNMutex context_mutex_;
  HWND window_ = nullptr;
  size_t max_body_size_ = kDefaultMaxBodySize;
  int paper_fetch_timeout_s_ = 10;
  std::function<void(size_t)> result_body_hook_;
  std::function<void()> upload_stored_hook_;
  // Held by the upload route from storing a file until it is queued, and by
  // the clean-up while it deletes the received files.
  std::mutex store_mutex_;

  // Between the loop and the paper worker: the papers to fetch, oldest
  // first, and what was fetched, for the loop to hand out.
  std::mutex paper_mutex_;
  std::condition_variable paper_wanted_;
  bool paper_stop_ = false;
  std::deque<PaperKey> paper_queue_;
  std::vector<FetchedPaper> paper_fetched_;
  // Loop thread only: the requests waiting for a paper, and the papers whose
  // fetch has been asked for and not yet handed out.
  std::vector<std::pair<evhttp_request*, PaperKey>> paper_waiting_;
  struct PendingPaper {
    PaperKey key;
    std::string from;  // the machine whose request asked for it
    bool context;      // the context's paper, which counts for no machine
  };
  std::vector<PendingPaper> paper_pending_;
  // The lines refused and failed requests write, per machine and kind.
  LogThrottle request_log_;
};

}  // namespace ZnLib

#endif  // SRC_CLASSROOM_QV_HTTP_LOCAL_SERVER_H_
