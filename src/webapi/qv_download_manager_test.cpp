/*
 * Runs the real download manager, worker thread included, against local test servers and checks
 * what reaches a window, the disk and the server's journal. A test builds a task, queues it with
 * AddTask and then waits for the posted message, whose payload it takes over and frees. The
 * journal shows which requests were made, so it can prove that a dropped task was never fetched.
 * The manager is one instance for the whole process, so each test starts its worker in SetUp and
 * releases it in TearDown.
 */
#include "src/webapi/qv_download_manager.h"

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/client/qv_path_utils.h"
#include "src/webapi/qv_window_message.h"
#include "src/webapi/testdata/standin_fixture.h"
#include "testing/ansi_code_page.h"
#include "testing/folder_contents.h"
#include "testing/folder_link.h"
#include "testing/scoped_temp_dir.h"
#include "testing/starts_threads.h"
#include "testing/wait_until.h"

namespace ZnLib {
namespace {

using qvtest::Journal;

// Byte i of the stand-in's files is i % 251.
std::string Pattern(size_t n) {
  // The period of 251 does not divide the usual block sizes, so data joined at a wrong offset
  // shows up: byte 1024 is 1024 % 251 = 20, not 0 as at the start of the file.
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

// Ids and the last cancelled id live on in the manager from test to test. That does no harm as
// long as ids keep rising: an old cancel matches no later task.
class QVDownloadManagerTest : public ::testing::Test {
 protected:
  // When the ASSERT fails, gtest skips the test body but still calls TearDown, so Release must
  // also work with no worker started.
  void SetUp() override {
    ASSERT_NE(0, qvtest::StandinPort()) << "the stand-in web API is not running";
    QVHttpClient::GlobalInit();
    manager().Init();
  }
  // Must come before the members go: Release joins the worker, which may still be writing into
  // dir_ or posting to the window of sink_. Both are destroyed only after TearDown returns.
  void TearDown() override { manager().Release(); }

  static QVDownloadManager& manager() { return QVDownloadManager::Instance(); }

  // `file` may carry a query, which tells the server how to behave (slow, failing) and marks the
  // request for the journal. The tasks share one MD5 text, so tasks of one test take different
  // save names to keep their part files apart.
  DownloadTask Task(const std::string& file, const std::wstring& name, int kind = 1) {
    DownloadTask task;
    task.kind = kind;
    task.url = ZNStringConvert::MultiByteToUnicodeString(qvtest::StandinBase() + "/files/" + file,
                                                        CP_UTF8);
    task.save_path = dir_.Join(name);
    task.md5 = L"0123456789ABCDEF0123456789ABCDEF";
    task.window = sink_.window();
    return task;
  }

  // The next result (1026 or 1027), progress messages skipped; null when none.
  std::unique_ptr<DownloadTask> Result(UINT& message, int ms = 15000) {
    // The wait `ms` starts anew for each message, so a long download that keeps reporting progress
    // does not time out. The pointer returned owns the heap copy that PostResult let go of when
    // its post was accepted.
    MSG msg;
    while (sink_.Next(msg, ms)) {
      if (msg.message == WM_QV_DOWNLOAD_PROGRESS) continue;
      message = msg.message;
      return std::unique_ptr<DownloadTask>(reinterpret_cast<DownloadTask*>(msg.wParam));
    }
    message = 0;
    return nullptr;
  }

  qvtest::ScopedTempDir dir_;
  qvtest::MessageSink sink_;
};

QV_STARTS_THREADS("QVDownloadManagerTest.DownloadsWithProgressOnlyWhenAsked",
                  "the download manager fetches on its worker thread");
TEST_F(QVDownloadManagerTest, DownloadsWithProgressOnlyWhenAsked) {
  DownloadTask quiet = Task("small.bin?k=quiet", L"quiet.bin", kQVDownloadHeadImage);
  manager().AddTask(quiet);
  MSG msg;
  // Reads the sink directly, since Result would skip the very progress message that must not come.
  // The message is checked before wParam is used as a pointer: for progress it holds a percentage,
  // which must not be deleted.
  ASSERT_TRUE(sink_.Next(msg, 15000));
  ASSERT_EQ(static_cast<UINT>(WM_QV_DOWNLOAD_DONE), msg.message) << "no progress without the flag";
  std::unique_ptr<DownloadTask> done(reinterpret_cast<DownloadTask*>(msg.wParam));
  EXPECT_EQ(quiet.save_path, done->save_path);
  EXPECT_EQ(kQVDownloadHeadImage, done->kind);
  // `tries` counts failed attempts only, so a download that succeeds the first time reports 0.
  EXPECT_EQ(0, done->tries);
  EXPECT_EQ(Pattern(1000), qvtest::ReadFileBytes(quiet.save_path));

  DownloadTask loud = Task("big.bin", L"sub\\big.bin", kQVDownloadScanTool);
  loud.progress = true;
  manager().AddTask(loud);
  std::vector<int> percents;
  // Ends at the first message that is not progress. The result is posted by the same thread after
  // the transfer, so it comes behind the last percentage.
  while (sink_.Next(msg, 15000) && msg.message == WM_QV_DOWNLOAD_PROGRESS) {
    percents.push_back(static_cast<int>(msg.wParam));
  }
  ASSERT_EQ(static_cast<UINT>(WM_QV_DOWNLOAD_DONE), msg.message);
  delete reinterpret_cast<DownloadTask*>(msg.wParam);
  ASSERT_FALSE(percents.empty());
  // Strictly rising because OnProgress posts only when the whole percentage changes. Of 614400
  // bytes, every count from 301056 to 307199 gives 49 and makes one message; 307200 gives 50.
  for (size_t i = 1; i < percents.size(); ++i) EXPECT_LT(percents[i - 1], percents[i]);
  EXPECT_EQ(100, percents.back());
  EXPECT_EQ(Pattern(600 * 1024), qvtest::ReadFileBytes(loud.save_path));
}

QV_STARTS_THREADS("QVDownloadManagerTest.FailuresAreRetriedAndReportedOnce",
                  "the download manager fetches on its worker thread");
// Each attempt is one request to the stand-in: a retried task asks again,
// and after a cut reply it asks only for the bytes it lacks.
TEST_F(QVDownloadManagerTest, FailuresAreRetriedAndReportedOnce) {
  // `tries` is the number of failed attempts in the result. With fail=2 the counter goes to 1 and
  // 2, both below 3, so the task is queued again and the third request succeeds: DONE with 2. With
  // fail=3 the third failure reaches 3: FAILED with 3.
  struct Case {
    const char* query;
    UINT message;
    int tries;
  } cases[] = {
      {"fail=9&mode=404", WM_QV_DOWNLOAD_FAILED, 3},
      {"fail=1&mode=500", WM_QV_DOWNLOAD_DONE, 1},
      {"fail=2&mode=404", WM_QV_DOWNLOAD_DONE, 2},
      {"fail=3&mode=500", WM_QV_DOWNLOAD_FAILED, 3},
      {"fail=1&mode=cut", WM_QV_DOWNLOAD_DONE, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The case number keeps the markers apart even when two cases start within the same tick; the
    // journal is searched by this marker.
    const std::string marker = "k=" + std::to_string(GetTickCount()) + "-" + std::to_string(++n);
    const DownloadTask task = Task("small.bin?" + std::string(c.query) + "&" + marker,
                                   L"f" + std::to_wstring(n) + L".bin");
    manager().AddTask(task);
    UINT message = 0;
    std::unique_ptr<DownloadTask> result = Result(message);
    ASSERT_TRUE(result) << c.query;
    EXPECT_EQ(c.message, message) << c.query;
    EXPECT_EQ(c.tries, result->tries) << c.query;
    EXPECT_EQ(3, result->max_tries);
    const std::vector<qvtest::Received> asked = qvtest::Gets(Journal("/files/small.bin", marker));
    // A success is one request more than the failed tries: 2 failures and a DONE make 3 requests,
    // 3 failures and a FAILED also make 3.
    EXPECT_EQ(static_cast<size_t>(c.tries + (message == WM_QV_DOWNLOAD_DONE ? 1 : 0)),
              asked.size())
        << c.query;
    if (message == WM_QV_DOWNLOAD_DONE) {
      EXPECT_EQ(Pattern(1000), qvtest::ReadFileBytes(task.save_path)) << c.query;
    }
    // The cut reply delivers 500 of the 1000 bytes, so the second request must start at 500. The
    // size is tested first so that asked[1] is not read when a request is absent, which the check
    // above has already reported.
    if (std::string(c.query).find("cut") != std::string::npos && asked.size() == 2) {
      EXPECT_EQ("", asked[0].range);
      EXPECT_EQ(0u, asked[1].range.find("bytes=500-")) << "the retry resumes";
    }
    MSG extra;
    EXPECT_FALSE(sink_.Next(extra, 100)) << c.query << " posted " << extra.message;
  }
}

QV_STARTS_THREADS("QVDownloadManagerTest.ResumesThePartFileAgainstNginx",
                  "the download manager fetches on its worker thread");
// The part file named by the task's MD5 text is continued with a byte range:
// its (here deliberately wrong) first bytes stay, nginx sends the rest.
TEST_F(QVDownloadManagerTest, ResumesThePartFileAgainstNginx) {
  const int port = qvtest::PeerPort("webapi_nginx");
  ASSERT_NE(0, port) << "nginx is not running";
  DownloadTask task = Task("", L"resume.bin");
  task.url = L"http://127.0.0.1:" + std::to_wstring(port) + L"/files/big.bin";
  task.md5 = L"9F86D081884C7D659A2FEAA0C55AD015";
  // The seed lies where the download looks for its part: beside the save path, named by its stem,
  // the MD5 text and .dl. X bytes still there at the end prove a resume, because a fresh start
  // would put the pattern there; nginx supplies the other 514400 bytes.
  const std::string seed(100000, 'X');
  ASSERT_TRUE(qvtest::WriteFileBytes(dir_.Join(L"resume_9F86D081884C7D659A2FEAA0C55AD015.dl"),
                                     seed));
  manager().AddTask(task);
  UINT message = 0;
  std::unique_ptr<DownloadTask> done = Result(message);
  ASSERT_TRUE(done);
  EXPECT_EQ(static_cast<UINT>(WM_QV_DOWNLOAD_DONE), message);
  const std::string bytes = qvtest::ReadFileBytes(task.save_path);
  ASSERT_EQ(600u * 1024u, bytes.size());
  EXPECT_EQ(seed, bytes.substr(0, seed.size()));
  EXPECT_EQ(Pattern(600 * 1024).substr(seed.size()), bytes.substr(seed.size()));
}

// Refuses every post as a full window queue does until room is made, then
// posts for real; counts the refusals.
class FullQueue {
 public:
  // Create it before the task is added, while the worker has no result to post: the function is
  // swapped without a lock. The 1 ms pause replaces the usual 50 ms so that many refusals fit into
  // a short test.
  FullQueue() {
    QVDownloadManager::Instance().SetPostResultForTesting(
        [this](HWND window, UINT message, WPARAM wParam) {
          if (full_) {
            ++refused_;
            // The error PostMessageW leaves when a queue is full; PostResult logs it if it gives
            // up.
            SetLastError(ERROR_NOT_ENOUGH_QUOTA);
            return false;
          }
          return PostMessageW(window, message, wParam, 0) != FALSE;
        },
        1);
  }
  // The worker may still be posting (a failed case): it is stopped before
  // the stand-in goes.
  ~FullQueue() {
    QVDownloadManager::Instance().Release();
    // The empty function brings back PostMessageW and the normal pause; the 0 is ignored in that
    // case.
    QVDownloadManager::Instance().SetPostResultForTesting(nullptr, 0);
  }
  // The installed function holds the address of this object, so a copy would not be the one the
  // worker calls.
  FullQueue(const FullQueue&) = delete;
  FullQueue& operator=(const FullQueue&) = delete;

  void MakeRoom() { full_ = false; }
  int refused() const { return refused_; }

 private:
  // Atomic because the worker reads and counts here while the test thread makes room and polls.
  std::atomic<bool> full_{true};
  std::atomic<int> refused_{0};
};

QV_STARTS_THREADS("QVDownloadManagerTest.ResultWaitsForRoomInAFullQueue",
                  "the download manager fetches on its worker thread");
// A window whose queue stays full for a while still gets its result, once:
// the post is tried again until there is room, for longer than a fixed
// number of tries would allow.
TEST_F(QVDownloadManagerTest, ResultWaitsForRoomInAFullQueue) {
  FullQueue queue;
  const DownloadTask task = Task("small.bin?k=full-queue", L"full.bin");
  manager().AddTask(task);
  // A 1 ms sleep can last about 16 ms on Windows, so 1000 refusals may take some 16 seconds; the
  // limit of 60 leaves room for that.
  ASSERT_TRUE(qvtest::WaitUntil([&queue] { return queue.refused() >= 1000; }, 60000))
      << "the result was given up after " << queue.refused() << " refused posts";
  queue.MakeRoom();
  UINT message = 0;
  std::unique_ptr<DownloadTask> result = Result(message);
  ASSERT_TRUE(result) << "the result was lost";
  EXPECT_EQ(static_cast<UINT>(WM_QV_DOWNLOAD_DONE), message);
  EXPECT_EQ(task.save_path, result->save_path);
  MSG extra;
  EXPECT_FALSE(sink_.Next(extra, 200)) << "posted " << extra.message;
}

QV_STARTS_THREADS("QVDownloadManagerTest.ExamTasksAreCountedAndRemovedOnlyWhileQueued",
                  "the download manager fetches on its worker thread");
TEST_F(QVDownloadManagerTest, ExamTasksAreCountedAndRemovedOnlyWhileQueued) {
  manager().Release();  // no worker: the queue stays as it is
  manager().AddTask(Task("small.bin?k=e1", L"e1.bin", kQVDownloadExamResource));
  manager().AddTask(Task("small.bin?k=e2", L"e2.bin", kQVDownloadHeadImage));
  manager().AddTask(Task("small.bin?k=e3", L"e3.bin", kQVDownloadScanTool));
  manager().AddTask(Task("small.bin?k=e4", L"e4.bin", kQVDownloadExamResource));
  EXPECT_FALSE(manager().IsExamTasksDone());
  manager().RemoveExamTasks();
  EXPECT_TRUE(manager().IsExamTasksDone());
  manager().Init();
  UINT message = 0;
  // The queue hands out tasks in the order added, so the head image comes before the scan tool
  // once both exam tasks are gone.
  for (int kind : {kQVDownloadHeadImage, kQVDownloadScanTool}) {
    std::unique_ptr<DownloadTask> done = Result(message);
    ASSERT_TRUE(done);
    EXPECT_EQ(kind, done->kind) << "other kinds stay queued";
  }

  // The stand-in serves other tests beside this one: its journal is read
  // for this test's own key only.
  const std::string key = "exam-" + std::to_string(GetCurrentProcessId()) + "-" +
                          std::to_string(GetTickCount());
  DownloadTask slow = Task("mid.bin?slow=1&k=" + key, L"slow.bin", kQVDownloadExamResource);
  manager().AddTask(slow);
  manager().AddTask(Task("small.bin?k=e5-" + key, L"e5.bin", kQVDownloadExamResource));
  // The request in the journal proves that the worker has taken the slow task out of the queue.
  // Without this wait RemoveExamTasks could drop it too, and no result would come.
  ASSERT_TRUE(qvtest::WaitUntil(
      [&key] { return !qvtest::Gets(Journal("/files/mid.bin", "k=" + key)).empty(); }));
  EXPECT_FALSE(manager().IsExamTasksDone()) << "one exam resource still queued";
  manager().RemoveExamTasks();
  EXPECT_TRUE(manager().IsExamTasksDone()) << "the running task is not counted";
  std::unique_ptr<DownloadTask> running = Result(message);
  ASSERT_TRUE(running);
  EXPECT_EQ(static_cast<UINT>(WM_QV_DOWNLOAD_DONE), message);
  EXPECT_EQ(slow.save_path, running->save_path) << "the running download went on";
  MSG extra;
  EXPECT_FALSE(sink_.Next(extra, 200)) << "posted " << extra.message;
  EXPECT_TRUE(Journal("/files/small.bin", "k=e5-" + key).empty());
}

QV_STARTS_THREADS("QVDownloadManagerTest.CancelDropsOnlyTheTaskItNames",
                  "the download manager fetches on its worker thread");
// A cancel names one task: the next task of the same kind, already queued
// behind it, is not touched, and a late cancel of a finished task does
// nothing to the one running then.
TEST_F(QVDownloadManagerTest, CancelDropsOnlyTheTaskItNames) {
  const std::string key = "cancel-" + std::to_string(GetCurrentProcessId()) + "-" +
                          std::to_string(GetTickCount());
  DownloadTask installer = Task("big.bin?slow=1&k=" + key, L"setup.exe", kQVDownloadScanTool);
  installer.progress = true;
  const uint64_t cancelled = manager().AddTask(installer);
  const uint64_t next = manager().AddTask(
      Task("small.bin?k=after-cancel", L"after.exe", kQVDownloadScanTool));
  EXPECT_NE(cancelled, next);
  MSG msg;
  // The first progress message shows that the installer is running, so the cancel below has to
  // stop a transfer and not just remove a queued task.
  ASSERT_TRUE(sink_.Next(msg, 15000));
  EXPECT_EQ(static_cast<UINT>(WM_QV_DOWNLOAD_PROGRESS), msg.message);
  manager().CancelRunningTask(next + 1000);  // no such task: nothing happens
  // The progress callback sees the running id marked and returns 1, which makes libcurl end the
  // transfer. Download then returns before it counts a try, so the task is neither reported nor
  // queued again.
  manager().CancelRunningTask(cancelled);
  UINT message = 0;
  std::unique_ptr<DownloadTask> result = Result(message);
  ASSERT_TRUE(result);
  EXPECT_EQ(static_cast<UINT>(WM_QV_DOWNLOAD_DONE), message);
  EXPECT_EQ(next, result->id) << "the cancelled installer ends without a message";
  EXPECT_EQ(1u, qvtest::Gets(Journal("/files/big.bin", "k=" + key)).size()) << "and not retried";

  // Cancelling the finished one again while another runs leaves that one.
  DownloadTask slow = Task("big.bin?slow=1&k=late-cancel", L"late.exe", kQVDownloadScanTool);
  const uint64_t running = manager().AddTask(slow);
  ASSERT_TRUE(qvtest::WaitUntil([] { return !Journal("/files/big.bin", "k=late-cancel").empty(); }));
  // Only the latest cancelled id is kept, and neither of these two equals the id of the slow task.
  manager().CancelRunningTask(cancelled);
  manager().CancelRunningTask(next);
  // No progress flag is set here, so the whole slow download must fit into a single wait; hence 30
  // seconds and not the default 15.
  result = Result(message, 30000);
  ASSERT_TRUE(result);
  EXPECT_EQ(static_cast<UINT>(WM_QV_DOWNLOAD_DONE), message);
  EXPECT_EQ(running, result->id);
}

QV_STARTS_THREADS("QVDownloadManagerTest.RefusedSavePathFailsTheTaskAtOnce",
                  "the download manager fetches on its worker thread");
// A file the caller could not place (a resource address outside the
// download folder) fails at once, as a failed download would, so nobody
// waits for it.
TEST_F(QVDownloadManagerTest, RefusedSavePathFailsTheTaskAtOnce) {
  DownloadTask task = Task("small.bin?k=no-path", L"unused.bin");
  // Download refuses an empty path before it calls the client or looks at the tries, so FAILED
  // comes without a retry.
  task.save_path.clear();
  manager().AddTask(task);
  UINT message = 0;
  std::unique_ptr<DownloadTask> result = Result(message);
  ASSERT_TRUE(result);
  EXPECT_EQ(static_cast<UINT>(WM_QV_DOWNLOAD_FAILED), message);
  EXPECT_TRUE(Journal("/files/small.bin", "k=no-path").empty()) << "nothing was fetched";
}

QV_STARTS_THREADS("QVDownloadManagerTest.SavesIntoAProfileFolderTheCodePageCannotSpell",
                  "the download manager fetches on its worker thread");
// Exam resources go to the download folder in the user's profile, whose name
// the ANSI code page may not spell ("userŁ" is "userL" there: another user's
// folder). The file lands in the folder named, and nothing is made where the
// page's spelling leads.
TEST_F(QVDownloadManagerTest, SavesIntoAProfileFolderTheCodePageCannotSpell) {
  const std::wstring profile = qvtest::FolderNameTheAnsiCodePageLacks();
  if (profile.empty()) {
    GTEST_SKIP() << "the code page (" << GetACP() << ") holds every folder name tried";
  }
  const DownloadTask task = Task("small.bin?k=profile", profile + L"\\Download\\a.bin");
  manager().AddTask(task);
  UINT message = 0;
  std::unique_ptr<DownloadTask> result = Result(message);
  ASSERT_TRUE(result);
  EXPECT_EQ(static_cast<UINT>(WM_QV_DOWNLOAD_DONE), message);
  // EXPECT_TRUE, unlike EXPECT_EQ, does not print both 1000-byte strings when the check fails.
  EXPECT_TRUE(Pattern(1000) == qvtest::ReadFileBytes(task.save_path)) << "not saved where the task names";
  // Names ending in a backslash are folders. The whole temporary folder is compared, so a second
  // folder under another spelling or a part file left behind also counts as a difference.
  const std::map<std::wstring, std::string> expected = {
      {profile + L"\\", ""}, {profile + L"\\Download\\", ""},
      {profile + L"\\Download\\a.bin", Pattern(1000)}};
  EXPECT_EQ(L"", qvtest::FirstDifference(expected, qvtest::FolderContents(dir_.Path())))
      << "the page spells the folder "
      << ZNStringConvert::UnicodeStringToMultiByte(qvtest::ThroughAnsiCodePage(profile), CP_UTF8);
}

QV_STARTS_THREADS("QVDownloadManagerTest.ReleaseStopsTheRunningDownloadSilently",
                  "the download manager fetches on its worker thread");
TEST_F(QVDownloadManagerTest, ReleaseStopsTheRunningDownloadSilently) {
  manager().AddTask(Task("big.bin?slow=1&k=release", L"rel.bin"));
  manager().AddTask(Task("small.bin?k=release-queued", L"rel2.bin"));
  // Makes sure a transfer is under way; released earlier, the task might just be dropped from the
  // queue and the abort would go untested.
  ASSERT_TRUE(qvtest::WaitUntil([] { return !Journal("/files/big.bin", "k=release").empty(); }));
  const DWORD start = GetTickCount();
  manager().Release();
  // Release joins the worker, so a short time means the slow transfer was broken off, not
  // finished. The unsigned difference stays right when the tick count wraps.
  EXPECT_LT(GetTickCount() - start, 3000u);
  MSG msg;
  EXPECT_FALSE(sink_.Next(msg, 200)) << "posted " << msg.message;
  EXPECT_TRUE(Journal("/files/small.bin", "k=release-queued").empty());
}

QV_STARTS_THREADS("QVDownloadManagerTest.AWindowDropsOnlyItsOwnQueuedTasksOfAKind",
                  "the download manager fetches on its worker thread");
TEST_F(QVDownloadManagerTest, AWindowDropsOnlyItsOwnQueuedTasksOfAKind) {
  // With the worker stopped, all three tasks are still queued when RemoveTasks runs.
  manager().Release();
  DownloadTask mine = Task("small.bin?k=r1", L"r1.bin", kQVDownloadScanTool);
  DownloadTask other = Task("small.bin?k=r2", L"r2.bin", kQVDownloadScanTool);
  other.window = nullptr;
  DownloadTask other_kind = Task("small.bin?k=r3", L"r3.bin", kQVDownloadHeadImage);
  manager().AddTask(mine);
  manager().AddTask(other);
  manager().AddTask(other_kind);
  // Kind and window must both match: `other` differs in the window, `other_kind` in the kind, so
  // only `mine` goes.
  manager().RemoveTasks(kQVDownloadScanTool, sink_.window());
  manager().Init();
  UINT message = 0;
  std::unique_ptr<DownloadTask> done = Result(message);
  ASSERT_TRUE(done);
  EXPECT_EQ(kQVDownloadHeadImage, done->kind);
  // `other` has no window and posts nothing, so the one result above is from `other_kind`. That
  // task was queued last and the worker takes one at a time, so the request for r2 has been made
  // by now and no wait is needed.
  EXPECT_FALSE(Journal("/files/small.bin", "k=r2").empty()) << "another window's task stays";
  EXPECT_TRUE(Journal("/files/small.bin", "k=r1").empty());
}

}  // namespace
}  // namespace ZnLib
