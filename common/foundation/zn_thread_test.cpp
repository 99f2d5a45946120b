/*
 * Exercises ZNThread with small bodies that wait at a gate, throw or exit early. Most tests start
 * a thread, wait until the body has reported itself in a shared Body, and then check flag, id and
 * handle on both sides of a join. The others count live records and process handles to show that
 * threads outliving their objects give everything back. A Body must outlive its threads, because
 * they write to it until they end.
 */
#include "common/foundation/zn_thread.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include <gtest/gtest.h>

#include "testing/starts_threads.h"
#include "testing/wait_until.h"
#include "testing/test_env.h"

namespace {

using ZnLib::ZNThread;

// A manual-reset event the bodies wait at, so a test decides when they end.
class Gate {
 public:
  Gate() : handle_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Gate() { CloseHandle(handle_); }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  // Releases every waiting thread at once and lets later ones straight through until Close.
  void Open() { SetEvent(handle_); }
  void Close() { ResetEvent(handle_); }
  void Wait() { WaitForSingleObject(handle_, INFINITE); }

 private:
  HANDLE handle_;
};

struct Body {
  Gate gate;
  std::atomic<int> runs{0};
  std::atomic<int> finished{0};
  std::atomic<unsigned long> seen_id{0};
  // A plain pointer, written before the atomic runs is raised; a test may read it once it has seen
  // that count.
  void* seen_argument = nullptr;
};

void WaitAtGate(void* argument) {
  Body* body = static_cast<Body*>(argument);
  body->seen_argument = argument;
  body->seen_id = ZNThread::GetCurrentThreadID();
  body->runs.fetch_add(1);
  body->gate.Wait();
  body->finished.fetch_add(1);
}

void Throw(void*) { throw std::runtime_error("worker failed"); }

void ExitWithSeven(void* argument) {
  static_cast<Body*>(argument)->runs.fetch_add(1);
  ZNThread::Exit(7);
}

using qvtest::WaitUntil;

// Must be called before Join, which closes the handle this function waits on and queries.
DWORD ExitCodeAfterEnd(const ZNThread& thread) {
  HANDLE handle = static_cast<void*>(thread);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(handle, 10000));
  // A value that no test expects, so a failed query can't look like a real exit code.
  DWORD code = 12345;
  EXPECT_TRUE(GetExitCodeThread(handle, &code));
  return code;
}

TEST(ZNThreadTest, UnstartedThreadIsInertAndOnePointerWide) {
  static_assert(sizeof(ZNThread) == sizeof(void*), "one pointer wide");
  Body body;
  ZNThread thread(&WaitAtGate, &body);
  thread.Join();
  thread.TimeJoin(0);
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_EQ(0ul, thread.GetThreadID());
  EXPECT_EQ(INVALID_HANDLE_VALUE, static_cast<void*>(thread));
  EXPECT_EQ(0, body.runs.load());

  ZNThread no_function(nullptr, &body);
  EXPECT_FALSE(no_function.Start());
  EXPECT_FALSE(no_function.IsRunning());
  EXPECT_EQ(INVALID_HANDLE_VALUE, static_cast<void*>(no_function));
}

QV_STARTS_THREADS("ZNThreadTest.StartTimedJoinJoinAndStartAgain", "starts threads of its own");
TEST(ZNThreadTest, StartTimedJoinJoinAndStartAgain) {
  Body body;
  ZNThread thread(&WaitAtGate, &body);
  ASSERT_TRUE(thread.Start());
  // The id and argument are recorded before runs goes up, so both are valid from here on.
  ASSERT_TRUE(WaitUntil([&] { return body.runs == 1; }));
  EXPECT_EQ(&body, body.seen_argument);
  EXPECT_TRUE(thread.IsRunning());
  EXPECT_EQ(body.seen_id.load(), thread.GetThreadID());
  EXPECT_NE(ZNThread::GetCurrentThreadID(), thread.GetThreadID());

  // A time-out changes nothing.
  const auto before = std::chrono::steady_clock::now();
  thread.TimeJoin(100);
  // Asks for less than the 100 ms of the time-out, as the wait and the clock need not agree to the
  // millisecond.
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(80));
  EXPECT_TRUE(thread.IsRunning());
  EXPECT_NE(INVALID_HANDLE_VALUE, static_cast<void*>(thread));
  EXPECT_EQ(body.seen_id.load(), thread.GetThreadID());

  body.gate.Open();
  thread.Join();
  EXPECT_EQ(1, body.finished.load());
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_EQ(0ul, thread.GetThreadID());
  EXPECT_EQ(INVALID_HANDLE_VALUE, static_cast<void*>(thread));
  thread.Join();  // joined already: returns at once

  // Joined threads may run again; a timed join that succeeds closes as Join.
  ASSERT_TRUE(thread.Start());
  // The gate is still open from the first run, so this body passes it without another Open.
  thread.TimeJoin(10000);
  EXPECT_EQ(2, body.finished.load());
  EXPECT_EQ(INVALID_HANDLE_VALUE, static_cast<void*>(thread));
}

QV_STARTS_THREADS("ZNThreadTest.SecondStartWaitsForTheFirstThreadToEnd",
                  "starts threads of its own");
TEST(ZNThreadTest, SecondStartWaitsForTheFirstThreadToEnd) {
  Body body;
  ZNThread thread(&WaitAtGate, &body);
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(WaitUntil([&] { return body.runs == 1; }));
  EXPECT_FALSE(thread.Start());
  EXPECT_EQ(1, body.runs.load());

  body.gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return !thread.IsRunning(); }));
  // Ended but never joined: the old handle is closed and a new thread runs.
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(static_cast<void*>(thread), 10000));
  ASSERT_TRUE(thread.Start());
  thread.Join();
  EXPECT_EQ(2, body.finished.load());
}

QV_STARTS_THREADS("ZNThreadTest.ThrowingFunctionEndsWithExitCodeOne", "starts threads of its own");
TEST(ZNThreadTest, ThrowingFunctionEndsWithExitCodeOne) {
  ZNThread thread(&Throw, nullptr);
  ASSERT_TRUE(thread.Start());
  EXPECT_EQ(1u, ExitCodeAfterEnd(thread));
  EXPECT_TRUE(WaitUntil([&] { return !thread.IsRunning(); }));
  thread.Join();
  EXPECT_EQ(INVALID_HANDLE_VALUE, static_cast<void*>(thread));
}

QV_STARTS_THREADS("ZNThreadTest.ExitEndsTheThreadWithItsCodeAndFreesTheRecord",
                  "starts threads of its own");
TEST(ZNThreadTest, ExitEndsTheThreadWithItsCodeAndFreesTheRecord) {
  const long records_before = ZNThread::LiveRecordsForTesting();
  {
    Body body;
    ZNThread thread(&ExitWithSeven, &body);
    ASSERT_TRUE(thread.Start());
    EXPECT_EQ(7u, ExitCodeAfterEnd(thread));
    // No polling needed: Exit clears the flag before it ends the thread, and the helper has
    // already waited for that end.
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_EQ(0ul, thread.GetThreadID());
    thread.Join();
  }
  // Read after the inner block, since the record has two holders: Exit drops the thread's hold and
  // the ZNThread destructor the object's.
  EXPECT_EQ(records_before, ZNThread::LiveRecordsForTesting());
}

TEST(ZNThreadTest, StaticHelpers) {
  EXPECT_EQ(GetCurrentThreadId(), ZNThread::GetCurrentThreadID());
  const auto before = std::chrono::steady_clock::now();
  ZNThread::Sleep(30);
  ZNThread::yield();
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(20));
}

// Starts `count` threads whose objects die while the threads still wait at
// the body's gate, then lets them all end. Batches keep the number of threads
// alive at once within a 32-bit address space.
void StartAndAbandon(int count) {
  static Body body;  // outlives every thread started here
  constexpr int kPerBatch = 50;
  // The static Body keeps its counts from one call to the next, so progress is measured from here
  // and not from 0.
  const int finished_before = body.finished;
  // Whole batches only: 2000 makes 40 of them, while a count of 120 would start 150 threads.
  for (int started = 0; started < count; started += kPerBatch) {
    // The previous batch left the gate open; unless it is closed again, threads could end before
    // their objects do.
    body.gate.Close();
    for (int i = 0; i < kPerBatch; ++i) {
      ZNThread thread(&WaitAtGate, &body);
      ASSERT_TRUE(thread.Start());
    }
    body.gate.Open();
    // Once the whole batch is counted, none of its threads is still at the gate when the next
    // round closes it.
    ASSERT_TRUE(WaitUntil([&] { return body.finished - finished_before == started + kPerBatch; }));
  }
}

QV_STARTS_THREADS("ZNThreadTest.DestroyingObjectsWhoseThreadsStillRunLeaksNoRecord",
                  "starts threads of its own");
// Owners that die before their thread ends must neither crash the thread nor
// leak its record.
TEST(ZNThreadTest, DestroyingObjectsWhoseThreadsStillRunLeaksNoRecord) {
  const long records_before = ZNThread::LiveRecordsForTesting();
  StartAndAbandon(2000);
  // Polls because a body counts itself finished before its thread lets go of the record.
  EXPECT_TRUE(WaitUntil([&] { return ZNThread::LiveRecordsForTesting() == records_before; }))
      << ZNThread::LiveRecordsForTesting() - records_before << " records left";
}

TEST(ZNThreadTest, DestroyingObjectsWhoseThreadsStillRunLeaksNoHandle) {
  DWORD handles_before = 0;
  GetProcessHandleCount(GetCurrentProcess(), &handles_before);
  if (handles_before == 0) QV_WINE_SHORTFALL("GetProcessHandleCount reports no handles");
  StartAndAbandon(500);
  Sleep(100);  // the last threads' own objects go as they exit
  DWORD handles_after = 0;
  GetProcessHandleCount(GetCurrentProcess(), &handles_after);
  // Slack for handles the runtime opens on its own; a leak would be hundreds.
  EXPECT_LT(handles_after, handles_before + 50);
}

}  // namespace
