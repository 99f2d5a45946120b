#include "common/foundation/zn_task_list.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/starts_threads.h"
#include "testing/wait_until.h"

#include "common/foundation/zn_mutex.h"
#include "common/foundation/zn_thread.h"

namespace {

using ZnLib::ZNMutex;
using ZnLib::ZNMutexLock;
using ZnLib::ZNTaskList;
using ZnLib::ZNThread;

constexpr int kThrow = 1000;

using qvtest::WaitUntil;

// Works are ids. A negative id waits at the gate before it counts as done;
// kThrow throws.
class RecordingList : public ZNTaskList {
 public:
  explicit RecordingList(std::atomic<int>* finished = nullptr) : finished_(finished) {
    gate_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~RecordingList() override {
    CloseTaskThread(INFINITE);
    if (worker_) CloseHandle(worker_);
    CloseHandle(gate_);
  }

  using ZNTaskList::CloseTaskThread;
  using ZNTaskList::ExitTaskThread;

  bool Add(int id) {
    ZNMutexLock lock(&mutex_);
    queue_.push_back(id);
    if (AddOneWork()) return true;
    queue_.pop_back();
    return false;
  }

  void OpenGate() { SetEvent(gate_); }
  int started() const { return started_; }
  std::vector<int> done() {
    ZNMutexLock lock(&mutex_);
    return done_;
  }
  // Signalled once the thread that ran the latest work has ended.
  bool LatestWorkerEnded(DWORD ms = 10000) {
    HANDLE worker;
    {
      ZNMutexLock lock(&mutex_);
      worker = worker_;
    }
    return worker && WaitForSingleObject(worker, ms) == WAIT_OBJECT_0;
  }
  int workers_seen() {
    ZNMutexLock lock(&mutex_);
    return workers_seen_;
  }

 protected:
  void DoOneWork() override {
    int id;
    {
      ZNMutexLock lock(&mutex_);
      id = queue_.front();
      queue_.pop_front();
      if (GetCurrentThreadId() != worker_id_) {
        if (worker_) CloseHandle(worker_);
        worker_ = OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId());
        worker_id_ = GetCurrentThreadId();
        ++workers_seen_;
      }
    }
    started_.fetch_add(1);
    if (id < 0) WaitForSingleObject(gate_, INFINITE);
    if (id == kThrow) throw std::runtime_error("work failed");
    {
      ZNMutexLock lock(&mutex_);
      done_.push_back(id);
    }
    if (finished_) finished_->fetch_add(1);
  }

 private:
  ZNMutex mutex_;  // the list's own works, as a real derived class keeps them
  std::deque<int> queue_;
  std::vector<int> done_;
  HANDLE gate_;
  HANDLE worker_ = nullptr;
  DWORD worker_id_ = 0;
  int workers_seen_ = 0;
  std::atomic<int> started_{0};
  std::atomic<int>* finished_;
};

QV_STARTS_THREADS("ZNTaskListTest.*", "the task list runs its work on a worker thread");
TEST(ZNTaskListTest, WorksRunInOrderOnOneLazilyStartedWorker) {
  const long records_before = ZNThread::LiveRecordsForTesting();
  RecordingList list;
  EXPECT_EQ(records_before, ZNThread::LiveRecordsForTesting()) << "worker before any work";

  std::vector<int> expected;
  for (int id = 1; id <= 30; ++id) {
    ASSERT_TRUE(list.Add(id));
    expected.push_back(id);
  }
  ASSERT_TRUE(WaitUntil([&] { return list.done().size() == expected.size(); }));
  EXPECT_EQ(expected, list.done());
  EXPECT_EQ(1, list.workers_seen());

  EXPECT_TRUE(list.CloseTaskThread(INFINITE));
  EXPECT_TRUE(list.LatestWorkerEnded(0));
}

// While the worker is busy, 64 further works wait; the 65th is refused, and
// exactly the accepted ones run.
TEST(ZNTaskListTest, SixtyFourPendingWorksAtMostAndTheRestIsRefused) {
  RecordingList list;
  ASSERT_TRUE(list.Add(-1));
  ASSERT_TRUE(WaitUntil([&] { return list.started() == 1; }));

  std::vector<int> expected = {-1};
  for (int id = 0; id < 64; ++id) {
    ASSERT_TRUE(list.Add(id)) << id;
    expected.push_back(id);
  }
  EXPECT_FALSE(list.Add(64));

  list.OpenGate();
  ASSERT_TRUE(WaitUntil([&] { return list.done().size() == expected.size(); }));
  Sleep(50);
  EXPECT_EQ(expected, list.done());
  EXPECT_TRUE(list.Add(65));  // room again
  EXPECT_TRUE(WaitUntil([&] { return list.done().size() == expected.size() + 1; }));
}

// A stop request that found the worker already gone must not end the next
// worker before it does its work.
TEST(ZNTaskListTest, ExitEndsTheWorkerAndTheNextWorkStartsAnother) {
  RecordingList list;
  ASSERT_TRUE(list.Add(1));
  ASSERT_TRUE(WaitUntil([&] { return list.done().size() == 1; }));
  list.ExitTaskThread();
  ASSERT_TRUE(list.LatestWorkerEnded());
  EXPECT_TRUE(list.CloseTaskThread(0));

  ASSERT_TRUE(list.Add(2));
  EXPECT_TRUE(WaitUntil([&] { return list.done().size() == 2; }));
  EXPECT_EQ(2, list.workers_seen());
}

// The worker is inside a work when the stop times out: it is kept, finishes
// that work, runs the work accepted meanwhile without any further call, then
// ends; the next work starts another worker.
TEST(ZNTaskListTest, TimedOutCloseKeepsTheBusyWorkerAndRunsWhatItAccepted) {
  RecordingList list;
  ASSERT_TRUE(list.Add(-1));
  ASSERT_TRUE(WaitUntil([&] { return list.started() == 1; }));
  EXPECT_FALSE(list.CloseTaskThread(50));
  EXPECT_FALSE(list.LatestWorkerEnded(0));
  EXPECT_TRUE(list.Add(5));

  list.OpenGate();
  ASSERT_TRUE(WaitUntil([&] { return list.done().size() == 2; }));
  ASSERT_TRUE(list.LatestWorkerEnded());
  EXPECT_EQ(std::vector<int>({-1, 5}), list.done());
  EXPECT_EQ(1, list.workers_seen());

  ASSERT_TRUE(list.Add(6));
  ASSERT_TRUE(WaitUntil([&] { return list.done().size() == 3; }));
  EXPECT_EQ(std::vector<int>({-1, 5, 6}), list.done());
  EXPECT_EQ(2, list.workers_seen());
}

// Works added right behind a stop request, racing the worker noticing it:
// every accepted work runs without another call.
TEST(ZNTaskListTest, WorksAddedRightAfterAStopRequestAllRun) {
  RecordingList list;
  size_t accepted = 0;
  for (int round = 0; round < 200; ++round) {
    ASSERT_TRUE(list.Add(round));
    list.ExitTaskThread();
    ASSERT_TRUE(list.Add(1000000 + round));
    accepted += 2;
    // No further call comes until both have run.
    ASSERT_TRUE(WaitUntil([&] { return list.done().size() == accepted; }))
        << "round " << round << ": " << list.done().size() << " of " << accepted
        << " accepted works ran";
  }
}

TEST(ZNTaskListTest, DestroyingWaitsForTheWorkInProgress) {
  std::atomic<int> finished{0};
  RecordingList* list = new RecordingList(&finished);
  ASSERT_TRUE(list->Add(-1));
  ASSERT_TRUE(WaitUntil([&] { return list->started() == 1; }));
  EXPECT_FALSE(list->CloseTaskThread(10));

  std::thread opener([&] {
    Sleep(100);
    list->OpenGate();
  });
  delete list;
  EXPECT_EQ(1, finished.load()) << "destroyed before the running work ended";
  opener.join();
}

TEST(ZNTaskListTest, ThrowingWorkEndsTheWorkerAndTheNextWorkStartsAnother) {
  RecordingList list;
  ASSERT_TRUE(list.Add(kThrow));
  ASSERT_TRUE(WaitUntil([&] { return list.started() == 1; }));
  ASSERT_TRUE(list.LatestWorkerEnded());
  ASSERT_TRUE(list.Add(7));
  EXPECT_TRUE(WaitUntil([&] { return list.done().size() == 1; }));
  EXPECT_EQ(std::vector<int>({7}), list.done());
}

TEST(ZNTaskListTest, CreatingAndDestroyingBusyListsLeaksNoWorker) {
  const long records_before = ZNThread::LiveRecordsForTesting();
  for (int i = 0; i < 100; ++i) {
    RecordingList list;
    ASSERT_TRUE(list.Add(1));
    ASSERT_TRUE(list.Add(2));
  }
  EXPECT_TRUE(WaitUntil([&] { return ZNThread::LiveRecordsForTesting() == records_before; }));
}

}  // namespace
