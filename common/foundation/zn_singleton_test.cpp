/*
 * Checks that concurrent first calls construct a single object and that different classes get
 * separate ones. The first test counts constructor runs and compares the addresses the threads
 * received.
 */
#include "common/foundation/zn_singleton.h"

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/starts_threads.h"

namespace {

// Slow to construct, so racing first callers really overlap.
struct CountedManager {
  static std::atomic<int> constructed;
  CountedManager() {
    // Counted before the sleep, so a second construction shows up as soon as it begins.
    constructed.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
};
std::atomic<int> CountedManager::constructed{0};

QV_STARTS_THREADS("ZNSingletonTest.RacingFirstCallsBuildOneInstance", "calls from a second thread");
TEST(ZNSingletonTest, RacingFirstCallsBuildOneInstance) {
  constexpr int kThreads = 16;
  std::vector<CountedManager*> seen(kThreads, nullptr);
  // Holds the threads back until all have been created, so that their first calls come close
  // together.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      // Each thread writes only its own slot of a vector sized beforehand, so no lock is needed.
      seen[i] = &ZnLib::ZNSingleton<CountedManager>::Instance();
    });
  }
  go = true;
  for (auto& t : threads) t.join();

  EXPECT_EQ(1, CountedManager::constructed.load());
  EXPECT_EQ(1u, std::set<CountedManager*>(seen.begin(), seen.end()).size());
  EXPECT_EQ(seen[0], &ZnLib::ZNSingleton<CountedManager>::Instance());
}

TEST(ZNSingletonTest, EachClassHasItsOwnInstance) {
  struct A { int value = 1; };
  struct B { int value = 2; };
  ZnLib::ZNSingleton<A>::Instance().value = 10;
  EXPECT_EQ(10, ZnLib::ZNSingleton<A>::Instance().value);
  EXPECT_EQ(2, ZnLib::ZNSingleton<B>::Instance().value);
}

}  // namespace
