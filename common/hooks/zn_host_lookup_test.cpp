#include "common/hooks/zn_host_lookup.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "testing/failing_log.h"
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
  // Holds lookups again; no lookup thread may be running.
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    entered = 0;
    released = false;
  }
};

// A clock that moves only when the test moves it, and counts how often it
// is read: a waiting lookup reads it each time it wakes.
struct FakeClock {
  std::mutex mutex;
  std::condition_variable changed;
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::time_point() +
                                             std::chrono::hours(1);
  unsigned reads = 0;
  bool waiterReturned = false;

  static std::chrono::steady_clock::time_point Now() {
    FakeClock& clock = Instance();
    std::lock_guard<std::mutex> lock(clock.mutex);
    ++clock.reads;
    clock.changed.notify_all();
    return clock.at;
  }
  static FakeClock& Instance() {
    static FakeClock clock;
    return clock;
  }
  void StartCounting() {
    std::lock_guard<std::mutex> lock(mutex);
    reads = 0;
    waiterReturned = false;
  }
  void WaiterReturned() {
    std::lock_guard<std::mutex> lock(mutex);
    waiterReturned = true;
    changed.notify_all();
  }
  // Waits until the clock was read `count` times in all or the waiter
  // returned; whether it returned.
  bool WaitReadsOrReturn(unsigned count) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return reads >= count || waiterReturned; });
    return waiterReturned;
  }
  unsigned Reads() {
    std::lock_guard<std::mutex> lock(mutex);
    return reads;
  }
  void Advance(std::chrono::milliseconds by) {
    std::lock_guard<std::mutex> lock(mutex);
    at += by;
  }
};

class ZNHostLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HeldResolver::Instance().Reset();
    ZNHostLookup::SetResolverForTesting(&HeldResolver::Resolve);
  }
  void TearDown() override {
    HeldResolver::Instance().Release();
    // After a fatal failure a lookup's place may be lost for good: waiting
    // for it would hang the run instead of reporting the failure.
    if (!HasFatalFailure()) WaitNoneRunning();
    ZNHostLookup::SetResolverForTesting(nullptr);
    ZNHostLookup::SetClockForTesting(nullptr);
    ZNHostLookup::SetThreadStartHookForTesting(nullptr);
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

// A lookup whose thread does not start (no memory for it, no thread left)
// fails without throwing and gives back the place it took: more such
// lookups than the cap leave every place free for the lookups after.
TEST_F(ZNHostLookupTest, ALookupWhoseThreadDoesNotStartGivesItsPlaceBack) {
  const unsigned kCap = ZNHostLookup::kMaxRunning;
  const std::atomic<bool> never(false);
  std::string dotted;
  const ZNHostLookup::StartHook failures[] = {
      [] { throw std::bad_alloc(); },
      [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); },
  };
  for (const ZNHostLookup::StartHook failure : failures) {
    ZNHostLookup::SetThreadStartHookForTesting(failure);
    for (unsigned i = 0; i <= kCap; ++i) {
      bool found = true;
      EXPECT_NO_THROW(found = ZNHostLookup::LookUp("known.test", never, 0, dotted));
      EXPECT_FALSE(found);
    }
    ASSERT_EQ(0u, ZNHostLookup::RunningForTesting()) << "a place was lost for good";
  }
  ZNHostLookup::SetThreadStartHookForTesting(nullptr);
  HeldResolver::Instance().Release();
  ASSERT_TRUE(ZNHostLookup::LookUp("known.test", never, 600000, dotted));
  EXPECT_EQ("10.1.2.3", dotted);
}

// The place is given back before the failure is reported: a report that
// fails as well (no memory left for the message either) loses no place.
TEST_F(ZNHostLookupTest, APlaceIsGivenBackWhenTheReportOfAFailedStartThrows) {
  {
    qvtest::ScopedFailingLog failingLog;
    ZNHostLookup::SetThreadStartHookForTesting([] { throw std::bad_alloc(); });
    const std::atomic<bool> never(false);
    for (unsigned i = 0; i <= ZNHostLookup::kMaxRunning; ++i) {
      std::string dotted;
      try {
        EXPECT_FALSE(ZNHostLookup::LookUp("known.test", never, 0, dotted));
      } catch (const std::bad_alloc&) {
        // The report's own failure reaches the caller, as any report's would.
      }
    }
  }
  // Fatal: a lost place would hold the tear-down's wait for none running.
  ASSERT_EQ(0u, ZNHostLookup::RunningForTesting()) << "a place was lost for good";
}

// A time-out is the time that passed on the clock, not a count of wake-ups:
// a lookup waiting for a free thread, or for its answer, while the clock
// stands still keeps waiting however often it wakes, and fails once its
// time has passed, not a moment before.
TEST_F(ZNHostLookupTest, ATimeOutIsTheTimeThatPassedNotTheWakeUps) {
  const unsigned kCap = ZNHostLookup::kMaxRunning;
  FakeClock& clock = FakeClock::Instance();
  HeldResolver& held = HeldResolver::Instance();
  ZNHostLookup::SetClockForTesting(&FakeClock::Now);
  const std::atomic<bool> never(false);
  for (const bool atTheCap : {true, false}) {
    SCOPED_TRACE(atTheCap ? "waiting for a free thread" : "waiting for the answer");
    std::string dotted;
    for (unsigned i = 0; atTheCap && i < kCap; ++i) {
      EXPECT_FALSE(ZNHostLookup::LookUp("known.test", never, 0, dotted));
    }
    held.WaitEntered(atTheCap ? kCap : 0);
    clock.StartCounting();
    bool found = true;
    std::thread waiter([&] {
      std::string mine;
      found = ZNHostLookup::LookUp("known.test", never, 200, mine);
      clock.WaiterReturned();
    });
    // 200 ms are two waits of a slice: counted by wake-ups, its time would
    // be up at the second.
    EXPECT_FALSE(clock.WaitReadsOrReturn(8)) << "gave up after " << clock.Reads()
                                            << " reads of a clock that stood still";
    clock.Advance(std::chrono::milliseconds(199));
    EXPECT_FALSE(clock.WaitReadsOrReturn(clock.Reads() + 3)) << "gave up before its time";
    clock.Advance(std::chrono::milliseconds(1));
    waiter.join();
    EXPECT_FALSE(found);
    held.Release();
    WaitNoneRunning();
    held.Reset();
  }
}

}  // namespace
}  // namespace ZnLib
