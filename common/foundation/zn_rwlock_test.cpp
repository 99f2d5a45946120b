/*
 * Runs the lock from several threads to show that readers share it, that a waiting writer holds
 * back newcomers, and that writers exclude everyone under load. Atomic flags report who is inside.
 * Expected progress is awaited with WaitUntil, while fixed sleeps give a thread the chance to do
 * what it must not.
 */
#include "common/foundation/zn_rwlock.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/starts_threads.h"
#include "testing/wait_until.h"

namespace {

using ZnLib::ZNRWLock;

using qvtest::WaitUntil;

QV_STARTS_THREADS("ZNRWLockTest.*", "the lock is taken from other threads");
TEST(ZNRWLockTest, ReadersShare) {
  ZNRWLock lock;
  std::atomic<int> inside{0};
  std::atomic<bool> leave{false};
  // Each reader stays until told to leave, so the counter reaches 2 only if both are inside
  // together.
  auto reader = [&] {
    lock.ReadLock();
    inside.fetch_add(1);
    while (!leave) Sleep(1);
    lock.ReadUnLock();
  };
  std::thread a(reader), b(reader);
  EXPECT_TRUE(WaitUntil([&] { return inside == 2; }));
  leave = true;
  a.join();
  b.join();
}

// A writer waits for the readers inside, and while it waits or writes no new
// reader gets in.
TEST(ZNRWLockTest, WriterWaitsForReadersAndBlocksNewOnes) {
  ZNRWLock lock;
  std::atomic<bool> writing{false};
  std::atomic<bool> finish_writing{false};
  std::atomic<bool> late_reader_in{false};

  lock.ReadLock();
  std::thread writer([&] {
    lock.WriteLock();
    writing = true;
    while (!finish_writing) Sleep(1);
    writing = false;
    lock.WriteUnLock();
  });
  // Time for the writer to reach its wait; the read lock held by this thread must keep it out.
  Sleep(100);
  EXPECT_FALSE(writing.load()) << "writer got in beside a reader";

  std::thread late_reader([&] {
    lock.ReadLock();
    late_reader_in = true;
    EXPECT_FALSE(writing.load());
    lock.ReadUnLock();
  });
  Sleep(100);
  EXPECT_FALSE(late_reader_in.load()) << "a reader passed a waiting writer";

  // The writer must now go first, although the late reader is waiting too.
  lock.ReadUnLock();
  EXPECT_TRUE(WaitUntil([&] { return writing.load(); }));
  Sleep(50);
  EXPECT_FALSE(late_reader_in.load()) << "a reader got in beside the writer";
  finish_writing = true;
  writer.join();
  late_reader.join();
  EXPECT_TRUE(late_reader_in.load());
}

TEST(ZNRWLockTest, WritersKeepPairsConsistentUnderContention) {
  ZNRWLock lock;
  long first = 0, second = 0;  // writers change both; readers must see them equal
  std::atomic<int> torn{0};
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        lock.WriteLock();
        ++first;
        // Giving up the time slice between the two increments widens the moment in which the pair
        // differs, so a reader wrongly let in is more likely to notice.
        if (i % 32 == 0) Sleep(0);
        ++second;
        lock.WriteUnLock();
      }
    });
  }
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        lock.ReadLock();
        if (first != second) torn.fetch_add(1);
        lock.ReadUnLock();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(0, torn.load());
  // Two writers of 2000 rounds each make 4000; a lost increment would leave less.
  EXPECT_EQ(2 * kRounds, first);
  EXPECT_EQ(first, second);
}

}  // namespace
