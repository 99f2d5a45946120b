/*
 * Drives ZNThreadEnable through a derived class whose work blocks on an event, so the tests decide
 * when a run ends. They cover refusing a second start during a run, starting again after a normal
 * or a throwing run, and deleting running objects through the base pointer. The counter of
 * finished runs lives outside the object, so it can be read after the object is gone.
 */
#include "common/foundation/zn_thread_enable.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <type_traits>

#include <gtest/gtest.h>

#include "testing/starts_threads.h"
#include "testing/wait_until.h"

#include "common/foundation/zn_thread.h"

namespace {

using ZnLib::ZNThread;
using ZnLib::ZNThreadEnable;

static_assert(std::has_virtual_destructor<ZNThreadEnable>::value,
              "deleting through the base must reach the derived destructor");

using qvtest::WaitUntil;

// Waits until told to stop; stops and joins in its own destructor, as every
// derived class must.
class Looper : public ZNThreadEnable {
 public:
  // The event is manual-reset: a Stop that comes before the work reaches its wait still ends that
  // run, and later runs too until Rearm.
  explicit Looper(std::atomic<int>* finished)
      : stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), finished_(finished) {}
  ~Looper() override {
    Stop();
    Join();
    CloseHandle(stop_);
  }

  void Stop() { SetEvent(stop_); }
  void Rearm() { ResetEvent(stop_); }
  int runs() const { return runs_; }
  bool throw_next = false;

 protected:
  void ThreadWork() override {
    // Counted before the throw, so runs_ includes failed runs while finished_ counts only those
    // that got to the end.
    runs_.fetch_add(1);
    if (throw_next) throw std::runtime_error("work failed");
    // Uses members after the wait: a destructor that let them die first
    // would show up here.
    WaitForSingleObject(stop_, INFINITE);
    last_run_ = runs_.load();
    finished_->fetch_add(1);
  }

 private:
  HANDLE stop_;
  std::atomic<int> runs_{0};
  int last_run_ = 0;
  std::atomic<int>* finished_;
};

QV_STARTS_THREADS("ZNThreadEnableTest.*", "runs its work on a thread of its own");
TEST(ZNThreadEnableTest, OneRunAtATime) {
  std::atomic<int> finished{0};
  Looper looper(&finished);
  EXPECT_FALSE(looper.IsRunning());
  looper.Join();  // nothing started: returns at once

  ASSERT_TRUE(looper.Start());
  EXPECT_TRUE(looper.IsRunning());
  EXPECT_FALSE(looper.Start());
  looper.TimeJoin(50);
  EXPECT_TRUE(looper.IsRunning());

  looper.Stop();
  looper.Join();
  EXPECT_FALSE(looper.IsRunning());
  EXPECT_EQ(1, finished.load());

  looper.Rearm();
  ASSERT_TRUE(looper.Start());
  ASSERT_TRUE(WaitUntil([&] { return looper.runs() == 2; }));
  looper.Stop();
  looper.TimeJoin(10000);
  EXPECT_FALSE(looper.IsRunning());
  EXPECT_EQ(2, finished.load());
}

TEST(ZNThreadEnableTest, ThrowingWorkEndsTheRunAndAllowsAnother) {
  std::atomic<int> finished{0};
  Looper looper(&finished);
  looper.throw_next = true;
  ASSERT_TRUE(looper.Start());
  // Waits on the flag instead of joining, so the next Start meets a worker that has finished but
  // was never joined. It also makes sure the work has read throw_next before the test changes it.
  ASSERT_TRUE(WaitUntil([&] { return !looper.IsRunning(); }));
  looper.throw_next = false;
  ASSERT_TRUE(looper.Start());
  looper.Stop();
  looper.Join();
  EXPECT_EQ(1, finished.load());
}

TEST(ZNThreadEnableTest, DestroyingRunningObjectsJoinsAndLeaksNothing) {
  constexpr int kObjects = 500;
  const long records_before = ZNThread::LiveRecordsForTesting();
  std::atomic<int> finished{0};
  for (int i = 0; i < kObjects; ++i) {
    ZNThreadEnable* object = new Looper(&finished);
    ASSERT_TRUE(object->Start());
    delete object;  // through the base, as an owner of the interface would
  }
  EXPECT_EQ(kObjects, finished.load());
  // Exact without waiting: the thread drops its hold on the record before it ends, and the join in
  // the destructor waits for that end.
  EXPECT_EQ(records_before, ZNThread::LiveRecordsForTesting());
}

}  // namespace
