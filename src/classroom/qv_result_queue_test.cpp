#include "src/classroom/qv_result_queue.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/foundation/zn_md5_utils.h"
#include "common/foundation/zn_string_convert.h"
#include "src/classroom/qv_http_local_server.h"
#include "src/classroom/result_form.h"
#include "src/webapi/qv_database_manager.h"
#include "src/webapi/qv_forwarded_result.h"
#include "src/webapi/qv_student_answer.h"
#include "src/webapi/qv_sys_url_defaults.h"
#include "testing/scoped_temp_dir.h"
#include "testing/search_seed.h"
#include "testing/starts_threads.h"

namespace ZnLib {
namespace {

using Outcome = QVResultQueue::Outcome;

std::wstring Result(int student, const std::wstring& value, int64_t paper = 5) {
  return L"http://127.0.0.1:9/api2/testResult?school_id=s1&classroom_id=c1&paper_id=" +
         std::to_wstring(paper) + L"&student_id=" + std::to_wstring(student) + L"&result=" + value;
}

TEST(QVResultQueueOutcome, OnlyAnAnswerOfTheWebApisOwnDecidesAResultWentOrWasRefused) {
  const std::string html = "<html><body><h1>502 Bad Gateway</h1></body></html>";
  const std::string own = "{\"code\":1,\"msg\":\"missing student_id\"}";
  const struct {
    int transfer;
    long status;
    std::string reply;
    Outcome outcome;
  } cases[] = {
      {0, 200, "{\"code\":0,\"msg\":\"\",\"data\":true}", Outcome::kForwarded},
      {0, 200, "", Outcome::kForwarded},  // every 2xx, whatever its body
      {0, 204, html, Outcome::kForwarded},
      {0, 502, html, Outcome::kFailed},
      {0, 503, "", Outcome::kFailed},
      {0, 504, html, Outcome::kFailed},
      {0, 500, own, Outcome::kFailed},
      {0, 408, own, Outcome::kFailed},
      {0, 429, own, Outcome::kFailed},
      {0, 404, html, Outcome::kFailed},  // a proxy's page, not the web API
      {0, 400, "[0,1]", Outcome::kFailed},
      {0, 401, "{\"msg\":\"no code\"}", Outcome::kFailed},
      {0, 302, "", Outcome::kFailed},
      {0, 400, own, Outcome::kRefused},
      {0, 403, "{\"code\":\"403\"}", Outcome::kRefused},
      {7, 0, "", Outcome::kFailed},                      // no connection
      {28, 200, "{\"code\":0}", Outcome::kFailed},       // cut off mid-reply
      {56, 0, "", Outcome::kFailed},                     // reset
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.outcome),
              static_cast<int>(QVResultQueue::OutcomeOf(c.transfer, c.status, c.reply)))
        << c.transfer << " " << c.status << " " << c.reply;
  }
}

// Another program (a virus scanner reading it) holding a file open with
// read sharing only: meanwhile the file can be read, but neither written
// over, replaced nor removed.
class HeldFile {
 public:
  explicit HeldFile(const std::wstring& path)
      : handle_(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~HeldFile() {
    if (held()) CloseHandle(handle_);
  }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  bool held() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

class QVResultQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { OpenDatabases(dir_.Path()); }
  void TearDown() override { QVDatabaseManager::Instance().Release(); }

  // A user.db and sys.db in `folder`, opened as the program opens them.
  void OpenDatabases(const std::wstring& folder) {
    folder_ = folder;
    CreateDirectoryW(folder.c_str(), nullptr);
    QVDatabaseManager& db = QVDatabaseManager::Instance();
    db.Release();
    const std::wstring host = L"127.0.0.1:9";
    QVSysUrlHosts hosts = {host, host, host, host};
    const std::wstring sys = folder + L"\\sys.db";
    if (GetFileAttributesW(sys.c_str()) == INVALID_FILE_ATTRIBUTES) {
      db.SetSysDbPath(sys);
      ASSERT_TRUE(db.CreateSysDb(QVSysUrlDefaults::NormalRow(hosts),
                                 QVSysUrlDefaults::InnerRow(hosts, host)));
      db.Release();
    }
    ASSERT_TRUE(db.Init(folder + L"\\user.db", sys));
  }
  std::wstring SpoolFolder() const { return folder_ + L"\\PendingResults\\"; }

  // A queue as a start makes it before its reload: the server already
  // answers students then.
  std::unique_ptr<QVResultQueue> Begin(size_t bound = QVResultQueue::kMaxForwardedResults) {
    std::unique_ptr<QVResultQueue> queue(new QVResultQueue);
    queue->SetSpoolFolder(SpoolFolder());
    queue->SetQuota(1000, 64u * 1024u * 1024u);
    queue->SetForwardedBound(bound);
    queue->SetClockForTesting([this] { return now_; });
    queue->RestoreForwarded();
    return queue;
  }
  // A queue as a start makes it: the record taken up, the reload done.
  std::unique_ptr<QVResultQueue> Start(int64_t record = 5,
                                       size_t bound = QVResultQueue::kMaxForwardedResults) {
    std::unique_ptr<QVResultQueue> queue = Begin(bound);
    queue->Reload(record);
    return queue;
  }

  // Sends the next result and records it as the web API took it.
  std::wstring Forward(QVResultQueue& queue, size_t keep = QVResultQueue::kMaxForwardedResults) {
    QVResultQueue::Task task;
    if (!queue.Next(nullptr, &task)) return L"(none)";
    for (const QVStudentAnswer& row : queue.Finish(task, Outcome::kForwarded, L"")) {
      Record(queue, row, keep);
    }
    return task.text;
  }
  // The window's part for a forwarded result (message 1037).
  void Record(QVResultQueue& queue, const QVStudentAnswer& row,
              size_t keep = QVResultQueue::kMaxForwardedResults) {
    if (QVHttpLocalServer::StoreForwardedResult(row, keep)) queue.Recorded(row);
  }

  // The stored rows' texts, in the order their copies came.
  std::vector<std::wstring> Rows() {
    std::vector<QVStudentAnswer> rows;
    EXPECT_TRUE(QVDatabaseManager::Instance().SelectAllStudentAnswers(rows));
    std::stable_sort(rows.begin(), rows.end(), [](const QVStudentAnswer& x, const QVStudentAnswer& y) {
      return x.Entry < y.Entry;
    });
    std::vector<std::wstring> texts;
    for (const QVStudentAnswer& row : rows) texts.push_back(row.AnswerParam);
    return texts;
  }

  // The paths of the students' markers of results forwarded last.
  std::vector<std::wstring> Markers() {
    std::vector<std::wstring> paths;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((SpoolFolder() + L"*.sent").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return paths;
    do {
      paths.push_back(SpoolFolder() + found.cFileName);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return paths;
  }

  size_t MarkersOnDisk() {
    size_t count = 0;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((SpoolFolder() + L"*.sent").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return 0;
    do {
      ++count;
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return count;
  }

  std::vector<std::wstring> OnDisk() {
    QVResultSpool spool;
    spool.SetFolder(SpoolFolder());
    std::vector<std::wstring> texts;
    for (const QVResultSpool::Entry& entry : spool.ReadAll()) texts.push_back(entry.text);
    return texts;
  }

  qvtest::ScopedTempDir dir_;
  std::wstring folder_;
  uint64_t now_ = 1000;
};

// A, B, A from one student while the first A waits: each has its copy on
// disk and its row in user.db (stored as the window stores them), so
// forwarding the first A leaves the second's, and a crash then hands the
// web API B and A in that order.
TEST_F(QVResultQueueTest, EqualResultsWaitingAtOnceKeepACopyEach) {
  const std::wstring a = Result(1, L"1:a");
  const std::wstring b = Result(1, L"1:b");
  {
    std::unique_ptr<QVResultQueue> queue = Start();
    for (const std::wstring& text : {a, b, a}) {
      QVStudentAnswer row;
      row.PaperId = 5;
      row.AnswerParam = text;
      EXPECT_EQ(static_cast<int>(QVResultQueue::Receipt::kQueued),
                static_cast<int>(queue->Receive(text, "10.0.0.1", text.size(), &row.Entry)));
      ASSERT_TRUE(QVDatabaseManager::Instance().InsertStudentAnswer(row));
    }
    EXPECT_EQ(a, Forward(*queue));
    EXPECT_EQ((std::vector<std::wstring>{b, a}), OnDisk());
    EXPECT_EQ((std::vector<std::wstring>{b, a}), Rows()) << "a copy's row went with another's";
  }  // the crash: nothing but the disk is left
  std::unique_ptr<QVResultQueue> queue = Start();
  EXPECT_EQ((std::vector<std::wstring>{b, a}), queue->Texts());
  EXPECT_EQ((std::vector<std::wstring>{b, a}), Rows());
  EXPECT_EQ(b, Forward(*queue));
  EXPECT_EQ((std::vector<std::wstring>{a}), Rows());
  EXPECT_EQ(a, Forward(*queue));
  EXPECT_TRUE(OnDisk().empty());
  EXPECT_TRUE(Rows().empty());
}

// Rows and files an older version left (files named by digest alone) are
// queued, the rows first; the reload after that queues nothing twice.
TEST_F(QVResultQueueTest, WhatAnOlderVersionStoredStillLoads) {
  const std::wstring row = Result(1, L"1:a");
  const std::wstring file = Result(2, L"1:b");
  QVStudentAnswer answer;
  answer.PaperId = 5;
  answer.AnswerParam = row;
  ASSERT_TRUE(QVDatabaseManager::Instance().InsertStudentAnswer(answer));
  CreateDirectoryW(SpoolFolder().c_str(), nullptr);
  const std::wstring name =
      SpoolFolder() + ZNMD5Utils::CalcuteMD5String(ZNStringConvert::ToUtf8(file)) + L".result";
  HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  const std::string bytes = ZNStringConvert::ToUtf8(file);
  DWORD written = 0;
  WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(h);
  {
    std::unique_ptr<QVResultQueue> queue = Start();
    EXPECT_EQ((std::vector<std::wstring>{row, file}), queue->Texts());
  }
  // Each now has a row of its own copy in place of the older layout's.
  std::vector<QVStudentAnswer> rows;
  ASSERT_TRUE(QVDatabaseManager::Instance().SelectAllStudentAnswers(rows));
  ASSERT_EQ(2u, rows.size());
  for (const QVStudentAnswer& stored : rows) EXPECT_NE(0u, stored.Entry) << stored.AnswerParam;
  std::unique_ptr<QVResultQueue> queue = Start();
  EXPECT_EQ((std::vector<std::wstring>{row, file}), queue->Texts());
  EXPECT_EQ(row, Forward(*queue));
  EXPECT_EQ(file, Forward(*queue));
}

// A result that cannot go yet (its recording uploads, a failed send's pause)
// lets a classmate's ready one pass, never its own student's later one; the
// pause after a failed send grows.
TEST_F(QVResultQueueTest, AResultThatCannotGoYetHoldsBackOnlyItsOwnStudent) {
  std::unique_ptr<QVResultQueue> queue = Start();
  const std::wstring waiting = Result(1, L"1:rec");
  const std::wstring later = Result(1, L"1:b");
  const std::wstring other = Result(2, L"1:c");
  for (const std::wstring& text : {waiting, later, other}) {
    queue->Receive(text, "10.0.0.1", text.size());
  }
  bool uploaded = false;
  auto ready = [&](const std::wstring& text) { return uploaded || text != waiting; };
  QVResultQueue::Task task;
  ASSERT_TRUE(queue->Next(ready, &task));
  EXPECT_EQ(other, task.text);
  queue->Finish(task, Outcome::kForwarded, L"");
  EXPECT_FALSE(queue->Next(ready, &task)) << "the student's later result overtook";
  uploaded = true;
  ASSERT_TRUE(queue->Next(ready, &task));
  EXPECT_EQ(waiting, task.text);

  uint64_t last_pause = 0;
  for (int failure = 0; failure < 4; ++failure) {
    queue->Finish(task, Outcome::kFailed, L"status 502");
    const uint64_t failed_at = now_;
    while (!queue->Next(ready, &task)) now_ += 50;
    EXPECT_EQ(waiting, task.text) << "a later result overtook a failed one";
    EXPECT_GT(now_ - failed_at, last_pause);
    last_pause = now_ - failed_at;
  }
  EXPECT_GE(last_pause, 4 * QVResultQueue::kFirstPauseMs);
}

// Among results that can go, machines take turns and so do a machine's
// students: one machine keeping a backlog waiting (under one student id,
// under ids it makes up, or making up new ones all the time) holds another
// machine's result back by at most one send, and a classmate on its own
// address by at most one send per student id waiting before it; ids new to
// the queue join behind the students waiting, one who went already too
// (only one that came during its turn goes before it).
// Each student's results still go in the order they came.
TEST_F(QVResultQueueTest, MachinesAndTheirStudentsTakeTurnsAmongResultsThatCanGo) {
  const std::string flood = "10.0.0.66";
  const struct {
    const char* what;
    int ids;          // the backlog's student ids on `flood`, queued first
    int per_id;       // results of each, changed each time
    bool new_ids;     // `flood` sends under a new id after each send
    std::string from; // the watched student's machine
    bool earlier;     // the student has a result queued before the backlog
    size_t within;    // sends until the watched result has gone
  } cases[] = {
      {"a backlog under made-up ids", 60, 1, false, "10.0.0.5", false, 2},
      {"a backlog of one student", 1, 60, false, "10.0.0.5", false, 2},
      {"new ids all the time", 20, 1, true, "10.0.0.5", true, 3},
      {"the same address, a backlog of a few ids", 5, 12, false, flood, false, 6},
      {"the same address, new ids all the time", 10, 1, true, flood, true, 13},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OpenDatabases(dir_.Join(L"turns" + std::to_wstring(n++)));
    std::unique_ptr<QVResultQueue> queue = Start();
    std::map<int, std::vector<std::wstring>> sent;  // per student, in order
    auto receive = [&](int student, const std::string& from) {
      const std::wstring text =
          Result(student, L"1:r" + std::to_wstring(sent[student].size()));
      ASSERT_EQ(static_cast<int>(QVResultQueue::Receipt::kQueued),
                static_cast<int>(queue->Receive(text, from, text.size())));
      sent[student].push_back(text);
    };
    if (c.earlier) receive(1, c.from);
    for (int round = 0; round < c.per_id; ++round) {
      for (int id = 0; id < c.ids; ++id) receive(900 + id, flood);
    }
    receive(1, c.from);
    const std::wstring watched = sent[1].back();
    int next_id = 5000;
    std::map<int, std::vector<std::wstring>> got;
    size_t sends = 0;
    size_t watched_at = 0;
    for (std::wstring text; (text = Forward(*queue)) != L"(none)";) {
      ++sends;
      got[_wtoi(text.c_str() + text.find(L"student_id=") + 11)].push_back(text);
      if (text == watched) watched_at = sends;
      if (c.new_ids && watched_at == 0 && next_id < 5200) receive(next_id++, flood);
    }
    EXPECT_NE(0u, watched_at) << "the watched result never went";
    EXPECT_LE(watched_at, c.within) << "the watched result waited behind " << watched_at - 1
                                    << " others";
    EXPECT_EQ(sent, got) << "a student's results went out of order, or not at all";
  }
}

// Choosing the next result looks at the results it chooses between, not at
// the whole queue: with every machine of a class at its share, the server's
// loop waits for the queue's lock while a send is chosen. A send looks at
// one result when the first in turn can go, and otherwise also at those
// ahead of it that wait for their recordings.
TEST_F(QVResultQueueTest, ChoosingASendLooksAtTheResultsItChoosesBetweenNotAtTheWholeQueue) {
  constexpr int kMachines = 12;
  constexpr int kEach = 40;
  const struct {
    const char* what;
    bool first_waits;  // the first machine's students wait for their recordings
    uint64_t most;     // results looked at for one send
  } cases[] = {
      {"every result can go", false, 1},
      {"a machine's students wait for their recordings", true, kEach + 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OpenDatabases(dir_.Join(L"cost" + std::to_wstring(n++)));
    std::unique_ptr<QVResultQueue> queue = Start();
    // Even machines have a student per result, odd ones one student with
    // all of theirs.
    for (int result = 0; result < kEach; ++result) {
      for (int machine = 0; machine < kMachines; ++machine) {
        const int student = machine % 2 == 0 ? 1000 * machine + result : 1000 * machine;
        const std::wstring text = Result(student, L"1:r" + std::to_wstring(result));
        ASSERT_EQ(static_cast<int>(QVResultQueue::Receipt::kQueued),
                  static_cast<int>(
                      queue->Receive(text, "10.0.0." + std::to_string(machine), text.size())));
      }
    }
    // The first machine's students are those under 1000.
    auto ready = [&](const std::wstring& text) {
      return !c.first_waits || _wtoi(text.c_str() + text.find(L"student_id=") + 11) >= 1000;
    };
    std::map<std::wstring, int> last;  // each student's last result gone
    for (int send = 0; send < 120; ++send) {
      const uint64_t before = queue->LookedAtForTesting();
      QVResultQueue::Task task;
      ASSERT_TRUE(queue->Next(ready, &task)) << "send " << send;
      const uint64_t looked = queue->LookedAtForTesting() - before;
      ASSERT_LE(looked, c.most) << "send " << send << " looked at " << looked << " of "
                                << queue->Count() << " results";
      const int r = _wtoi(task.text.c_str() + task.text.find(L"1:r") + 3);
      auto was = last.find(task.student);
      EXPECT_TRUE(was == last.end() || was->second + 1 == r) << "out of its student's order";
      last[task.student] = r;
      queue->Finish(task, Outcome::kForwarded, L"");
    }
  }
}

// Students and machines with nothing left that can go (their results went,
// were set aside, moved with the student to another machine, were cleared,
// or were put back by a restart and then went) are no longer among those
// taking turns: with nothing that can go a send looks at nothing, and what
// a class left behind over a day neither stays in memory nor is walked by
// every later send.
TEST_F(QVResultQueueTest, TheTurnsForgetStudentsAndMachinesWithNothingLeftThatCanGo) {
  const std::wstring a = Result(1, L"1:a");
  const std::wstring b = Result(1, L"1:b");
  const std::wstring c2 = Result(2, L"1:c");
  const struct {
    const char* what;
    std::vector<std::pair<std::wstring, std::string>> before;  // left on disk by a crash
    std::vector<std::pair<std::wstring, std::string>> received;
    std::vector<Outcome> sends;  // the outcomes of the sends, in turn
    bool clear;
    size_t left;  // results still waiting (set aside) afterwards
  } cases[] = {
      {"their results went", {}, {{a, "10.0.0.1"}, {c2, "10.0.0.2"}},
       {Outcome::kForwarded, Outcome::kForwarded}, false, 0},
      {"a student's next result came from another machine", {},
       {{a, "10.0.0.1"}, {b, "10.0.0.2"}}, {Outcome::kForwarded, Outcome::kForwarded}, false, 0},
      {"a failed send, then they went", {}, {{a, "10.0.0.1"}, {b, "10.0.0.2"}},
       {Outcome::kFailed, Outcome::kForwarded, Outcome::kForwarded}, false, 0},
      {"their results were set aside", {}, {{a, "10.0.0.1"}, {b, "10.0.0.2"}, {c2, "10.0.0.1"}},
       {Outcome::kRefused, Outcome::kRefused, Outcome::kRefused}, false, 3},
      {"the queue was cleared", {}, {{a, "10.0.0.1"}, {b, "10.0.0.2"}, {c2, "10.0.0.3"}}, {},
       true, 0},
      {"a restart put results back before one received meanwhile", {{a, "10.0.0.1"}},
       {{b, "10.0.0.1"}}, {Outcome::kForwarded, Outcome::kForwarded}, false, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OpenDatabases(dir_.Join(L"forget" + std::to_wstring(n++)));
    if (!c.before.empty()) {
      std::unique_ptr<QVResultQueue> queue = Start();
      for (const auto& r : c.before) queue->Receive(r.first, r.second, r.first.size());
    }  // the crash
    std::unique_ptr<QVResultQueue> queue = Begin();
    for (const auto& r : c.received) {
      ASSERT_EQ(static_cast<int>(QVResultQueue::Receipt::kQueued),
                static_cast<int>(queue->Receive(r.first, r.second, r.first.size())));
    }
    queue->Reload(5);
    for (Outcome outcome : c.sends) {
      QVResultQueue::Task task;
      while (!queue->Next(nullptr, &task)) now_ += 1000;  // a failed send's pause
      queue->Finish(task, outcome, L"");
    }
    if (c.clear) queue->Clear();
    ASSERT_EQ(c.left, queue->Count());
    const uint64_t before = queue->LookedAtForTesting();
    QVResultQueue::Task task;
    EXPECT_FALSE(queue->Next(nullptr, &task));
    EXPECT_EQ(0u, queue->LookedAtForTesting() - before)
        << "a send looked at students with nothing that can go";
  }
}

// A result the web API refused with an answer of its own is kept on disk
// but owed to no one: it holds back none of its student's later results,
// holds up no clean-up (IfEmpty), is not sent again, also after a restart
// (the same bytes would get the same no, and after the exam's clean-up they
// would go without their recordings), and goes when a later one of its
// student replaced it.
TEST_F(QVResultQueueTest, ARefusedResultIsKeptUntilALaterOneReplacesIt) {
  const std::wstring refused = Result(1, L"1:a");
  const std::wstring later = Result(1, L"1:b");
  auto nothing_owed = [](QVResultQueue& queue) { return queue.IfEmpty([] { return true; }); };
  {
    std::unique_ptr<QVResultQueue> queue = Start();
    queue->Receive(refused, "10.0.0.1", refused.size());
    QVResultQueue::Task task;
    ASSERT_TRUE(queue->Next(nullptr, &task));
    EXPECT_TRUE(queue->Finish(task, Outcome::kRefused, L"status 400").empty());
    EXPECT_FALSE(queue->Next(nullptr, &task));
    EXPECT_EQ(1u, queue->Count());
    EXPECT_TRUE(nothing_owed(*queue)) << "a refused result holds up the clean-up";
    EXPECT_EQ((std::vector<std::wstring>{refused}), OnDisk());
  }
  std::unique_ptr<QVResultQueue> queue = Start();
  QVResultQueue::Task task;
  EXPECT_FALSE(queue->Next(nullptr, &task)) << "a refused result is sent again after a restart";
  EXPECT_TRUE(nothing_owed(*queue)) << "after a restart a refused result holds up the clean-up";
  EXPECT_EQ((std::vector<std::wstring>{refused}), OnDisk());
  queue->Receive(later, "10.0.0.1", later.size());
  EXPECT_FALSE(nothing_owed(*queue));
  ASSERT_TRUE(queue->Next(nullptr, &task));
  EXPECT_EQ(later, task.text);
  std::vector<std::wstring> gone;
  for (const QVStudentAnswer& row : queue->Finish(task, Outcome::kForwarded, L"")) {
    gone.push_back(row.AnswerParam);
  }
  EXPECT_EQ((std::vector<std::wstring>{refused, later}), gone);
  EXPECT_EQ(0u, queue->Count());
  EXPECT_TRUE(OnDisk().empty());
}

// Stored results handed in without a spool copy (rows of an older layout)
// share entry 0: the student's A set aside, then B, then A again. How the
// send of the second A went is its own, not that of the equal one set aside
// before it: forwarded, it replaces both set-aside ones and none goes again;
// failed, it pauses.
TEST_F(QVResultQueueTest, HowASendWentIsTheSentResultsNotThatOfAnEqualOneSetAside) {
  const std::wstring a = Result(1, L"1:a");
  const std::wstring b = Result(1, L"1:b");
  for (const Outcome outcome : {Outcome::kForwarded, Outcome::kFailed}) {
    SCOPED_TRACE(outcome == Outcome::kForwarded ? "forwarded" : "failed");
    OpenDatabases(dir_.Join(outcome == Outcome::kForwarded ? L"forwarded" : L"failed"));
    std::unique_ptr<QVResultQueue> queue = Start();
    QVResultQueue::Task task;
    for (const std::wstring& text : {a, b}) {
      queue->Add(text);
      ASSERT_TRUE(queue->Next(nullptr, &task));
      ASSERT_EQ(text, task.text);
      queue->Finish(task, Outcome::kRefused, L"status 400");
    }
    queue->Add(a);
    ASSERT_TRUE(queue->Next(nullptr, &task));
    ASSERT_EQ(a, task.text);
    std::vector<std::wstring> gone;
    for (const QVStudentAnswer& row : queue->Finish(task, outcome, L"")) {
      gone.push_back(row.AnswerParam);
    }
    QVResultQueue::Task again;
    if (outcome == Outcome::kForwarded) {
      EXPECT_EQ((std::vector<std::wstring>{a, b, a}), gone)
          << "the forwarding did not replace what was set aside before it";
      EXPECT_EQ(0u, queue->Count());
      EXPECT_FALSE(queue->Next(nullptr, &again)) << "the forwarded result goes again";
    } else {
      EXPECT_FALSE(queue->Next(nullptr, &again)) << "the failed send was not paused";
      now_ += QVResultQueue::kFirstPauseMs;
      ASSERT_TRUE(queue->Next(nullptr, &again));
      EXPECT_EQ(a, again.text);
    }
  }
}

// Results put back by a restart are each their own too: the student's A is
// refused after the restart, then B is forwarded; the forwarding is B's (it
// replaces the refused A) and nothing goes again.
TEST_F(QVResultQueueTest, ResultsPutBackByARestartAreEachTheirOwn) {
  const std::wstring a = Result(1, L"1:a");
  const std::wstring b = Result(1, L"1:b");
  {
    std::unique_ptr<QVResultQueue> queue = Start();
    for (const std::wstring& text : {a, b}) {
      ASSERT_EQ(static_cast<int>(QVResultQueue::Receipt::kQueued),
                static_cast<int>(queue->Receive(text, "10.0.0.1", text.size())));
    }
  }  // the crash
  std::unique_ptr<QVResultQueue> queue = Start();
  QVResultQueue::Task task;
  ASSERT_TRUE(queue->Next(nullptr, &task));
  ASSERT_EQ(a, task.text);
  queue->Finish(task, Outcome::kRefused, L"status 400");
  ASSERT_TRUE(queue->Next(nullptr, &task));
  ASSERT_EQ(b, task.text);
  std::vector<std::wstring> gone;
  for (const QVStudentAnswer& row : queue->Finish(task, Outcome::kForwarded, L"")) {
    gone.push_back(row.AnswerParam);
  }
  EXPECT_EQ((std::vector<std::wstring>{a, b}), gone);
  EXPECT_EQ(0u, queue->Count());
  QVResultQueue::Task again;
  EXPECT_FALSE(queue->Next(nullptr, &again)) << "the forwarded result goes again";
}

// Whether a result's recordings are there may take the disk a while: the
// queue is not held meanwhile, so a classmate's result is taken in (the
// server's loop answers every student), and a result changed while it was
// asked about does not go as it was.
QV_STARTS_THREADS("QVResultQueueTest.AskingWhetherARecordingIsThereHoldsNoStudentBack",
                  "the worker asks on a thread of its own while a student's result comes");
TEST_F(QVResultQueueTest, AskingWhetherARecordingIsThereHoldsNoStudentBack) {
  const std::wstring asked = Result(1, L"1:rec");
  const std::wstring classmate = Result(2, L"1:c");
  const struct {
    const char* what;
    bool cleared;  // else a classmate's result comes
  } cases[] = {{"a classmate's result comes", false},
               {"the queue is cleared and the result sent again", true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OpenDatabases(dir_.Join(L"case" + std::to_wstring(n++)));
    std::unique_ptr<QVResultQueue> queue = Start();
    uint64_t first_entry = 0;
    ASSERT_EQ(static_cast<int>(QVResultQueue::Receipt::kQueued),
              static_cast<int>(queue->Receive(asked, "10.0.0.1", asked.size(), &first_entry)));
    std::mutex mutex;
    std::condition_variable changed;
    bool asking = false;
    bool done = false;
    bool held_back = false;
    int asks = 0;
    auto ready = [&](const std::wstring& text) {
      if (text != asked) return true;
      std::unique_lock<std::mutex> lock(mutex);
      if (asks++ != 0) return true;
      asking = true;
      changed.notify_all();
      // The disk answers once the student's request was answered; a queue
      // held through this wait makes it wait in vain, up to this bound.
      held_back = !changed.wait_for(lock, std::chrono::seconds(20), [&] { return done; });
      return c.cleared;
    };
    QVResultQueue::Task task;
    bool got = false;
    std::thread worker([&] { got = queue->Next(ready, &task); });
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return asking; });
    }
    uint64_t entry = 0;
    if (c.cleared) {
      queue->Clear();
      queue->Receive(asked, "10.0.0.1", asked.size(), &entry);
    } else {
      queue->Receive(classmate, "10.0.0.2", classmate.size(), &entry);
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
    }
    changed.notify_all();
    worker.join();
    EXPECT_FALSE(held_back) << "the student's request waited for the disk";
    ASSERT_TRUE(got);
    EXPECT_EQ(c.cleared ? asked : classmate, task.text);
    EXPECT_EQ(entry, task.entry) << "a result went as it was before it changed";
    EXPECT_NE(first_entry, entry);
  }
}

// The server's loop answers students while a start's reload still runs: a
// result a student sends then is newer than the ones it left waiting, and
// goes after them, each result once and none twice in a row, also when the
// result worker asks for work before the reload.
TEST_F(QVResultQueueTest, AResultReceivedBeforeTheReloadGoesAfterItsStudentsWaitingOnes) {
  const std::wstring a = Result(1, L"1:a");
  const std::wstring b = Result(1, L"1:b");
  const struct {
    const char* what;
    std::vector<std::wstring> forwarded;  // by the run before
    std::vector<std::wstring> waiting;    // left on disk by the run before
    std::wstring early;                   // received before the reload
    std::vector<std::wstring> sent;       // what the web API takes, in order
  } cases[] = {
      {"a new answer", {}, {a}, b, {a, b}},
      {"the latest sent again", {}, {a, b}, b, {a, b}},
      {"the older sent again", {}, {a}, a, {a}},
      {"changed back", {}, {a, b}, a, {a, b, a}},
      {"changed back to the one forwarded", {a}, {b}, a, {b, a}},
      {"the one forwarded sent again", {a}, {}, a, {}},
  };
  int n = 0;
  for (const bool worker_first : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (worker_first ? ", the worker asking first" : ""));
      OpenDatabases(dir_.Path() + L"\\case" + std::to_wstring(n++));
      {
        std::unique_ptr<QVResultQueue> queue = Start();
        for (const std::wstring& text : c.forwarded) {
          queue->Receive(text, "10.0.0.1", text.size());
          ASSERT_EQ(text, Forward(*queue));
        }
        for (const std::wstring& text : c.waiting) queue->Receive(text, "10.0.0.1", text.size());
      }  // the program ends with them waiting
      std::unique_ptr<QVResultQueue> queue = Begin();
      queue->Receive(c.early, "10.0.0.1", c.early.size());
      std::vector<std::wstring> sent;
      while (worker_first) {
        const std::wstring text = Forward(*queue);
        if (text == L"(none)") break;
        sent.push_back(text);
      }
      queue->Reload(5);
      for (std::wstring text; (text = Forward(*queue)) != L"(none)";) sent.push_back(text);
      EXPECT_EQ(c.sent, sent);
      EXPECT_TRUE(OnDisk().empty());
    }
  }
}

// A forwarding whose marker cannot be written (a full disk) while the
// student's older marker stays (another program holds it): after a restart
// that older marker does not speak over the record the window stored, and
// the student sending the forwarded result again is answered without it
// going twice.
TEST_F(QVResultQueueTest, AMarkerThatCannotBeWrittenLeavesNoOlderOneToSpeak) {
  const std::wstring a = Result(1, L"1:a");
  const std::wstring b = Result(1, L"1:b");
  {
    std::unique_ptr<QVResultQueue> queue = Start();
    queue->Receive(a, "10.0.0.1", a.size());
    QVResultQueue::Task task;
    ASSERT_TRUE(queue->Next(nullptr, &task));
    const std::vector<QVStudentAnswer> rows = queue->Finish(task, Outcome::kForwarded, L"");
    std::vector<std::unique_ptr<HeldFile>> holds;
    for (const std::wstring& marker : Markers()) holds.emplace_back(new HeldFile(marker));
    ASSERT_FALSE(holds.empty());
    for (const QVStudentAnswer& row : rows) Record(*queue, row);
    queue->Receive(b, "10.0.0.1", b.size());
    // The second forwarding's marker, number 2, cannot be made: a folder
    // stands where its side file would be written.
    const std::wstring blocker = SpoolFolder() + StudentOf(b) + L"-0000000000000002-" +
                                 DigestOf(b) + L"-" + QVResultQueue::MachineKeyOf("10.0.0.1") +
                                 L".sent.part";
    ASSERT_TRUE(CreateDirectoryW(blocker.c_str(), nullptr));
    EXPECT_EQ(b, Forward(*queue));
    const size_t markers = Markers().size();
    RemoveDirectoryW(blocker.c_str());
    ASSERT_EQ(1u, markers) << "the forwarding's marker was written after all";
  }
  std::unique_ptr<QVResultQueue> queue = Start();
  EXPECT_EQ(static_cast<int>(QVResultQueue::Receipt::kRepeat),
            static_cast<int>(queue->Receive(b, "10.0.0.1", b.size())))
      << "the result forwarded last would go again";
}

// A student's result forwarded while another program (a virus scanner
// reading it) holds the marker of the student's result forwarded before open
// with read sharing only: that marker can be neither written over nor
// removed, and after a restart it must not speak over what user.db recorded
// later. The result forwarded last, sent again, is a repeat; the student's
// answer changed back to the older one goes. The hold ends before the
// restart, or lasts through it and the student's next forwarding.
TEST_F(QVResultQueueTest, AMarkerHeldByAnotherProgramNeverSpeaksOverWhatUserDbRecordedLater) {
  const std::wstring a = Result(1, L"1:a");
  const std::wstring b = Result(1, L"1:b");
  for (const bool held_through_restart : {false, true}) {
    SCOPED_TRACE(held_through_restart ? "held through the restart" : "let go before the restart");
    OpenDatabases(dir_.Join(held_through_restart ? L"through" : L"before"));
    std::vector<std::unique_ptr<HeldFile>> holds;
    {
      std::unique_ptr<QVResultQueue> queue = Start();
      queue->Receive(a, "10.0.0.1", a.size());
      QVResultQueue::Task task;
      ASSERT_TRUE(queue->Next(nullptr, &task));
      const std::vector<QVStudentAnswer> rows = queue->Finish(task, Outcome::kForwarded, L"");
      // The scanner opens the new marker as it appears.
      for (const std::wstring& marker : Markers()) holds.emplace_back(new HeldFile(marker));
      ASSERT_FALSE(holds.empty());
      for (const auto& hold : holds) ASSERT_TRUE(hold->held());
      for (const QVStudentAnswer& row : rows) Record(*queue, row);
      queue->Receive(b, "10.0.0.1", b.size());
      ASSERT_EQ(b, Forward(*queue));
      // The worker removes the spent markers: the held one stays, and only
      // the older result's marker is left on disk.
      queue->ForgetSpentMarkers(1000);
      ASSERT_EQ(1u, MarkersOnDisk());
    }  // the program ends
    if (!held_through_restart) holds.clear();
    std::unique_ptr<QVResultQueue> queue = Start();
    queue->ForgetSpentMarkers(1000);
    std::vector<QVForwardedResult> record;
    ASSERT_TRUE(QVDatabaseManager::Instance().SelectForwardedResults(record));
    ASSERT_EQ(1u, record.size());
    EXPECT_EQ(DigestOf(b), record[0].Digest) << "user.db was made to name the older result";
    EXPECT_TRUE(queue->IsLastForwarded(b)) << "the held older marker spoke over user.db";
    EXPECT_EQ(static_cast<int>(QVResultQueue::Receipt::kRepeat),
              static_cast<int>(queue->Receive(b, "10.0.0.1", b.size())))
        << "the result forwarded last would go twice";
    EXPECT_EQ(static_cast<int>(QVResultQueue::Receipt::kQueued),
              static_cast<int>(queue->Receive(a, "10.0.0.1", a.size())))
        << "the student's answer changed back was dropped as a repeat";
    EXPECT_EQ(a, Forward(*queue));
    queue.reset();
    holds.clear();
    queue = Start();
    EXPECT_TRUE(queue->IsLastForwarded(a));
    EXPECT_EQ(static_cast<int>(QVResultQueue::Receipt::kQueued),
              static_cast<int>(queue->Receive(b, "10.0.0.1", b.size())));
  }
}

// A forwarded result whose copy on disk another program holds open (read
// sharing only) cannot be removed as it goes: after a restart it is not
// taken for a result still waiting, which would go again after its
// student's newer one; once let go, its file goes.
TEST_F(QVResultQueueTest, AForwardedResultWhoseFileAnotherProgramHoldsDoesNotComeBack) {
  const std::wstring a = Result(1, L"1:a");
  const std::wstring b = Result(1, L"1:b");
  std::vector<std::unique_ptr<HeldFile>> holds;
  {
    std::unique_ptr<QVResultQueue> queue = Start();
    queue->Receive(a, "10.0.0.1", a.size());
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((SpoolFolder() + L"*.result").c_str(), &found);
    ASSERT_NE(INVALID_HANDLE_VALUE, search);
    holds.emplace_back(new HeldFile(SpoolFolder() + found.cFileName));
    FindClose(search);
    ASSERT_TRUE(holds[0]->held());
    EXPECT_EQ(a, Forward(*queue));
    queue->Receive(b, "10.0.0.1", b.size());
    EXPECT_EQ(b, Forward(*queue));
  }  // the program ends, the other program still holding the file
  std::unique_ptr<QVResultQueue> queue = Start();
  EXPECT_TRUE(queue->Texts().empty()) << "the forwarded result came back as waiting";
  holds.clear();
  queue.reset();
  queue = Start();
  EXPECT_TRUE(queue->Texts().empty());
  EXPECT_TRUE(OnDisk().empty()) << "its file stays";
}

// Markers an older version left ("<student>.sent", the digest of the
// student's result forwarded last inside): the first start of this version
// takes one up where user.db holds nothing of its student (the older
// version ended before its window recorded the forwarding), never over a
// row user.db holds (the marker may be one another program kept from
// being replaced).
TEST_F(QVResultQueueTest, AnOlderVersionsMarkerFillsAGapButNeverSpeaksOverUserDb) {
  const std::wstring a = Result(1, L"1:a");
  const std::wstring b = Result(1, L"1:b");
  const std::wstring other = Result(2, L"1:c");
  QVForwardedResult row;
  row.Student = StudentOf(b);
  row.Digest = DigestOf(b);
  ASSERT_TRUE(QVDatabaseManager::Instance().RecordForwardedResults({row}, 16));
  CreateDirectoryW(SpoolFolder().c_str(), nullptr);
  for (const std::wstring& text : {a, other}) {
    ASSERT_TRUE(qvtest::WriteFileBytes(SpoolFolder() + StudentOf(text) + L".sent",
                                       ZNStringConvert::ToUtf8(DigestOf(text))));
  }
  std::unique_ptr<QVResultQueue> queue = Start();
  EXPECT_TRUE(queue->IsLastForwarded(other)) << "the older version's marker was not taken up";
  EXPECT_TRUE(queue->IsLastForwarded(b)) << "the older version's marker spoke over user.db";
  queue.reset();
  queue = Start();
  EXPECT_TRUE(queue->IsLastForwarded(other)) << "the marker taken up was not recorded";
  EXPECT_TRUE(queue->IsLastForwarded(b));
}

// A second start (another account signs in, the program still running)
// while the worker has a student's result in flight: the reload reads the
// student's marker of the result forwarded before, and the one in flight
// is forwarded before the reload takes that marker up. The newer forwarding
// is the student's last: sent again it is a repeat, and the answer changed
// back to the older one goes.
TEST_F(QVResultQueueTest, AForwardingThatEndsDuringASecondStartsReloadStaysTheStudentsLast) {
  const std::wstring a = Result(1, L"1:a");
  const std::wstring b = Result(1, L"1:b");
  std::unique_ptr<QVResultQueue> queue = Start();
  queue->Receive(a, "10.0.0.1", a.size());
  ASSERT_EQ(a, Forward(*queue));
  queue->Receive(b, "10.0.0.1", b.size());
  QVResultQueue::Task in_flight;
  ASSERT_TRUE(queue->Next(nullptr, &in_flight));
  ASSERT_EQ(b, in_flight.text);

  queue->SetSpoolFolder(SpoolFolder());
  ASSERT_TRUE(queue->RestoreForwarded());
  bool finished = false;
  queue->SetMarkersReadHookForTesting([&] {
    if (finished) return;
    finished = true;
    for (const QVStudentAnswer& row : queue->Finish(in_flight, Outcome::kForwarded, L"")) {
      Record(*queue, row);
    }
  });
  queue->Reload(5);
  ASSERT_TRUE(finished);
  EXPECT_TRUE(queue->IsLastForwarded(b)) << "the older marker undid the newer forwarding";
  EXPECT_TRUE(queue->Texts().empty()) << "the result forwarded meanwhile was queued again";
  EXPECT_EQ(static_cast<int>(QVResultQueue::Receipt::kRepeat),
            static_cast<int>(queue->Receive(b, "10.0.0.1", b.size())))
      << "the result forwarded last would go again";
  EXPECT_EQ(static_cast<int>(QVResultQueue::Receipt::kQueued),
            static_cast<int>(queue->Receive(a, "10.0.0.1", a.size())))
      << "the answer changed back was dropped as a repeat";
  EXPECT_EQ(a, Forward(*queue));

  // And after a restart, from what the disk and the database hold.
  queue.reset();
  queue = Start();
  EXPECT_TRUE(queue->IsLastForwarded(a));
  EXPECT_EQ(static_cast<int>(QVResultQueue::Receipt::kQueued),
            static_cast<int>(queue->Receive(b, "10.0.0.1", b.size())));
}

// A second start finds a result waiting without a copy of its own (a stored
// row queued as it is) and, on disk or in user.db, one that differs from it
// only in case: that is another answer, and it is queued behind it.
TEST_F(QVResultQueueTest, ASecondStartQueuesAResultDifferingOnlyInCaseFromAWaitingOne) {
  const std::wstring lower = Result(1, L"1:a");
  const std::wstring upper = Result(1, L"1:A");
  for (const bool kept_on_disk : {true, false}) {
    SCOPED_TRACE(kept_on_disk ? "kept on disk" : "a row stored by an older version");
    OpenDatabases(dir_.Join(kept_on_disk ? L"kept" : L"stored"));
    std::unique_ptr<QVResultQueue> queue = Start();
    queue->Add(lower);
    if (kept_on_disk) {
      QVResultSpool spool;
      spool.SetFolder(SpoolFolder());
      ASSERT_NE(0u, spool.Keep(upper));
    } else {
      QVStudentAnswer row;
      row.PaperId = 5;
      row.AnswerParam = upper;
      ASSERT_TRUE(QVDatabaseManager::Instance().InsertStudentAnswer(row));
    }
    queue->SetSpoolFolder(SpoolFolder());
    ASSERT_TRUE(queue->RestoreForwarded());
    queue->Reload(5);
    EXPECT_EQ((std::vector<std::wstring>{lower, upper}), queue->Texts());
    EXPECT_EQ(lower, Forward(*queue));
    EXPECT_EQ(upper, Forward(*queue));
  }
}

// A machine making up a new student id for each result leaves a marker per
// forwarded result: a start folds them into the bounded record, whether the
// window stored each forwarding (pushing older students out) or ended before
// it heard of any, so no file piles up, and the students forwarded last are
// still the ones remembered.
TEST_F(QVResultQueueTest, MarkersOfEverNewStudentsAreFoldedIntoTheBoundedRecord) {
  constexpr size_t kBound = 4;
  constexpr int kStudents = 10;
  for (const bool window_stores : {true, false}) {
    SCOPED_TRACE(window_stores ? "the window stores each forwarding" : "the window never heard");
    OpenDatabases(dir_.Join(window_stores ? L"stored" : L"unheard"));
    {
      std::unique_ptr<QVResultQueue> queue = Start(5, kBound);
      for (int student = 0; student < kStudents; ++student) {
        const std::wstring text = Result(student, L"1:a");
        queue->Receive(text, "10.0.0.1", text.size());
        QVResultQueue::Task task;
        ASSERT_TRUE(queue->Next(nullptr, &task));
        for (const QVStudentAnswer& done : queue->Finish(task, Outcome::kForwarded, L"")) {
          if (window_stores) Record(*queue, done, kBound);
        }
      }
    }  // the program ends
    // The start, and its result worker's tidying.
    Start(5, kBound)->ForgetSpentMarkers(SIZE_MAX);
    EXPECT_EQ(0u, MarkersOnDisk()) << "markers stay behind";
    std::vector<QVForwardedResult> record;
    ASSERT_TRUE(QVDatabaseManager::Instance().SelectForwardedResults(record));
    EXPECT_LE(record.size(), kBound);
    std::unique_ptr<QVResultQueue> queue = Start(5, kBound);
    const std::wstring newest = Result(kStudents - 1, L"1:a");
    EXPECT_EQ(static_cast<int>(QVResultQueue::Receipt::kRepeat),
              static_cast<int>(queue->Receive(newest, "10.0.0.1", newest.size())))
        << "the student forwarded last was forgotten";
  }
}

// A machine sending result after result under student ids it makes up, each
// taken by the web API, as many as the record of forwarded results holds and
// ten more: a genuine student at another machine, forwarded before, keeps
// the entry that tells the student's late repeat (after the exam's clean-up
// deleted its recording) from a new result, so the repeat is answered
// without going again with a bare local id. In the running program and,
// from user.db, after a restart.
TEST_F(QVResultQueueTest, MadeUpIdsOfOneMachinePushNoGenuineStudentOutOfTheRecord) {
  constexpr size_t kBound = 64;
  const std::wstring genuine = Result(1, L"1:00000000-0000-0000-0000-000000000001|2:b");
  std::unique_ptr<QVResultQueue> queue = Start(5, kBound);
  queue->Receive(genuine, "10.0.0.1", genuine.size());
  ASSERT_EQ(genuine, Forward(*queue, kBound));
  for (int id = 0; id < static_cast<int>(kBound) + 10; ++id) {
    const std::wstring made_up = Result(100000 + id, L"1:x");
    ASSERT_EQ(static_cast<int>(QVResultQueue::Receipt::kQueued),
              static_cast<int>(queue->Receive(made_up, "10.0.0.9", made_up.size())));
    ASSERT_EQ(made_up, Forward(*queue, kBound));
  }
  EXPECT_EQ(static_cast<int>(QVResultQueue::Receipt::kRepeat),
            static_cast<int>(queue->Receive(genuine, "10.0.0.1", genuine.size())))
      << "made-up ids pushed the genuine student out of the record";
  queue.reset();
  queue = Start(5, kBound);
  EXPECT_EQ(static_cast<int>(QVResultQueue::Receipt::kRepeat),
            static_cast<int>(queue->Receive(genuine, "10.0.0.1", genuine.size())))
      << "after a restart, made-up ids pushed the genuine student out of the record";
  std::vector<QVForwardedResult> record;
  ASSERT_TRUE(QVDatabaseManager::Instance().SelectForwardedResults(record));
  EXPECT_LE(record.size(), kBound) << "the record outgrew its bound";
}

// A machine making up a new student id for each of 10,000 results, each
// forwarded; the window recorded the first half as they went, and the
// program ended before it heard of the rest (a crash). The next start's
// reload, on the thread that owns the databases (the window's), takes well
// under a second, and the id forwarded last is still known.
TEST_F(QVResultQueueTest, TheStartAfterTenThousandMadeUpIdsTakesWellUnderASecond) {
  constexpr int kIds = 10000;
  {
    std::unique_ptr<QVResultQueue> queue = Start();
    for (int id = 0; id < kIds; ++id) {
      const std::wstring made_up = Result(100000 + id, L"1:x");
      ASSERT_EQ(static_cast<int>(QVResultQueue::Receipt::kQueued),
                static_cast<int>(queue->Receive(made_up, "10.0.0.9", made_up.size())));
      QVResultQueue::Task task;
      ASSERT_TRUE(queue->Next(nullptr, &task));
      for (const QVStudentAnswer& row : queue->Finish(task, Outcome::kForwarded, L"")) {
        if (id < kIds / 2) Record(*queue, row);
      }
      queue->ForgetSpentMarkers(16);  // as the worker's pass does
    }
  }  // the crash
  const ULONGLONG began = GetTickCount64();
  std::unique_ptr<QVResultQueue> queue = Start();
  const ULONGLONG took = GetTickCount64() - began;
  std::printf("[figure] the start after %d forwarded made-up ids, half of them recorded: %llu ms\n",
              kIds, took);
  EXPECT_LT(took, 1000u) << "the start took " << took << " ms";
  const std::wstring newest = Result(100000 + kIds - 1, L"1:x");
  EXPECT_EQ(static_cast<int>(QVResultQueue::Receipt::kRepeat),
            static_cast<int>(queue->Receive(newest, "10.0.0.9", newest.size())))
      << "the id forwarded last was forgotten";
}

// A school's day over the result queue, as close as a test without the HTTP
// layer gets: a few students send results (changed, changed back, sent
// again), each naming a recording that uploads or not; the web API answers
// 2xx, 4xx of its own, 5xx and gateway pages, drops connections or holds
// its reply; the window handles its messages late or never; another program
// (a virus scanner) holds result files and markers open with read sharing
// only, and lets them go, at any step; a forwarding's marker now and then
// cannot be written (most often while an older marker of its student stands,
// held), and then the program ends soon after and at the start the student
// sends that result again or changes back to the one before; the web API
// has spells of answering at once; the exam's clean-up runs whenever
// nothing is owed (the recordings are deleted with it); the program quits or
// crashes (memory gone, the spool and user.db as they lie), or starts again
// without quitting (a held reply may come while that start's reload runs),
// at any step. The students sit at two machines, and a third sends under ids
// it makes up, more than the record of forwarded results (its bound lowered)
// holds. After every step no student's latest result is lost (at the web API
// or on disk: nothing goes before a 2xx or a refusal); what the web API took
// of a student is, in order, a part of what the student sent in order
// (nothing overtook an older result of its student); no result went with a
// bare local id; no student's result went twice with nothing of the
// student's read by the web API between; when the model owes the web API
// nothing (every result received was read by it), the clean-up is not held
// up. At the end, after a last start on a good day, each student's latest,
// naming its recording, is the last the web API took, unless the web API
// refused it, and then it is still on disk; the disk keeps nothing else.
// QV_RESULT_QUEUE_SEED gives the first run's seed, QV_RESULT_QUEUE_RUNS and
// QV_RESULT_QUEUE_STEPS the size.
TEST_F(QVResultQueueTest, RandomDaysLeaveEachStudentsLatestAtTheWebApi) {
  auto number = [](const char* name, unsigned fallback) {
    const char* given = std::getenv(name);
    return given ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : fallback;
  };
  const unsigned runs = number("QV_RESULT_QUEUE_RUNS", 16);
  const unsigned steps = number("QV_RESULT_QUEUE_STEPS", 120);
  // Low, so that the made-up ids fill the record within a day.
  constexpr size_t kBound = 8;
  qvtest::SearchSeeds seeds("result-queue-days", "QV_RESULT_QUEUE_SEED", 1217007, runs,
                            "runs of " + std::to_string(steps) + " steps");
  unsigned run = 0;
  for (const uint64_t run_seed : seeds) {
    if (HasFailure()) break;
    const unsigned seed = static_cast<unsigned>(run_seed);
    ++run;
    SCOPED_TRACE("seed " + std::to_string(seed));
    OpenDatabases(dir_.Join(L"run" + std::to_wstring(run)));
    std::mt19937 random(seed);
    auto pick = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
    std::mt19937 scanner(seed ^ 0x5ca22e7u);
    bool scanning = true;  // until the good day at the end
    // Now and then a forwarding's marker cannot be written (a full disk, or
    // access denied for that one file), and what makes that matter follows:
    // a restart soon after, and the student sending the forwarded result
    // again or changing back to an older one. Their own draws too. The
    // corpus's seeds that found faults before these came keep the days
    // they found.
    static const unsigned kDaysBeforeMarkerFaults[] = {1217011u, 1893447598u, 2002390447u,
                                                       1293768193u, 766892096u};
    const bool marker_faults_on =
        std::find(std::begin(kDaysBeforeMarkerFaults), std::end(kDaysBeforeMarkerFaults), seed) ==
        std::end(kDaysBeforeMarkerFaults);
    std::mt19937 marker_faults(seed ^ 0x3a2c5e1u);
    auto fault_pick = [&](unsigned n) { return static_cast<unsigned>(marker_faults() % n); };
    std::set<uint64_t> unmarked;  // forwardings left without a marker
    int restart_for = -1;         // the student whose marker was lost, until a restart

    // The recordings: a GUID the students name, uploading, uploaded, or
    // deleted by the exam's clean-up (the product no longer knows it then,
    // and a result naming it would go with the bare GUID).
    enum class Recording { kUploading, kUploaded, kCleaned };
    std::map<std::wstring, Recording> recordings;
    int recording_count = 0;
    auto net_path = [](const std::wstring& guid) { return L"http://up/" + guid.substr(24); };
    auto ready = [&](const std::wstring& text) {
      for (const auto& file : recordings) {
        if (text.find(file.first) != std::wstring::npos && file.second == Recording::kUploading) {
          return false;
        }
      }
      return true;
    };
    auto replaced = [&](std::wstring text, bool all) {
      for (const auto& file : recordings) {
        const size_t at = text.find(file.first);
        if (at != std::wstring::npos && (all || file.second != Recording::kCleaned)) {
          text.replace(at, file.first.size(), net_path(file.first));
        }
      }
      return text;
    };
    // What the web API gets for a text (sent once its recordings are
    // uploaded, their GUIDs replaced by their net paths; the GUID of one the
    // clean-up deleted goes bare), and the text naming its recordings.
    auto as_sent = [&](const std::wstring& text) { return replaced(text, false); };
    auto naming_recordings = [&](const std::wstring& text) { return replaced(text, true); };
    auto student_of = [](const std::wstring& text) {
      return _wtoi(text.c_str() + text.find(L"student_id=") + 11);
    };
    // What the web API took, per student; what each student sent last.
    std::map<int, std::vector<std::wstring>> taken;
    std::map<int, std::vector<std::wstring>> taken_texts;  // as the students sent them
    std::map<int, std::vector<std::wstring>> sent_all;     // every send, in order
    std::map<int, std::wstring> latest;
    // What the web API read of each student last: what it took, or that it
    // refused one.
    std::map<int, std::wstring> last_read;
    std::map<int, std::vector<std::wstring>> sent_before;
    std::wstring last_sent;
    // The model's own account: per student the results received that the
    // web API has not read yet, in order, and those it refused that no later
    // result of the student replaced (kept on disk, owed to no one).
    std::map<int, std::deque<std::wstring>> owed;
    std::map<int, std::vector<std::wstring>> refused_kept;
    auto read_by_web_api = [&](int student, const std::wstring& text) {
      std::deque<std::wstring>& mine = owed[student];
      auto at = std::find(mine.begin(), mine.end(), text);
      if (at != mine.end()) mine.erase(mine.begin(), at + 1);
    };
    auto owes_nothing = [&] {
      return std::all_of(owed.begin(), owed.end(),
                         [](const std::pair<const int, std::deque<std::wstring>>& mine) {
                           return mine.second.empty();
                         });
    };
    // The window's messages not handled yet: (forwarded?, the copy's row).
    std::deque<std::pair<bool, QVStudentAnswer>> messages;
    std::unique_ptr<QVResultQueue> queue;
    auto handle = [&](size_t count) {
      while (count-- > 0 && !messages.empty()) {
        const auto message = messages.front();
        messages.pop_front();
        if (message.first) {
          Record(*queue, message.second, kBound);
        } else {
          QVDatabaseManager::Instance().InsertStudentAnswer(message.second);
        }
      }
    };
    // A crash loses the window's messages. But for a forwarding whose marker
    // could not be written the model lets the window record it first: with
    // neither, nothing on disk says the result went, and a restart sending
    // it again is all any program could do.
    auto crash_messages = [&] {
      for (const auto& message : messages) {
        if (message.first && unmarked.count(message.second.Forwarding) != 0) {
          Record(*queue, message.second, kBound);
        }
      }
      messages.clear();
    };
    // Files another program holds open, read sharing only.
    std::vector<std::unique_ptr<HeldFile>> holds;
    queue = Start(5, kBound);
    bool holding = false;
    QVResultQueue::Task held;
    std::string trail;

    // The web API's answer to one send, and its effect.
    auto answer = [&](const QVResultQueue::Task& task, unsigned kind) {
      static const struct {
        int transfer;
        long status;
        const char* reply;
      } kReplies[] = {
          {0, 200, "{\"code\":0,\"msg\":\"\",\"data\":true}"},
          {0, 200, ""},
          {0, 502, "<html><h1>502 Bad Gateway</h1></html>"},
          {0, 503, "<html>busy</html>"},
          {0, 500, "{\"code\":500}"},
          {0, 408, ""},
          {0, 429, "{\"code\":429}"},
          {0, 404, "<html>404</html>"},
          {0, 400, "{\"code\":1,\"msg\":\"bad\"}"},
          {56, 0, ""},
          {28, 0, ""},
      };
      const auto& reply = kReplies[kind % (sizeof(kReplies) / sizeof(kReplies[0]))];
      const Outcome outcome = QVResultQueue::OutcomeOf(reply.transfer, reply.status, reply.reply);
      const int student = student_of(task.text);
      // The web API keeps what it answered with a 2xx.
      if (reply.transfer == 0 && reply.status == 200) {
        const std::wstring body = as_sent(task.text);
        EXPECT_EQ(std::wstring::npos, body.find(L"0000-0000-0000"))
            << "a result went with a bare local id: " << trail;
        // The same bytes twice with nothing of the student's read between:
        // a result that reached the web API went again. (A refused one
        // between them was read: a student's A, B refused, A changed back
        // goes again, or the refused B would be the latest after a restart.)
        auto last = last_read.find(student);
        EXPECT_TRUE(last == last_read.end() || last->second != body)
            << "student " << student << "'s result went twice in a row: " << trail;
        last_read[student] = body;
        taken[student].push_back(body);
        // Still in the student's order: it matches a send after the one the
        // web API took before it.
        std::vector<std::wstring>& took = taken_texts[student];
        took.push_back(task.text);
        const std::vector<std::wstring>& sends = sent_all[student];
        size_t at = 0;
        bool in_order = true;
        for (const std::wstring& text : took) {
          while (at < sends.size() && sends[at] != text) ++at;
          if (at == sends.size()) {
            in_order = false;
            break;
          }
          ++at;
        }
        EXPECT_TRUE(in_order) << "student " << student
                              << "'s result went before an older one: " << trail;
        read_by_web_api(student, task.text);
        refused_kept[student].clear();  // a later result replaced them
      }
      if (outcome == Outcome::kRefused) {
        last_read[student] = L"(refused)";
        read_by_web_api(student, task.text);
        refused_kept[student].push_back(task.text);
      }
      const std::vector<QVStudentAnswer> finished = queue->Finish(task, outcome, L"");
      // The forwarding's marker could not be written: taken away as Finish
      // returns, which leaves what a failed write leaves (the product only
      // logs it), the result's file already gone. Most often where an older
      // marker of the student stands (another program holds it): then a
      // restart follows.
      std::wstring marker_name;
      if (marker_faults_on && scanning && outcome == Outcome::kForwarded && !finished.empty() &&
          finished[0].Forwarding != 0) {
        wchar_t number[24];
        swprintf(number, 24, L"-%016llx-",
                 static_cast<unsigned long long>(finished[0].Forwarding));
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW((SpoolFolder() + L"*" + number + L"*.sent").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
          marker_name = found.cFileName;
          FindClose(search);
        }
      }
      if (!marker_name.empty()) {
        const std::wstring prefix = StudentOf(task.text) + L"-";
        bool older_stands = false;
        for (const std::wstring& path : Markers()) {
          const std::wstring name = path.substr(SpoolFolder().size());
          older_stands = older_stands ||
                         (name != marker_name && name.compare(0, prefix.size(), prefix) == 0);
        }
        if (fault_pick(older_stands ? 2 : 6) == 0 &&
            DeleteFileW((SpoolFolder() + marker_name).c_str())) {
          unmarked.insert(finished[0].Forwarding);
          if (student < 4 && (older_stands || fault_pick(4) == 0)) restart_for = student;
          trail += older_stands ? "unmarked-over-older " : "unmarked ";
          marker_name.clear();
        }
      }
      for (const QVStudentAnswer& row : finished) {
        messages.emplace_back(true, row);
        // A virus scanner opens a new marker as it appears, now and then
        // until after the worker tried to remove it, spent. Its own draws:
        // the corpus's seeds keep the steps they found.
        if (!scanning || row.Forwarding == 0 || scanner() % 3 != 0) continue;
        wchar_t number[24];
        swprintf(number, 24, L"-%016llx-", static_cast<unsigned long long>(row.Forwarding));
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW((SpoolFolder() + L"*" + number + L"*.sent").c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) continue;
        holds.emplace_back(new HeldFile(SpoolFolder() + found.cFileName));
        FindClose(search);
        trail += "scan ";
      }
      // A second program (a backup tool) opens a genuine student's new
      // marker now and then, so that it stands when the next is not written.
      if (!marker_name.empty() && student < 4 && fault_pick(3) == 0) {
        holds.emplace_back(new HeldFile(SpoolFolder() + marker_name));
        trail += "backup ";
      }
      // The worker's tidying after its pass.
      queue->ForgetSpentMarkers(16);
      trail += std::to_string(reply.status) + " ";
    };
    // Nothing a student was told was received is lost: the student's
    // latest is the last the web API took, or it is on disk (also when
    // the web API refused it).
    auto check_kept = [&] {
      std::set<std::wstring> disk;
      for (const std::wstring& text : OnDisk()) disk.insert(text);
      // The rows are read only when the spool lacks one (the spool holds
      // every waiting result, and reading user.db each step is slow).
      bool rows_read = false;
      for (const auto& student : latest) {
        const std::vector<std::wstring>& got = taken[student.first];
        const bool at_web_api = !got.empty() && got.back() == naming_recordings(student.second);
        if (!at_web_api && disk.count(student.second) == 0 && !rows_read) {
          rows_read = true;
          std::vector<QVStudentAnswer> rows;
          QVDatabaseManager::Instance().SelectAllStudentAnswers(rows);
          for (const QVStudentAnswer& row : rows) disk.insert(row.AnswerParam);
        }
        EXPECT_TRUE(at_web_api || disk.count(student.second) != 0)
            << "student " << student.first << "'s latest result is lost; steps: " << trail;
      }
    };

    // A student sends a result: new, sent again, or changed back. Now and
    // then a machine sends under a student id never used before (and not
    // again): its forwarded result's marker has no later one to replace it.
    // An answer changed back names a recording the clean-up has not
    // deleted: one it has can only go as a bare GUID, whatever the product
    // does.
    int passing = 100;
    // `draw` chooses; a given student and way (0 again, 1 changed back)
    // take no draw.
    auto send_as = [&](int given_student, int given_how,
                       const std::function<unsigned(unsigned)>& draw) {
      const int student = given_student >= 0 ? given_student
                          : draw(8) == 0     ? passing++
                                             : static_cast<int>(draw(4));
      std::vector<std::wstring>& pool = sent_before[student];
      std::vector<std::wstring> back_to;
      for (const std::wstring& text : pool) {
        if (std::none_of(recordings.begin(), recordings.end(),
                         [&](const std::pair<const std::wstring, Recording>& file) {
                           return file.second == Recording::kCleaned &&
                                  text.find(file.first) != std::wstring::npos;
                         })) {
          back_to.push_back(text);
        }
      }
      std::wstring text;
      const unsigned how = given_how >= 0 ? static_cast<unsigned>(given_how) : draw(4);
      if (how == 0 && !pool.empty()) {
        text = pool.back();  // the "received" was lost: sent again
      } else if (how == 1 && !back_to.empty()) {
        text = back_to[draw(static_cast<unsigned>(back_to.size()))];  // changed back
        // A given change back is to the result the web API took before the
        // last, where the clean-up left its recordings.
        const std::vector<std::wstring>& took = taken_texts[student];
        if (given_how >= 0 && took.size() >= 2 &&
            std::find(back_to.begin(), back_to.end(), took[took.size() - 2]) != back_to.end()) {
          text = took[took.size() - 2];
        }
      } else {
        wchar_t guid[64];
        swprintf(guid, 64, L"00000000-0000-0000-0000-%012d", ++recording_count);
        recordings[guid] = Recording::kUploading;
        text = Result(student, L"1:" + std::wstring(guid) + L"|2:" +
                                   std::wstring(1, static_cast<wchar_t>(L'a' + draw(3))));
      }
      QVStudentAnswer row;
      row.PaperId = 5;
      row.AnswerParam = text;
      const std::string from =
          student >= 100 ? "10.0.0.9" : student % 2 == 0 ? "10.0.0.1" : "10.0.0.2";
      const QVResultQueue::Receipt receipt = queue->Receive(text, from, text.size(), &row.Entry);
      ASSERT_NE(static_cast<int>(QVResultQueue::Receipt::kNotKept), static_cast<int>(receipt));
      ASSERT_NE(static_cast<int>(QVResultQueue::Receipt::kOverQuota), static_cast<int>(receipt));
      if (receipt == QVResultQueue::Receipt::kQueued) {
        messages.emplace_back(false, row);
        owed[student].push_back(text);
      }
      latest[student] = text;
      last_sent = text;
      pool.push_back(text);
      sent_all[student].push_back(text);
      trail += "s" + std::to_string(student) + " ";
    };
    auto send = [&] { send_as(-1, -1, pick); };
    // A stored result handed in without a spool copy, as rows of an older
    // layout are (entry 0, one row per text), by students who send nothing
    // else. Such a result waits in memory only, and its caller keeps its row
    // (one for every equal result): so these students are not held to a
    // latest result kept across a crash, and at every start their rows are
    // gone, as if handed in before it and dealt with. While they wait they
    // are held to every other rule: their own order, never twice in a row.
    // The web API refusing one of them and later taking the same bytes (A
    // set aside, B set aside, A again) is where equal results with no copy
    // of their own meet.
    std::set<int> stored_students;
    auto store = [&] {
      const int student = 50 + static_cast<int>(pick(2));
      std::vector<std::wstring>& pool = sent_before[student];
      std::wstring text;
      if (pick(2) == 0 && !pool.empty()) {
        text = pool[pick(static_cast<unsigned>(pool.size()))];
      } else {
        text = Result(student, L"1:" + std::wstring(1, static_cast<wchar_t>(L'a' + pick(3))));
      }
      QVStudentAnswer row;
      row.PaperId = 5;
      row.AnswerParam = text;
      QVDatabaseManager::Instance().InsertStudentAnswer(row);
      queue->Add(text);
      stored_students.insert(student);
      pool.push_back(text);
      sent_all[student].push_back(text);
      owed[student].push_back(text);
      trail += "add" + std::to_string(student) + " ";
    };
    // A second start keeps the queue's memory: their results still wait
    // there, and are still owed, until a start that begins with none.
    auto forget_stored = [&](bool memory_gone) {
      for (int student : stored_students) {
        for (const std::wstring& text : sent_before[student]) {
          QVDatabaseManager::Instance().DeleteStudentAnswer(text, 0);
        }
        if (!memory_gone) continue;
        owed[student].clear();
        refused_kept[student].clear();
      }
      if (memory_gone) stored_students.clear();
    };
    // A recording's upload ends.
    auto upload = [&] {
      for (auto& file : recordings) {
        if (file.second == Recording::kUploading && pick(3) != 0) {
          file.second = Recording::kUploaded;
          break;
        }
      }
      trail += "up ";
    };
    // Another program opens one of the spool's files (a result, a refused
    // mark, a marker) with read sharing only, or lets one or all go.
    auto hold = [&] {
      std::vector<std::wstring> names;
      WIN32_FIND_DATAW found;
      HANDLE search = FindFirstFileW((SpoolFolder() + L"*").c_str(), &found);
      if (search != INVALID_HANDLE_VALUE) {
        do {
          const std::wstring name = found.cFileName;
          if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
              name.find(L".part") == std::wstring::npos) {
            names.push_back(name);
          }
        } while (FindNextFileW(search, &found));
        FindClose(search);
      }
      if (names.empty()) return;
      const std::wstring name = names[pick(static_cast<unsigned>(names.size()))];
      holds.emplace_back(new HeldFile(SpoolFolder() + name));
      trail += "hold" + ZNStringConvert::ToUtf8(name.substr(name.rfind(L'.'))) + " ";
    };
    auto let_go = [&] {
      if (holds.empty()) return;
      if (pick(3) == 0) {
        holds.clear();
      } else {
        holds.erase(holds.begin() + pick(static_cast<unsigned>(holds.size())));
      }
      trail += "let-go ";
    };
    // The exam's clean-up: once nothing is owed, the rows go and the
    // recordings are deleted (the product keeps its upload tasks for results
    // still to come; this queue has none).
    auto clean_up = [&] {
      const bool owes = !owes_nothing();
      const bool cleaned = queue->IfEmpty([&] {
        QVDatabaseManager::Instance().ClearStudentAnswer();
        QVDatabaseManager::Instance().ClearFileUpload();
        for (auto& file : recordings) file.second = Recording::kCleaned;
        return true;
      });
      EXPECT_TRUE(cleaned || owes)
          << "nothing is owed to the web API, yet the exam's clean-up is held up: " << trail;
      trail += cleaned ? "clean-up " : "no-clean-up ";
    };
    // A start; the server answers students, and its result worker may ask
    // for work, before its reload ends.
    auto restart = [&] {
      forget_stored(true);
      queue.reset();
      for (auto& file : recordings) {
        if (file.second == Recording::kUploaded) file.second = Recording::kUploading;
      }
      queue = Begin(kBound);
      while (pick(3) != 0) {
        if (pick(2) == 0) {
          send();
          // Its recordings may be uploaded at once: the result worker's race
          // against the reload is about such a result.
          if (pick(2) == 0) {
            for (auto& file : recordings) {
              if (last_sent.find(file.first) != std::wstring::npos &&
                  file.second == Recording::kUploading) {
                file.second = Recording::kUploaded;
              }
            }
            trail += "up-last ";
          }
        } else {
          QVResultQueue::Task task;
          if (queue->Next(ready, &task)) answer(task, pick(2) == 0 ? 0 : pick(11));
          trail += "early ";
        }
      }
      queue->Reload(5);
    };

    for (unsigned step = 0; step < steps && !HasFailure(); ++step) {
      const unsigned what = pick(30);
      now_ += pick(700);
      if (what >= 27) {
        what == 29 ? let_go() : hold();
      } else if (what >= 25) {
        clean_up();
      } else if (what >= 21) {
        store();
      } else if (what < 6) {
        send();
      } else if (what < 8) {
        upload();
      } else if (what < 13) {
        if (holding) {
          holding = false;
          answer(held, pick(11));
        } else {
          QVResultQueue::Task task;
          if (queue->Next(ready, &task)) {
            const unsigned kind = pick(14);
            if (kind >= 11) {
              holding = true;  // the reply comes at a later step, or never
              held = task;
              trail += "hold ";
            } else {
              answer(task, kind);
            }
          }
        }
      } else if (what < 16) {
        handle(pick(4));
        trail += "win ";
      } else if (what < 18) {
        // A quit: the held send times out, the window handles what it got;
        // the upload tasks were in memory, so the files go again.
        if (holding) answer(held, 10);
        holding = false;
        handle(messages.size());
        trail += "quit ";
        restart();
      } else if (what < 20) {
        // A crash: a held send never reached the web API, and the window's
        // messages are lost with the memory.
        holding = false;
        crash_messages();
        trail += "crash ";
        restart();
      } else {
        // A second start (another account signs in, the program runs on):
        // the held send may end while the reload takes up the markers.
        forget_stored(false);
        queue->SetSpoolFolder(SpoolFolder());
        queue->RestoreForwarded();
        trail += "second-start ";
        if (holding && pick(2) == 0) {
          holding = false;
          const unsigned kind = pick(11);
          queue->SetMarkersReadHookForTesting([&, kind] { answer(held, kind); });
        }
        queue->Reload(5);
        queue->SetMarkersReadHookForTesting(nullptr);
      }
      check_kept();
      // Spells where the web API answers at once: the students' results
      // reach it several times a day, each with its marker, and the window
      // records them.
      if (marker_faults_on && !holding && !HasFailure() && fault_pick(4) == 0) {
        QVResultQueue::Task task;
        if (queue->Next(ready, &task)) {
          answer(task, fault_pick(2));
          if (fault_pick(2) == 0) handle(messages.size());
          trail += "spell ";
          check_kept();
        }
      }
      // A forwarding lost its marker: the program ends soon after (a quit or
      // a crash), and at the start the student sends the forwarded result
      // again (the "received" was lost) or changes back to an older answer.
      if (restart_for >= 0 && !HasFailure()) {
        const int student = restart_for;
        restart_for = -1;
        // As the quit and the crash above: the held send times out, or
        // never reached the web API.
        if (fault_pick(2) == 0) {
          if (holding) answer(held, 10);
          holding = false;
          handle(messages.size());
          trail += "quit ";
        } else {
          holding = false;
          crash_messages();
          trail += "crash ";
        }
        restart();
        send_as(student, static_cast<int>(fault_pick(2)), fault_pick);
        check_kept();
      }
    }
    // A good day: the other program has let go, a last start, every upload
    // and send goes.
    holds.clear();
    scanning = false;
    if (holding) answer(held, 10);
    holding = false;
    handle(messages.size());
    forget_stored(true);
    queue.reset();
    queue = Start(5, kBound);
    for (auto& file : recordings) {
      if (file.second != Recording::kCleaned) file.second = Recording::kUploaded;
    }
    for (int pass = 0; pass < 1000 && queue->Owed() != 0; ++pass) {
      QVResultQueue::Task task;
      if (queue->Next(ready, &task)) {
        answer(task, 0);
        handle(messages.size());
      } else {
        now_ += 1000;
      }
    }
    SCOPED_TRACE("steps: " + trail);
    EXPECT_EQ(0u, queue->Owed());
    // The disk keeps the refused results nothing replaced, and nothing else.
    std::multiset<std::wstring> refused;
    for (const auto& student : refused_kept) {
      if (student.first >= 50 && student.first < 100) continue;  // no copies of their own
      refused.insert(student.second.begin(), student.second.end());
    }
    const std::vector<std::wstring> disk = OnDisk();
    EXPECT_EQ(refused, std::multiset<std::wstring>(disk.begin(), disk.end()))
        << "the disk keeps other results than the refused ones";
    for (const std::wstring& row : Rows()) {
      EXPECT_NE(0u, refused.count(row)) << "a row stays behind its forwarded copy";
    }
    for (const auto& student : latest) {
      const std::vector<std::wstring>& kept = refused_kept[student.first];
      if (std::find(kept.begin(), kept.end(), student.second) != kept.end()) continue;
      const std::vector<std::wstring>& got = taken[student.first];
      ASSERT_FALSE(got.empty()) << "student " << student.first << " got nothing through";
      EXPECT_EQ(naming_recordings(student.second), got.back())
          << "the web API ends with another result of student " << student.first;
    }
    // Every result the web API read: the exam's clean-up runs.
    clean_up();
    // The next start takes up every marker, and the worker removes them:
    // none piles up.
    queue.reset();
    queue = Start(5, kBound);
    queue->ForgetSpentMarkers(SIZE_MAX);
    EXPECT_EQ(0u, MarkersOnDisk()) << "markers pile up";
    queue.reset();
  }
}

}  // namespace
}  // namespace ZnLib
