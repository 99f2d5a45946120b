#include "common/hooks/zn_host_lookup.h"

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/starts_threads.h"

namespace ZnLib {
namespace {

// A resolver that holds every lookup until released, as one that does not
// answer; then "known.test" is 10.1.2.3 and nothing else resolves.
struct HeldResolver {
  std::mutex mutex;
  std::condition_variable changed;
  unsigned entered = 0;
  bool released = false;

  static std::string Resolve(const std::string& host) {
    HeldResolver& held = Instance();
    std::unique_lock<std::mutex> lock(held.mutex);
    ++held.entered;
    held.changed.notify_all();
    held.changed.wait(lock, [&] { return held.released; });
    return host == "known.test" ? "10.1.2.3" : "";
  }
  static HeldResolver& Instance() {
    static HeldResolver held;
    return held;
  }
  void WaitEntered(unsigned count) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return entered >= count; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }
};

class ZNHostLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HeldResolver& held = HeldResolver::Instance();
    held.entered = 0;
    held.released = false;
    ZNHostLookup::SetResolverForTesting(&HeldResolver::Resolve);
  }
  void TearDown() override {
    HeldResolver::Instance().Release();
    WaitNoneRunning();
    ZNHostLookup::SetResolverForTesting(nullptr);
  }
  static void WaitNoneRunning() {
    while (ZNHostLookup::RunningForTesting() != 0) Sleep(1);
  }
};

QV_STARTS_THREADS("ZNHostLookupTest.*", "each lookup runs on a thread of its own");

// A stop while the resolver hangs returns at once; the lookup's thread ends
// once the resolver answers.
TEST_F(ZNHostLookupTest, AStopDuringALookupReturnsAndItsThreadEndsLater) {
  std::atomic<bool> stop(false);
  std::thread stopper([&] {
    HeldResolver::Instance().WaitEntered(1);
    stop = true;
  });
  std::string dotted;
  EXPECT_FALSE(ZNHostLookup::LookUp("known.test", stop, 600000, dotted));
  stopper.join();
  EXPECT_TRUE(dotted.empty());
  EXPECT_EQ(1u, ZNHostLookup::RunningForTesting());
  HeldResolver::Instance().Release();
  WaitNoneRunning();
  // Answered, a lookup gives the address; a dotted host needs no lookup.
  const std::atomic<bool> never(false);
  ASSERT_TRUE(ZNHostLookup::LookUp("known.test", never, 600000, dotted));
  EXPECT_EQ("10.1.2.3", dotted);
  EXPECT_FALSE(ZNHostLookup::LookUp("unknown.test", never, 600000, dotted));
  ASSERT_TRUE(ZNHostLookup::LookUp("192.0.2.7", never, 600000, dotted));
  EXPECT_EQ("192.0.2.7", dotted);
  EXPECT_EQ(3u, HeldResolver::Instance().entered) << "the dotted host was looked up";
}

// Lookups given up on while the resolver hangs leave at most kMaxRunning
// threads: a further one starts none, fails within its time and its stop,
// and the cap frees once the resolver answers.
TEST_F(ZNHostLookupTest, HungLookupsHoldAtMostTheCapOfThreads) {
  const unsigned kCap = ZNHostLookup::kMaxRunning;
  const std::atomic<bool> never(false);
  std::string dotted;
  for (unsigned i = 0; i < kCap; ++i) {
    EXPECT_FALSE(ZNHostLookup::LookUp("known.test", never, 0, dotted));
  }
  HeldResolver::Instance().WaitEntered(kCap);
  EXPECT_FALSE(ZNHostLookup::LookUp("known.test", never, 0, dotted));
  EXPECT_EQ(kCap, ZNHostLookup::RunningForTesting());
  // Waiting for a free thread, a stop ends the wait.
  std::atomic<bool> stop(false);
  std::thread stopper([&] { stop = true; });
  EXPECT_FALSE(ZNHostLookup::LookUp("known.test", stop, 600000, dotted));
  stopper.join();
  EXPECT_EQ(kCap, ZNHostLookup::RunningForTesting());
  {
    std::lock_guard<std::mutex> lock(HeldResolver::Instance().mutex);
    EXPECT_EQ(kCap, HeldResolver::Instance().entered);
  }
  // A lookup waiting for a free thread gets one when the resolver answers.
  std::thread releaser([] {
    HeldResolver::Instance().Release();
  });
  ASSERT_TRUE(ZNHostLookup::LookUp("known.test", never, 600000, dotted));
  releaser.join();
  EXPECT_EQ("10.1.2.3", dotted);
  WaitNoneRunning();
}

// A lookup stopped while it waits for a free thread starts none, even when
// the stop and a free thread come together; nor does one stopped before it
// began.
TEST_F(ZNHostLookupTest, AStoppedLookupStartsNoThread) {
  const unsigned kCap = ZNHostLookup::kMaxRunning;
  const std::atomic<bool> never(false);
  std::string dotted;
  for (unsigned i = 0; i < kCap; ++i) {
    EXPECT_FALSE(ZNHostLookup::LookUp("known.test", never, 0, dotted));
  }
  HeldResolver& held = HeldResolver::Instance();
  held.WaitEntered(kCap);
  std::atomic<bool> stop(false);
  std::atomic<bool> waiting(false);
  std::thread stopper([&] {
    while (!waiting) Sleep(1);
    // The stop first, then the threads freed: the waiter wakes to both.
    stop = true;
    held.Release();
  });
  waiting = true;
  EXPECT_FALSE(ZNHostLookup::LookUp("known.test", stop, 600000, dotted));
  stopper.join();
  EXPECT_FALSE(ZNHostLookup::LookUp("known.test", stop, 600000, dotted));
  WaitNoneRunning();
  std::lock_guard<std::mutex> lock(held.mutex);
  EXPECT_EQ(kCap, held.entered) << "a stopped lookup still ran";
}

}  // namespace
}  // namespace ZnLib
