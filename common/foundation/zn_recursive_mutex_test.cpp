/*
 * Checks re-entrance, sharing by name, abandonment and contention of the mutex. Since the owning
 * thread can take the mutex again at will, whether it is held can only be seen from elsewhere, so
 * the tests ask through FreeForOthers, which tries it on a fresh thread.
 */
#include "common/foundation/zn_recursive_mutex.h"

#include <windows.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/foundation/zn_thread.h"
#include "testing/starts_threads.h"

namespace {

using ZnLib::ZNRecursiveMutex;
using ZnLib::ZNRecursiveMutexLock;
using ZnLib::ZNThread;

// Whether another thread can take the mutex right now (it lets go at once).
bool FreeForOthers(ZNRecursiveMutex& mutex) {
  bool taken = false;
  std::thread other([&] {
    taken = mutex.TryLock();
    if (taken) mutex.UnLock();
  });
  // The join comes before the read of `taken`, which the other thread writes without a lock.
  other.join();
  return taken;
}

QV_STARTS_THREADS("ZNRecursiveMutexTest.*", "the lock is taken from other threads");
TEST(ZNRecursiveMutexTest, ReentrantForTheOwnerExclusiveForOthers) {
  static_assert(sizeof(ZNRecursiveMutex) == sizeof(void*), "one pointer wide");
  ZNRecursiveMutex mutex;
  ASSERT_TRUE(mutex.IsOpen());
  mutex.Lock();
  mutex.Lock();
  // This is the third level of ownership: two UnLocks bring the count from 3 to 1, still held, and
  // only the third lets others in.
  EXPECT_TRUE(mutex.TryLock());
  EXPECT_FALSE(FreeForOthers(mutex));
  mutex.UnLock();
  mutex.UnLock();
  EXPECT_FALSE(FreeForOthers(mutex));
  mutex.UnLock();
  EXPECT_TRUE(FreeForOthers(mutex));

  {
    ZNRecursiveMutexLock lock(&mutex);
    EXPECT_FALSE(FreeForOthers(mutex));
  }
  EXPECT_TRUE(FreeForOthers(mutex));
  { ZNRecursiveMutexLock nothing(nullptr); }
}

TEST(ZNRecursiveMutexTest, SameNameIsOneMutex) {
  // The process id keeps test runs that overlap in time from sharing the named mutex.
  const std::wstring name = L"QVTest-ZNRecursiveMutex-" + std::to_wstring(GetCurrentProcessId());
  ZNRecursiveMutex first(name.c_str());
  ZNRecursiveMutex second(name.c_str());
  ASSERT_TRUE(first.IsOpen());
  ASSERT_TRUE(second.IsOpen());
  first.Lock();
  EXPECT_FALSE(FreeForOthers(second));
  first.UnLock();
  EXPECT_TRUE(FreeForOthers(second));
}

// A thread that ends holding the mutex abandons it. TryLock says false for that
// one wait, yet must not leave the mutex held by whoever asked.
TEST(ZNRecursiveMutexTest, AbandonedMutexGivesFalseOnceAndStaysUsable) {
  ZNRecursiveMutex mutex;
  std::thread owner([&] { mutex.Lock(); });
  owner.join();

  // If TryLock left the mutex held here, the end of this thread would abandon it again and
  // FreeForOthers below would get false.
  std::thread asker([&] { EXPECT_FALSE(mutex.TryLock()); });
  asker.join();
  EXPECT_TRUE(FreeForOthers(mutex));
  EXPECT_TRUE(mutex.TryLock());
  mutex.UnLock();
}

struct Counter {
  ZNRecursiveMutex mutex;
  long value = 0;
  static constexpr int kRounds = 1000;
};

void CountUnderLock(void* argument) {
  Counter* counter = static_cast<Counter*>(argument);
  for (int i = 0; i < Counter::kRounds; ++i) {
    ZNRecursiveMutexLock lock(&counter->mutex);
    const long read = counter->value;
    // Giving up the processor between read and write widens the gap in which another thread could
    // slip in if the lock did not hold. It happens for i = 0, 16 and so on up to 992, 63 times per
    // thread.
    if (i % 16 == 0) ZNThread::yield();
    counter->value = read + 1;
  }
}

TEST(ZNRecursiveMutexTest, ContendedCounterLosesNoIncrement) {
  constexpr int kThreads = 4;
  Counter counter;
  std::vector<std::unique_ptr<ZNThread>> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.push_back(std::make_unique<ZNThread>(&CountUnderLock, &counter));
    EXPECT_TRUE(threads.back()->Start());
  }
  for (auto& thread : threads) thread->Join();
  // Four threads of 1000 rounds must give exactly 4000; an overlapped read and write would give
  // less.
  EXPECT_EQ(kThreads * Counter::kRounds, counter.value);
}

}  // namespace
