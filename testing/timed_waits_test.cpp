// The C++ runtime's timed sleeps and waits pass timespec records to MinGW's
// prebuilt threading library. If this build's time_t differs from the one
// that library was built with, every time-out reads as zero and ends at once;
// tests that cancel, retry or time out then pass or fail by luck.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "testing/starts_threads.h"

namespace {

constexpr auto kWait = std::chrono::milliseconds(300);
// GetTickCount's resolution and Wine's timers allow a little early wake-up.
constexpr ULONGLONG kAtLeastMs = 250;

QV_STARTS_THREADS("TimedWaitsTest.SleepsAndConditionTimeoutsLastTheirTime",
                  "calls from a second thread");
TEST(TimedWaitsTest, SleepsAndConditionTimeoutsLastTheirTime) {
  ULONGLONG start = GetTickCount64();
  std::this_thread::sleep_for(kWait);
  EXPECT_GE(GetTickCount64() - start, kAtLeastMs) << "sleep_for";

  std::mutex mutex;
  std::condition_variable never;
  std::unique_lock<std::mutex> lock(mutex);
  start = GetTickCount64();
  EXPECT_EQ(std::cv_status::timeout, never.wait_for(lock, kWait));
  EXPECT_GE(GetTickCount64() - start, kAtLeastMs) << "condition_variable::wait_for";

  std::timed_mutex held;
  held.lock();
  std::thread other([&held] {
    const ULONGLONG begin = GetTickCount64();
    EXPECT_FALSE(held.try_lock_for(kWait));
    EXPECT_GE(GetTickCount64() - begin, kAtLeastMs) << "timed_mutex::try_lock_for";
  });
  other.join();
  held.unlock();
}

}  // namespace
