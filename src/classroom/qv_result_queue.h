#ifndef SRC_CLASSROOM_QV_RESULT_QUEUE_H_
#define SRC_CLASSROOM_QV_RESULT_QUEUE_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "src/classroom/qv_result_spool.h"
#include "src/classroom/taking_turns.h"
#include "src/webapi/qv_student_answer.h"

namespace ZnLib {

// The students' results that the local server answered "received" and owes
// the web API: the queue in the order they came, their copies on disk
// (QVResultSpool), the record of what each student had forwarded last, the
// rule that tells a student's repeat from a new result, and the reload after
// a start. No HTTP: the server's route hands results in (Receive), its worker
// asks for the next one to send (Next) and says how the send went (Finish).
//
// Order: a student's results go in the order they came, one at a time: the
// last that reaches the web API is the student's latest. Across students
// nothing waits: a result that cannot go yet (its recording still uploading,
// a failed send's pause) holds back only its own student's later results.
// Among the results that can go, the student machines take turns, and on
// one machine its students do (TakingTurns): a machine keeping its whole
// share waiting gets one send per round, as every other machine does,
// instead of holding the class behind its backlog; ids it makes up give it
// no more turns than its machine has. The web API reads each result on its
// own (a student's latest is the last of that student's), so the order
// across students is free. Results put back by a reload came from no
// machine known now and take their turns as one.
//
// A student's repeat: a result equal to the student's last waiting one or,
// while none waits, to the one forwarded last, is the same result and is
// answered "received" without being queued again. Equal to an earlier one
// with a changed one after it, it is the answer changed back, and goes.
// Before a start's reload has put back what waited on disk nothing goes,
// and a result is compared with the one forwarded last only by the reload,
// once its student's older ones are in place before it.
//
// How a send went (OutcomeOf): a 2xx reply forwarded it, whatever its body.
// No reply, 408, 429, 5xx, or any reply that is not the web API's own answer
// (a JSON object with a "code": a gateway's or proxy's error page is none)
// failed: the result stays, on disk too, and is tried again after a pause
// that grows with each failure of it. Any other 4xx carrying the web API's
// own answer refused it: the web API read it and said no, and the same bytes
// would get the same no, so it is set aside: kept on disk, marked refused
// there, but owed to no one (it counts neither for "/getTaskSize" nor for
// the exam's clean-up or the quit prompt) and never sent again, after a
// restart neither (once the clean-up has run, its recordings are gone and
// it would go with bare local ids). It holds back none of its student's
// later results; once one of those is forwarded it replaced the refused one,
// which then goes as forwarded ones do.
//
// Lock order: the spool's lock (held through the queue's lock only by the
// reload) before this queue's lock. Disk work runs outside this queue's
// lock, and so does the `ready` test of Next (it may look at the disk).
class QVResultQueue {
 public:
  struct Task {
    std::wstring text;
    std::string from;  // the student machine; empty for a reloaded result
    size_t bytes = 0;  // what it counts against its machine's share
    std::wstring student;  // StudentOf(text)
    uint64_t entry = 0;    // its spool file's sequence; 0 when it has none
    // The queue's own name for this result, never given twice by one queue:
    // Finish is told of the very result Next handed out, also when an equal
    // one of its student waits beside it with no spool file either.
    uint64_t id = 0;
    unsigned failures = 0;
    uint64_t due = 0;  // the clock's time before which it is not tried again
    bool refused = false;
  };
  enum class Receipt { kQueued, kRepeat, kOverQuota, kNotKept };
  enum class Outcome { kForwarded, kFailed, kRefused };

  // The record of forwarded results (memory and database): at most this
  // many students. Past it, the machine with the most students in it gives
  // up its oldest, so ids one machine makes up push out only its own.
  static constexpr size_t kMaxForwardedResults = 4096;
  // The pause after a result's first failed send, doubled by each one after
  // it up to the longest.
  static constexpr uint64_t kFirstPauseMs = 250;
  static constexpr uint64_t kLongestPauseMs = 30000;
  // A failing or refused forwarding writes a line at most this often.
  static constexpr uint64_t kLogIntervalMs = 60000;

  QVResultQueue();
  QVResultQueue(const QVResultQueue&) = delete;
  QVResultQueue& operator=(const QVResultQueue&) = delete;

  // A start's folder. Nothing goes from then until the start's Reload has
  // put back what the run before left waiting: a result a student sends
  // meanwhile is newer than those, and forwarded first it would be
  // overtaken by its student's older answer.
  void SetSpoolFolder(const std::wstring& folder);
  // What one student machine may have waiting (see the server's quota).
  void SetQuota(size_t results, size_t bytes);
  // The record's bound, in memory and in the database (the reload folds
  // markers into it); kMaxForwardedResults unless a test lowers it.
  void SetForwardedBound(size_t results);
  size_t QuotaBytes();
  // Milliseconds, steady; the search runs the pauses on its own clock.
  void SetClockForTesting(std::function<uint64_t()> clock) { clock_ = std::move(clock); }
  // Runs in Reload between reading the markers and taking them up, no lock
  // held: where a forwarding that ends meanwhile has to win.
  void SetMarkersReadHookForTesting(std::function<void()> hook) {
    markers_read_hook_ = std::move(hook);
  }

  // The route's part: a repeat, refused over the machine's share, not kept
  // (the disk refused: the student sends it again), or kept on disk and
  // queued. `bytes` is the body's size; `entry`, when given, receives the
  // queued copy's spool entry (its row's key).
  Receipt Receive(const std::wstring& result, const std::string& from, size_t bytes,
                  uint64_t* entry = nullptr);
  // Queues a stored result (no spool file) unless it is its student's latest
  // already, by the repeat rule.
  void Add(const std::wstring& result);
  // Takes up the database's record of forwarded results once; true once it
  // was read. On the thread that owns the databases.
  bool RestoreForwarded();
  // A start's reload, on the thread that owns the databases: the markers of
  // forwardings the window did not record are folded into the database's
  // record where they are newer than what it holds, the spool's
  // results not already stored become rows, and every waiting result (rows
  // of older versions without a spool file first, then the spool's in the
  // order they came; `record_id`'s before other records') is queued unless
  // already queued or, by the repeat rule applied in that order, already its
  // student's latest. Gives the texts it queued.
  std::vector<std::wstring> Reload(int64_t record_id);

  // The worker's part: the first result that can go (see Order), `ready`
  // saying whether its recordings are uploaded. False when none can.
  // `ready` runs with no lock of the queue's held: results may come and
  // leave meanwhile, and one that changed while it was asked about does not
  // go in this call.
  bool Next(const std::function<bool(const std::wstring& text)>& ready, Task* task);
  // Records how the send of `task` (as Next gave it) went; `detail` names
  // the reply for the log (a status, a transfer error). Gives the rows the
  // window is to record as forwarded, in order (refused results it replaced
  // first, then the forwarded one); empty unless forwarded.
  std::vector<QVStudentAnswer> Finish(const Task& task, Outcome outcome,
                                      const std::wstring& detail);
  // The window recorded `row` (as Finish gave it) in the database: its
  // marker is spent. On the thread that owns the databases.
  void Recorded(const QVStudentAnswer& row);
  // The worker's part: removes up to `most` spent markers; how many are
  // left to remove.
  size_t ForgetSpentMarkers(size_t most);
  // The key the record knows a machine by (its address's digest, cut short);
  // empty for none.
  static std::wstring MachineKeyOf(const std::string& from);
  // How a send went, from the transfer's result code, the HTTP status (0
  // when none came) and the reply's body.
  static Outcome OutcomeOf(int transfer_code, long status, const std::string& reply);

  // How many results Next has looked at while choosing, in all.
  uint64_t LookedAtForTesting();

  // The results kept, refused ones too; those still owed to the web API
  // (what "/getTaskSize" and the quit prompt count).
  size_t Count();
  size_t Owed();
  std::vector<std::wstring> Texts();
  void Clear();
  // Runs `then` under the queue's lock when nothing is owed (refused
  // results may be kept); its result, or false. When it is true (the exam's
  // clean-up ran), the refused results kept count against no machine's
  // share from then on, as after a restart: each machine's refused results
  // are bounded by its share for one exam, and an address whose results
  // were refused is not turned away for the rest of the run.
  bool IfEmpty(const std::function<bool()>& then);
  // Whether the student's result forwarded last (as far as remembered) is
  // this text.
  bool IsLastForwarded(const std::wstring& text);

 private:
  uint64_t Now() const;
  // Under mutex_: the repeat rule.
  bool IsRepeatLocked(const std::wstring& student, const std::wstring& text,
                      const std::wstring& digest) const;
  // Each student's result forwarded last, by the number of its forwarding
  // (counting on across runs: above every number the database and the
  // markers hold) and the key of the machine it came from.
  struct Forwarded {
    std::wstring digest;
    std::wstring machine;
    uint64_t number = 0;
    bool recorded = false;  // the database holds it (its marker is spent)
  };
  // Makes `entry` the student's unless the record holds a newer forwarding
  // of the student (a higher number); false then. `forgotten` receives the
  // students the database holds whom the bound let go meanwhile.
  bool RememberForwardedLocked(const std::wstring& student, const Forwarded& entry,
                               std::vector<std::wstring>* forgotten = nullptr);
  void LeaveMachineLocked(const std::wstring& student, const Forwarded& entry);
  void ForgetBeyondBoundLocked(std::vector<std::wstring>* forgotten = nullptr);
  // The student's first result that may go, after its results changed: its
  // turn follows it to its machine, or ends when none may go.
  void TakeUpStudentLocked(const std::wstring& student);
  // The same for every student, from the queue as it lies (a reload, Clear).
  void TakeUpAllLocked();
  void LogLocked(const wchar_t* what, const Task& task, const std::wstring& detail);
  size_t OwedLocked() const;
  // Queues `task` at the end under a new id, as its student's latest.
  void AppendLocked(Task task);
  // The result Finish is told of: the one Next gave, by its id, or else the
  // same spool copy put back since (Clear, then a reload).
  std::list<Task>::iterator FindSentLocked(const Task& sent);

  std::mutex mutex_;
  std::list<Task> tasks_;
  uint64_t last_id_ = 0;
  // Each student's results in the order they go, set-aside ones too, and
  // the first of them that may go, kept up as results come and leave (see
  // TakeUpStudentLocked): Next looks at the results it chooses between, not
  // at the whole queue.
  struct StudentResults {
    std::deque<std::list<Task>::iterator> tasks;
    bool has_first = false;
    std::list<Task>::iterator first;
    std::string first_from;  // the turn its first takes its place in
  };
  std::map<std::wstring, StudentResults> students_;
  // Whose turn it is among the machines, and among each machine's students
  // (those whose first result is from it); the machine served last.
  TakingTurns<std::string> machine_turns_;
  std::map<std::string, TakingTurns<std::wstring>> student_turns_;
  std::string served_from_;
  bool served_ = false;
  uint64_t looked_at_ = 0;  // the results Next looked at while choosing
  // The record: each student's result forwarded last, and per machine its
  // students there, oldest forwarding first.
  std::map<std::wstring, Forwarded> last_forwarded_;
  std::map<std::wstring, std::set<std::pair<uint64_t, std::wstring>>> forwarded_by_machine_;
  uint64_t last_number_ = 0;
  size_t forwarded_bound_ = kMaxForwardedResults;
  bool forwarded_restored_ = false;  // the databases' thread only
  std::function<void()> markers_read_hook_;
  // False from SetSpoolFolder until that start's Reload ended: Next gives
  // nothing meanwhile.
  bool reloaded_ = true;
  size_t quota_results_;
  size_t quota_bytes_;
  // Failed and refused sends since the last line, and when that was.
  uint64_t unlogged_ = 0;
  uint64_t logged_at_ = 0;
  bool logged_ = false;
  std::function<uint64_t()> clock_;

  // The disk's copies; never taken while mutex_ is held.
  std::mutex spool_mutex_;
  QVResultSpool spool_;
  // Markers whose forwarding the database holds, still to remove (under
  // spool_mutex_).
  std::deque<QVResultSpool::Marker> spent_markers_;
};

}  // namespace ZnLib

#endif  // SRC_CLASSROOM_QV_RESULT_QUEUE_H_
