#include "common/foundation/zn_mutex.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/foundation/zn_thread.h"
#include "testing/starts_threads.h"

namespace {

using ZnLib::ZNMutex;
using ZnLib::ZNMutexLock;
using ZnLib::ZNThread;

// Whether another thread can take the mutex right now (it lets go at once).
bool FreeForOthers(ZNMutex& mutex) {
  bool taken = false;
  std::thread other([&] {
    taken = mutex.TryLock();
    if (taken) mutex.UnLock();
  });
  other.join();
  return taken;
}

QV_STARTS_THREADS("ZNMutexTest.*", "the lock is taken from other threads");
TEST(ZNMutexTest, ReentrantForTheOwnerExclusiveForOthers) {
  static_assert(sizeof(ZNMutex) == sizeof(void*), "one pointer wide");
  ZNMutex mutex;
  EXPECT_TRUE(FreeForOthers(mutex));
  mutex.Lock();
  mutex.Lock();  // does not block the owner
  EXPECT_TRUE(mutex.TryLock());
  EXPECT_FALSE(FreeForOthers(mutex));
  mutex.UnLock();
  mutex.UnLock();
  EXPECT_FALSE(FreeForOthers(mutex));  // one Lock still owed its UnLock
  mutex.UnLock();
  EXPECT_TRUE(FreeForOthers(mutex));
}

TEST(ZNMutexTest, ScopedLockNullAndDetach) {
  { ZNMutexLock nothing(nullptr); }

  ZNMutex mutex;
  {
    ZNMutexLock lock(&mutex);
    EXPECT_FALSE(FreeForOthers(mutex));
  }
  EXPECT_TRUE(FreeForOthers(mutex));

  {
    ZNMutexLock lock(&mutex);
    lock.Detach();
    EXPECT_TRUE(FreeForOthers(mutex));
    // Held again by hand: the guard's destructor must not release it.
    mutex.Lock();
  }
  EXPECT_FALSE(FreeForOthers(mutex));
  mutex.UnLock();
  EXPECT_TRUE(FreeForOthers(mutex));
}

struct Counter {
  ZNMutex mutex;
  long value = 0;  // deliberately not atomic: only the lock keeps it right
  static constexpr int kRounds = 5000;
};

void CountUnderLock(void* argument) {
  Counter* counter = static_cast<Counter*>(argument);
  for (int i = 0; i < Counter::kRounds; ++i) {
    ZNMutexLock lock(&counter->mutex);
    const long read = counter->value;
    if (i % 64 == 0) ZNThread::yield();  // widen the window a broken lock would show
    counter->value = read + 1;
  }
}

TEST(ZNMutexTest, ContendedCounterLosesNoIncrement) {
  constexpr int kThreads = 8;
  Counter counter;
  std::vector<std::unique_ptr<ZNThread>> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.push_back(std::make_unique<ZNThread>(&CountUnderLock, &counter));
    EXPECT_TRUE(threads.back()->Start());
  }
  for (auto& thread : threads) thread->Join();
  EXPECT_EQ(kThreads * Counter::kRounds, counter.value);
}

}  // namespace
