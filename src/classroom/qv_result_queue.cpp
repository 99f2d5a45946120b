#include "src/classroom/qv_result_queue.h"

#include <windows.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "common/foundation/zn_json_reader.h"
#include "common/foundation/zn_json_value.h"
#include "common/foundation/zn_log.h"
#include "common/foundation/zn_md5_utils.h"
#include "common/foundation/zn_string_utils.h"
#include "src/classroom/result_form.h"
#include "src/webapi/qv_database_manager.h"
#include "src/webapi/qv_forwarded_result.h"
#include "src/webapi/qv_student_answer.h"

namespace ZnLib {

namespace {

// The default quota; the server sets its own.
constexpr size_t kQuotaResults = 100;
constexpr size_t kQuotaBytes = 1024u * 1024u;

int64_t PaperIdOf(const std::wstring& text) {
  const std::wstring paper = FieldOf(FormFields(FieldsOf(text)), L"paper_id");
  return paper.empty() ? 0 : ZNStringUtils::ConvertStringToInt64(paper.c_str());
}

bool HasPaperId(const std::wstring& text) {
  return !FieldOf(FormFields(FieldsOf(text)), L"paper_id").empty();
}

}  // namespace

QVResultQueue::QVResultQueue() : quota_results_(kQuotaResults), quota_bytes_(kQuotaBytes) {}

uint64_t QVResultQueue::Now() const { return clock_ ? clock_() : GetTickCount64(); }

void QVResultQueue::SetSpoolFolder(const std::wstring& folder) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reloaded_ = false;
  }
  std::lock_guard<std::mutex> lock(spool_mutex_);
  spool_.SetFolder(folder);
}

void QVResultQueue::SetQuota(size_t results, size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  quota_results_ = results;
  quota_bytes_ = bytes;
}

void QVResultQueue::SetForwardedBound(size_t results) {
  std::lock_guard<std::mutex> lock(mutex_);
  forwarded_bound_ = results;
  ForgetBeyondBoundLocked();
}

size_t QVResultQueue::QuotaBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return quota_bytes_;
}

bool QVResultQueue::IsRepeatLocked(const std::wstring& student, const std::wstring& text,
                                   const std::wstring& digest) const {
  auto mine = students_.find(student);
  if (mine != students_.end() && !mine->second.tasks.empty()) {
    return mine->second.tasks.back()->text == text;
  }
  // Before a start's reload the student may have results waiting on disk,
  // newer than the one forwarded last: equal to that one, it is the answer
  // changed back. The reload judges it once they are in place.
  if (!reloaded_) return false;
  auto last = last_forwarded_.find(student);
  return last != last_forwarded_.end() && last->second.digest == digest;
}

QVResultQueue::Receipt QVResultQueue::Receive(const std::wstring& result, const std::string& from,
                                              size_t bytes, uint64_t* queued_entry) {
  const std::wstring digest = DigestOf(result);
  const std::wstring student = StudentOf(result);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (IsRepeatLocked(student, result, digest)) return Receipt::kRepeat;
    size_t count = 0;
    size_t waiting = 0;
    for (const Task& queued : tasks_) {
      if (queued.from != from) continue;
      ++count;
      waiting += queued.bytes;
    }
    if (count >= quota_results_ || waiting + bytes > quota_bytes_) return Receipt::kOverQuota;
  }
  // On disk before the student hears "received".
  uint64_t entry;
  {
    std::lock_guard<std::mutex> lock(spool_mutex_);
    entry = spool_.Keep(result);
  }
  if (entry == 0) return Receipt::kNotKept;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The reload may have queued the same text meanwhile, as the student's
    // latest.
    if (!IsRepeatLocked(student, result, digest)) {
      Task task;
      task.text = result;
      task.from = from;
      task.bytes = bytes;
      task.student = student;
      task.entry = entry;
      AppendLocked(std::move(task));
      if (queued_entry != nullptr) *queued_entry = entry;
      return Receipt::kQueued;
    }
  }
  std::lock_guard<std::mutex> lock(spool_mutex_);
  spool_.Forget(entry, result);
  return Receipt::kRepeat;
}

void QVResultQueue::Add(const std::wstring& result) {
  Task task;
  task.text = result;
  task.student = StudentOf(result);
  std::lock_guard<std::mutex> lock(mutex_);
  if (IsRepeatLocked(task.student, result, DigestOf(result))) return;
  AppendLocked(std::move(task));
}

void QVResultQueue::AppendLocked(Task task) {
  task.id = ++last_id_;
  const std::wstring student = task.student;
  tasks_.push_back(std::move(task));
  students_[student].tasks.push_back(std::prev(tasks_.end()));
  TakeUpStudentLocked(student);
}

std::list<QVResultQueue::Task>::iterator QVResultQueue::FindSentLocked(const Task& sent) {
  auto mine = students_.find(sent.student);
  if (mine == students_.end()) return tasks_.end();
  for (std::list<Task>::iterator task : mine->second.tasks) {
    if (task->id == sent.id) return task;
  }
  // A spool copy names one result on its own; a result without one is
  // known by its id alone: an equal one of its student set aside beside it
  // is another result.
  if (sent.entry == 0) return tasks_.end();
  for (std::list<Task>::iterator task : mine->second.tasks) {
    if (task->entry == sent.entry && task->text == sent.text) return task;
  }
  return tasks_.end();
}

bool QVResultQueue::RememberForwardedLocked(const std::wstring& student, const Forwarded& entry,
                                            std::vector<std::wstring>* forgotten) {
  auto known = last_forwarded_.find(student);
  if (known != last_forwarded_.end()) {
    // An older forwarding never speaks over a newer one.
    if (known->second.number > entry.number) return false;
    LeaveMachineLocked(student, known->second);
    known->second = entry;
  } else {
    last_forwarded_[student] = entry;
  }
  forwarded_by_machine_[entry.machine].insert(std::make_pair(entry.number, student));
  last_number_ = std::max(last_number_, entry.number);
  ForgetBeyondBoundLocked(forgotten);
  return true;
}

void QVResultQueue::LeaveMachineLocked(const std::wstring& student, const Forwarded& entry) {
  auto machine = forwarded_by_machine_.find(entry.machine);
  if (machine == forwarded_by_machine_.end()) return;
  machine->second.erase(std::make_pair(entry.number, student));
  if (machine->second.empty()) forwarded_by_machine_.erase(machine);
}

void QVResultQueue::ForgetBeyondBoundLocked(std::vector<std::wstring>* forgotten) {
  // The machine with the most students in the record gives up the one it
  // forwarded longest ago (of two with as many, the one whose oldest is
  // older): a machine making ids up pushes out its own, and a student at a
  // machine of its own stays unless the record holds as many machines.
  while (last_forwarded_.size() > forwarded_bound_ && !forwarded_by_machine_.empty()) {
    auto most = forwarded_by_machine_.begin();
    for (auto it = std::next(most); it != forwarded_by_machine_.end(); ++it) {
      if (it->second.size() > most->second.size() ||
          (it->second.size() == most->second.size() &&
           *it->second.begin() < *most->second.begin())) {
        most = it;
      }
    }
    const std::wstring student = most->second.begin()->second;
    most->second.erase(most->second.begin());
    if (most->second.empty()) forwarded_by_machine_.erase(most);
    auto gone = last_forwarded_.find(student);
    if (gone != last_forwarded_.end()) {
      if (forgotten != nullptr && gone->second.recorded) forgotten->push_back(student);
      last_forwarded_.erase(gone);
    }
  }
}

bool QVResultQueue::IsLastForwarded(const std::wstring& text) {
  const std::wstring student = StudentOf(text);
  std::lock_guard<std::mutex> lock(mutex_);
  auto last = last_forwarded_.find(student);
  return last != last_forwarded_.end() && last->second.digest == DigestOf(text);
}

bool QVResultQueue::RestoreForwarded() {
  if (forwarded_restored_) return true;
  std::vector<QVForwardedResult> rows;
  if (!QVDatabaseManager::Instance().SelectForwardedResults(rows)) {
    ZN_LOG_ERROR(L"QVResultQueue: the record of forwarded results could not be read; "
                 L"the next start tries again");
    return false;
  }
  forwarded_restored_ = true;
  std::lock_guard<std::mutex> lock(mutex_);
  // What this queue forwarded already is newer than anything stored, and
  // the window may not have stored it yet: the numbers keep its entry.
  // Rows an older version stored all count as older than any forwarding
  // numbered since (their numbers are below the newest row's).
  for (const QVForwardedResult& row : rows) {
    if (row.Student.empty() || row.Digest.empty()) continue;
    Forwarded entry;
    entry.digest = row.Digest;
    entry.machine = row.Machine;
    entry.number = row.Sequence;
    entry.recorded = true;
    RememberForwardedLocked(row.Student, entry);
  }
  return true;
}

std::vector<std::wstring> QVResultQueue::Reload(int64_t record_id) {
  // Whatever becomes of the reload, the queue goes on afterwards: what it
  // could not put back stays on disk for the next start.
  struct Reopen {
    QVResultQueue* queue;
    ~Reopen() {
      std::lock_guard<std::mutex> lock(queue->mutex_);
      queue->reloaded_ = true;
    }
  } reopen{this};
  QVDatabaseManager& db = QVDatabaseManager::Instance();
  std::vector<QVResultSpool::Entry> kept;
  std::vector<QVResultSpool::Marker> marks;
  {
    std::lock_guard<std::mutex> lock(spool_mutex_);
    spool_.Read(&kept, &marks);
  }
  if (markers_read_hook_) markers_read_hook_();
  // A marker tells of a forwarding the window may not have recorded (the
  // program ended first). It is taken up where it is newer than what the
  // record holds of its student, by the forwardings' numbers: a marker
  // another program kept from going (a virus scanner holding it) is older
  // than what user.db recorded since, and a forwarding that ends meanwhile
  // (a second start while a result was in flight) is newer than the marker
  // read before it. An older version's marker (number 0) only fills a gap.
  // Once the database holds the record, every marker read is spent.
  std::vector<QVForwardedResult> folded;
  std::vector<std::wstring> forgotten;  // students the database holds that the bound let go
  size_t bound;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<const QVResultSpool::Marker*> taken;
    for (const QVResultSpool::Marker& mark : marks) {
      last_number_ = std::max(last_number_, mark.number);
      if (mark.digest.empty()) continue;  // an older version's, unread
      auto known = last_forwarded_.find(mark.student);
      if (known != last_forwarded_.end() && mark.number <= known->second.number) continue;
      Forwarded entry;
      entry.digest = mark.digest;
      entry.machine = mark.machine;
      entry.number = mark.number;
      if (RememberForwardedLocked(mark.student, entry, &forgotten)) taken.push_back(&mark);
    }
    // Those the bound let stay: the record the database keeps is the same.
    for (const QVResultSpool::Marker* mark : taken) {
      auto known = last_forwarded_.find(mark->student);
      if (known == last_forwarded_.end() || known->second.number != mark->number) continue;
      QVForwardedResult row;
      row.Student = mark->student;
      row.Digest = mark->digest;
      row.Sequence = mark->number;
      row.Machine = mark->machine;
      folded.push_back(row);
    }
    bound = forwarded_bound_;
  }
  if (!marks.empty()) {
    if ((folded.empty() && forgotten.empty()) ||
        db.RecordForwardedResults(folded, forgotten, bound)) {
      // Spent, but for a forwarding of this run the window has not recorded
      // yet (a second start).
      std::vector<QVResultSpool::Marker> spent;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const QVForwardedResult& row : folded) {
          auto known = last_forwarded_.find(row.Student);
          if (known != last_forwarded_.end() && known->second.number == row.Sequence) {
            known->second.recorded = true;
          }
        }
        for (const QVResultSpool::Marker& mark : marks) {
          auto known = last_forwarded_.find(mark.student);
          if (known == last_forwarded_.end() || known->second.number != mark.number ||
              known->second.recorded) {
            spent.push_back(mark);
          }
        }
      }
      // Removed by the worker, a few at a time: thousands of them would
      // take the window's thread seconds.
      std::lock_guard<std::mutex> lock(spool_mutex_);
      spent_markers_.insert(spent_markers_.end(), spent.begin(), spent.end());
    } else {
      ZN_LOG_WARN(L"QVResultQueue: " << folded.size()
                  << L" forwarded results' markers could not be recorded; they stay");
    }
  }

  std::vector<QVStudentAnswer> rows;
  const bool rows_read = db.SelectAllStudentAnswers(rows);
  if (!rows_read) ZN_LOG_ERROR(L"QVResultQueue: the stored results could not be read");
  // A row names its copy's file by text and entry; a row of the older
  // layout (entry 0) by its text alone.
  using RowKey = std::pair<std::wstring, uint64_t>;
  std::set<RowKey> spooled;
  std::set<std::wstring> spooled_texts;
  for (const QVResultSpool::Entry& entry : kept) {
    spooled.insert(RowKey(entry.text, entry.sequence));
    spooled_texts.insert(entry.text);
  }
  auto has_file = [&](const QVStudentAnswer& row) {
    return row.Entry == 0 ? spooled_texts.count(row.AnswerParam) != 0
                          : spooled.count(RowKey(row.AnswerParam, row.Entry)) != 0;
  };
  // An older version removed a result's file once the window had stored its
  // row: its rows without a file are waiting results, kept here now before
  // anything kept since. After that a row without a file, of a student who
  // had a result forwarded, is one whose result went (or was replaced by a
  // later one that went) before the window removed it: its row goes. Any
  // other is kept and queued as an older version's.
  std::vector<QVResultSpool::Entry> older;
  std::vector<RowKey> rows_gone;
  // Rows whose copy was kept anew, under another entry: its own row
  // replaces them.
  std::vector<std::pair<RowKey, uint64_t>> rekeyed;
  {
    std::lock_guard<std::mutex> lock(spool_mutex_);
    const bool every = spool_.HoldsEveryWaitingResult();
    bool all_kept = rows_read;
    for (const QVStudentAnswer& row : rows) {
      if (has_file(row)) continue;
      if (every) {
        std::lock_guard<std::mutex> queue_lock(mutex_);
        if (last_forwarded_.count(StudentOf(row.AnswerParam)) != 0) {
          rows_gone.emplace_back(row.AnswerParam, row.Entry);
          continue;
        }
      }
      // Queued before what the spool held (an older version kept no order
      // between its rows and its files).
      QVResultSpool::Entry entry;
      entry.text = row.AnswerParam;
      entry.sequence = spool_.Keep(row.AnswerParam);
      if (entry.sequence == 0) {
        all_kept = false;
      } else {
        rekeyed.emplace_back(RowKey(row.AnswerParam, row.Entry), entry.sequence);
      }
      older.push_back(entry);
    }
    // An older version's files are numbered after its rows, so every
    // later reload finds the order this one uses.
    for (QVResultSpool::Entry& entry : kept) {
      if (every || entry.sequence != 0) continue;
      const uint64_t sequence = spool_.Keep(entry.text);
      if (sequence == 0) {
        all_kept = false;
        continue;
      }
      spool_.Forget(0, entry.text);
      entry.sequence = sequence;
    }
    if (!every && all_kept && !spool_.MarkHoldsEveryWaitingResult()) {
      ZN_LOG_WARN(L"QVResultQueue: the spool could not be marked as holding every result");
    }
  }
  kept.insert(kept.begin(), older.begin(), older.end());

  // Kept copies whose row the window may not have stored (the client ended
  // first) become rows: the window shows them as waiting. One without a
  // paper id has no row.
  std::set<RowKey> stored;
  for (const QVStudentAnswer& row : rows) stored.insert(RowKey(row.AnswerParam, row.Entry));
  std::set<std::wstring> unstored;  // texts of which a kept copy has no row of its own
  for (const QVResultSpool::Entry& entry : kept) {
    if (!rows_read || entry.refused || !HasPaperId(entry.text) ||
        stored.count(RowKey(entry.text, entry.sequence)) != 0) {
      continue;
    }
    QVStudentAnswer answer;
    answer.PaperId = PaperIdOf(entry.text);
    answer.AnswerParam = entry.text;
    answer.Entry = entry.sequence;
    if (db.InsertStudentAnswer(answer)) {
      stored.insert(RowKey(entry.text, entry.sequence));
    } else {
      unstored.insert(entry.text);
      ZN_LOG_ERROR(L"QVResultQueue: a kept result could not be stored; it stays kept");
    }
  }
  // A row of the older layout stands for every copy of its text: it goes
  // once each of them has its own.
  for (const QVStudentAnswer& row : rows) {
    if (row.Entry == 0 && has_file(row) && unstored.count(row.AnswerParam) == 0 &&
        std::none_of(kept.begin(), kept.end(), [&](const QVResultSpool::Entry& entry) {
          return entry.text == row.AnswerParam && entry.sequence == 0;
        })) {
      db.DeleteStudentAnswer(row.AnswerParam, 0);
    }
  }
  for (const auto& row : rekeyed) {
    if (stored.count(RowKey(row.first.first, row.second)) != 0 &&
        row.first.second != row.second) {
      db.DeleteStudentAnswer(row.first.first, row.first.second);
    }
  }

  struct Waiting {
    std::wstring text;
    uint64_t entry;
    int64_t paper_id;
    bool refused;
  };
  std::vector<Waiting> order;
  for (const QVResultSpool::Entry& entry : kept) {
    order.push_back({entry.text, entry.sequence, PaperIdOf(entry.text), entry.refused});
  }
  // This record's first. A result of another record (its exam ended before
  // this start) is forwarded under its own ids, which its text carries:
  // nothing else would ever forward it. A student's results share a record,
  // so each student's order stays.
  std::stable_partition(order.begin(), order.end(),
                        [record_id](const Waiting& w) { return w.paper_id == record_id; });

  std::vector<std::wstring> queued;
  std::vector<std::pair<uint64_t, std::wstring>> dropped;  // spool files of repeats
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The server answers students before a start's reload ends: what a
    // student sent meanwhile came after everything its student left waiting,
    // and a reloaded result goes before it, the repeat rule applied in that
    // order.
    std::set<const Task*> earlier;
    for (const Task& task : tasks_) earlier.insert(&task);
    std::vector<std::list<Task>::iterator> inserted;
    for (size_t i = 0; i < order.size(); ++i) {
      const Waiting& w = order[i];
      // A second start: what waits already is not queued twice. A text
      // differing in case is another answer ("1:a" is not "1:A").
      const bool waits = std::any_of(tasks_.begin(), tasks_.end(), [&](const Task& task) {
        return (w.entry != 0 && task.entry == w.entry) || (task.entry == 0 && task.text == w.text);
      });
      if (waits) continue;
      Task task;
      task.text = w.text;
      task.student = StudentOf(w.text);
      task.entry = w.entry;
      const std::wstring digest = DigestOf(w.text);
      auto at = std::find_if(tasks_.begin(), tasks_.end(), [&](const Task& t) {
        return earlier.count(&t) != 0 && t.student == task.student && t.entry != 0 &&
               (w.entry == 0 || t.entry > w.entry);
      });
      if (w.refused) {
        // Refused before the restart: kept and set aside as it was, owed to
        // no one, and not sent again.
        task.refused = true;
        task.id = ++last_id_;
        tasks_.insert(at, std::move(task));
        continue;
      }
      const Task* before = nullptr;
      for (auto it = tasks_.begin(); it != at; ++it) {
        if (it->student == task.student && !it->refused) before = &*it;
      }
      bool repeat;
      if (before != nullptr) {
        repeat = before->text == w.text;
      } else {
        auto last = last_forwarded_.find(task.student);
        repeat = last != last_forwarded_.end() && last->second.digest == digest;
      }
      if (repeat) {
        // The copy's row goes with its file. A copy without a file (the
        // disk refused it) stands on an older layout's row, which another
        // copy waiting may share.
        if (w.entry != 0) {
          dropped.emplace_back(w.entry, w.text);
          rows_gone.emplace_back(w.text, w.entry);
          continue;
        }
        const bool waits_for_student = std::any_of(
            tasks_.begin(), tasks_.end(), [&](const Task& t) { return t.student == task.student; });
        const bool again_later = std::any_of(order.begin() + i + 1, order.end(),
                                             [&](const Waiting& later) { return later.text == w.text; });
        if (!waits_for_student && !again_later) rows_gone.emplace_back(w.text, 0);
        continue;
      }
      queued.push_back(w.text);
      task.id = ++last_id_;
      inserted.push_back(tasks_.insert(at, std::move(task)));
    }
    // One put just before an equal result its student sent meanwhile is
    // that result: the one the student was answered for goes, once, with
    // its own row.
    for (auto it : inserted) {
      auto next = std::find_if(std::next(it), tasks_.end(),
                               [&](const Task& t) { return t.student == it->student; });
      if (next == tasks_.end() || earlier.count(&*next) == 0 || next->text != it->text) continue;
      if (it->entry != 0) {
        dropped.emplace_back(it->entry, it->text);
        rows_gone.emplace_back(it->text, it->entry);
      }
      tasks_.erase(it);
    }
    // What a student sent meanwhile with nothing of its own waiting before
    // it, equal to the student's result forwarded last, is that result sent
    // again: it went already.
    std::set<std::wstring> seen;
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->refused) {
        ++it;
        continue;
      }
      const bool first = seen.insert(it->student).second;
      auto last = last_forwarded_.find(it->student);
      if (!first || earlier.count(&*it) == 0 || last == last_forwarded_.end() ||
          last->second.digest != DigestOf(it->text)) {
        ++it;
        continue;
      }
      if (it->entry != 0) {
        dropped.emplace_back(it->entry, it->text);
        rows_gone.emplace_back(it->text, it->entry);
      }
      // Its student's next one is then the first.
      seen.erase(it->student);
      it = tasks_.erase(it);
    }
    TakeUpAllLocked();
  }
  {
    std::lock_guard<std::mutex> lock(spool_mutex_);
    for (const auto& entry : dropped) spool_.Forget(entry.first, entry.second);
  }
  for (const RowKey& row : rows_gone) db.DeleteStudentAnswer(row.first, row.second);
  return queued;
}

void QVResultQueue::TakeUpStudentLocked(const std::wstring& student) {
  auto mine = students_.find(student);
  if (mine == students_.end()) return;
  StudentResults& results = mine->second;
  // Each student's first result not set aside is the only one of that
  // student that may go: its later ones wait behind it.
  auto first = std::find_if(results.tasks.begin(), results.tasks.end(),
                            [](std::list<Task>::iterator task) { return !task->refused; });
  const bool has_first = first != results.tasks.end();
  // The turn is the student's on its first result's machine: it keeps its
  // place while that stays the machine (the first itself may have gone).
  if (results.has_first && (!has_first || (*first)->from != results.first_from)) {
    auto turns = student_turns_.find(results.first_from);
    if (turns != student_turns_.end()) {
      turns->second.Leave(student);
      if (turns->second.Empty()) {
        machine_turns_.Leave(results.first_from);
        student_turns_.erase(turns);
      }
    }
  }
  if (has_first && (!results.has_first || (*first)->from != results.first_from)) {
    machine_turns_.Join((*first)->from);
    student_turns_[(*first)->from].Join(student);
  }
  results.has_first = has_first;
  if (has_first) {
    results.first = *first;
    results.first_from = (*first)->from;
  }
  if (results.tasks.empty()) students_.erase(mine);
}

void QVResultQueue::TakeUpAllLocked() {
  students_.clear();
  std::vector<std::string> machines;
  std::map<std::string, std::vector<std::wstring>> machine_students;
  for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
    StudentResults& results = students_[it->student];
    results.tasks.push_back(it);
    if (it->refused || results.has_first) continue;
    results.has_first = true;
    results.first = it;
    results.first_from = it->from;
    std::vector<std::wstring>& on_machine = machine_students[it->from];
    if (on_machine.empty()) machines.push_back(it->from);
    on_machine.push_back(it->student);
  }
  // Those waiting already keep their places; the rest join in the order
  // they lie.
  machine_turns_.Keep(machines);
  for (auto turns = student_turns_.begin(); turns != student_turns_.end();) {
    turns = machine_students.count(turns->first) != 0 ? std::next(turns)
                                                        : student_turns_.erase(turns);
  }
  for (const auto& on_machine : machine_students) {
    student_turns_[on_machine.first].Keep(on_machine.second);
  }
}

bool QVResultQueue::Next(const std::function<bool(const std::wstring&)>& ready, Task* task) {
  const uint64_t now = Now();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!reloaded_) return false;
    machine_turns_.NewRound();
    if (served_) {
      served_ = false;
      auto turns = student_turns_.find(served_from_);
      if (turns != student_turns_.end()) turns->second.NewRound();
    }
  }
  // Machine by machine in their turns, and on each its students in theirs,
  // the first that is due and whose recordings are uploaded goes. Whether
  // they are is asked with no lock held: it may look at the disk, and every
  // student's request takes this lock. The walk goes on from where it was,
  // and a result goes only if it is still the one asked about (its id) and
  // its student's first.
  uint64_t at_machine = 0;  // the place of the machine looked at last
  uint64_t at_student = 0;  // and of its student looked at last
  for (;;) {
    Task candidate;
    std::string machine;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!reloaded_) return false;
      bool found = false;
      machine_turns_.VisitAfter(at_machine == 0 ? 0 : at_machine - 1,
                                [&](uint64_t machine_place, const std::string& from) {
        auto on_machine = student_turns_.find(from);
        if (on_machine == student_turns_.end()) return false;
        const uint64_t after = machine_place == at_machine ? at_student : 0;
        return on_machine->second.VisitAfter(after, [&](uint64_t student_place,
                                                        const std::wstring& student) {
          ++looked_at_;
          at_machine = machine_place;
          at_student = student_place;
          auto mine = students_.find(student);
          if (mine == students_.end() || !mine->second.has_first) return false;
          const Task& first = *mine->second.first;
          if (first.due > now) return false;
          candidate = first;
          machine = from;
          found = true;
          return true;
        });
      });
      if (!found) return false;
    }
    if (ready && !ready(candidate.text)) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!reloaded_) return false;
    auto mine = students_.find(candidate.student);
    auto turns = student_turns_.find(machine);
    // Changed meanwhile (sent by no one else, but cleared, or its student's
    // older result put back before it): its student waits for the next pass.
    if (mine == students_.end() || !mine->second.has_first ||
        mine->second.first->id != candidate.id || mine->second.first_from != machine ||
        turns == student_turns_.end()) {
      continue;
    }
    machine_turns_.Served(machine);
    turns->second.Served(candidate.student);
    served_from_ = machine;
    served_ = true;
    *task = *mine->second.first;
    return true;
  }
}

uint64_t QVResultQueue::LookedAtForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return looked_at_;
}

void QVResultQueue::LogLocked(const wchar_t* what, const Task& task, const std::wstring& detail) {
  ++unlogged_;
  const uint64_t now = Now();
  if (logged_ && now - logged_at_ < kLogIntervalMs) return;
  ZN_LOG_WARN(L"QVResultQueue: " << unlogged_ << L" sends failed or refused since the last line; "
              << what << L": a result of " << task.text.size() << L" characters (" << DigestOf(task.text)
              << L"), " << detail.substr(0, 64) << L"; " << tasks_.size() << L" wait");
  unlogged_ = 0;
  logged_at_ = now;
  logged_ = true;
}

std::vector<QVStudentAnswer> QVResultQueue::Finish(const Task& sent, Outcome outcome,
                                                   const std::wstring& detail) {
  std::vector<QVStudentAnswer> forwarded;
  std::vector<Task> gone;
  Task refused;
  const std::wstring digest = DigestOf(sent.text);
  Forwarded entry;
  entry.digest = digest;
  if (outcome == Outcome::kForwarded) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      entry.number = ++last_number_;
      // A result put back by a restart came from no machine known now: it
      // counts for the machine its student's last one came from.
      entry.machine = MachineKeyOf(sent.from);
      auto known = last_forwarded_.find(sent.student);
      if (sent.from.empty() && known != last_forwarded_.end()) {
        entry.machine = known->second.machine;
      }
    }
    // The marker before memory and before the file: an end between finds
    // the file and knows it went. A marker that cannot be written leaves
    // the student's older ones behind, which never speak over this
    // forwarding's record: their numbers are lower.
    QVResultSpool::Marker marker;
    marker.student = sent.student;
    marker.digest = digest;
    marker.machine = entry.machine;
    marker.number = entry.number;
    std::lock_guard<std::mutex> lock(spool_mutex_);
    if (!spool_.MarkForwarded(marker)) {
      ZN_LOG_WARN(L"QVResultQueue: the forwarded result's marker could not be written");
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = FindSentLocked(sent);
    if (it == tasks_.end()) {
      // Clear emptied the queue meanwhile; a forwarded result is still
      // recorded, so a repeat is seen as one.
      if (outcome == Outcome::kForwarded) RememberForwardedLocked(sent.student, entry);
      if (outcome == Outcome::kForwarded) gone.push_back(sent);
    } else if (outcome == Outcome::kFailed) {
      ++it->failures;
      const unsigned doublings = std::min(it->failures - 1, 7u);
      it->due = Now() + std::min(kFirstPauseMs << doublings, kLongestPauseMs);
      LogLocked(L"failed", *it, detail);
      // Behind the others with every later result of its student, in their
      // order: the others go on, and no student's later result overtakes it.
      std::list<Task> moved;
      const std::wstring student = it->student;
      moved.splice(moved.end(), tasks_, it++);
      while (it != tasks_.end()) {
        auto next = std::next(it);
        if (it->student == student) moved.splice(moved.end(), tasks_, it);
        it = next;
      }
      tasks_.splice(tasks_.end(), moved);
    } else if (outcome == Outcome::kRefused) {
      it->refused = true;
      LogLocked(L"refused by the web API", *it, detail);
      TakeUpStudentLocked(it->student);
      refused = *it;
    } else {
      // Refused results of the student before it: this one replaced them.
      const std::wstring student = it->student;
      std::deque<std::list<Task>::iterator>& mine = students_[student].tasks;
      std::deque<std::list<Task>::iterator> kept;
      bool past = false;
      for (std::list<Task>::iterator other : mine) {
        if (other == it) {
          past = true;
        } else if (!past && other->refused) {
          gone.push_back(*other);
          tasks_.erase(other);
        } else {
          kept.push_back(other);
        }
      }
      mine.swap(kept);
      gone.push_back(*it);
      tasks_.erase(it);
      TakeUpStudentLocked(student);
      // Recorded as the task goes, so a repeat is either still queued or
      // seen as forwarded.
      RememberForwardedLocked(sent.student, entry);
    }
  }
  if (refused.entry != 0) {
    // Kept, and owed to no one after a restart either.
    std::lock_guard<std::mutex> lock(spool_mutex_);
    if (!spool_.MarkRefused(refused.entry, refused.text)) {
      ZN_LOG_WARN(L"QVResultQueue: a refused result could not be marked so; a restart sends it "
                  L"again");
    }
  }
  if (outcome != Outcome::kForwarded) return forwarded;
  std::lock_guard<std::mutex> lock(spool_mutex_);
  for (const Task& task : gone) {
    if (task.entry != 0) spool_.Forget(task.entry, task.text);
    QVStudentAnswer row;
    row.PaperId = PaperIdOf(task.text);
    row.AnswerParam = task.text;
    row.Entry = task.entry;
    row.Forwarding = entry.number;
    row.Machine = entry.machine;
    forwarded.push_back(row);
  }
  return forwarded;
}

void QVResultQueue::Recorded(const QVStudentAnswer& row) {
  if (row.Forwarding == 0) return;
  // Refused results the forwarding replaced come under its number too,
  // before it: only the row of the forwarded result names its marker.
  QVResultSpool::Marker marker;
  marker.student = StudentOf(row.AnswerParam);
  marker.digest = DigestOf(row.AnswerParam);
  marker.machine = row.Machine;
  marker.number = row.Forwarding;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto known = last_forwarded_.find(marker.student);
    if (known != last_forwarded_.end() && known->second.number == marker.number &&
        known->second.digest == marker.digest) {
      known->second.recorded = true;
    }
  }
  // The database holds it now: its marker is spent, and markers of ever
  // new students do not pile up for the next start to take up. The worker
  // removes it, off the window's thread.
  std::lock_guard<std::mutex> lock(spool_mutex_);
  spent_markers_.push_back(marker);
}

size_t QVResultQueue::ForgetSpentMarkers(size_t most) {
  std::lock_guard<std::mutex> lock(spool_mutex_);
  for (; most > 0 && !spent_markers_.empty(); --most) {
    spool_.ForgetForwarded(spent_markers_.front());
    spent_markers_.pop_front();
  }
  return spent_markers_.size();
}

std::wstring QVResultQueue::MachineKeyOf(const std::string& from) {
  if (from.empty()) return std::wstring();
  return ZNMD5Utils::CalcuteMD5String(from).substr(0, 16);
}

QVResultQueue::Outcome QVResultQueue::OutcomeOf(int transfer_code, long status,
                                                const std::string& reply) {
  if (transfer_code != 0) return Outcome::kFailed;
  if (status >= 200 && status < 300) return Outcome::kForwarded;
  if (status < 400 || status >= 500 || status == 408 || status == 429) return Outcome::kFailed;
  // Another 4xx: the web API's own answer refused it; anything else on the
  // way (a gateway's page) is no answer of the web API's.
  ZNJsonValue root;
  const bool own = !reply.empty() && ZNJsonReader().Parse(reply, root, false) && root.IsObject() &&
                   root.IsMember("code");
  return own ? Outcome::kRefused : Outcome::kFailed;
}

size_t QVResultQueue::Count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return tasks_.size();
}

std::vector<std::wstring> QVResultQueue::Texts() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::wstring> texts;
  for (const Task& task : tasks_) texts.push_back(task.text);
  return texts;
}

void QVResultQueue::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  tasks_.clear();
  TakeUpAllLocked();
}

size_t QVResultQueue::Owed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return OwedLocked();
}

size_t QVResultQueue::OwedLocked() const {
  return static_cast<size_t>(
      std::count_if(tasks_.begin(), tasks_.end(), [](const Task& task) { return !task.refused; }));
}

bool QVResultQueue::IfEmpty(const std::function<bool()>& then) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (OwedLocked() != 0 || !then()) return false;
  // Only refused results are left, and they take no turn: their machine is
  // no longer needed.
  for (Task& task : tasks_) task.from.clear();
  return true;
}

}  // namespace ZnLib
