#include "common/archive/zn_compress_progress.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "testing/starts_threads.h"

namespace {

using ZnLib::ZNCompressProgress;

QV_STARTS_THREADS("ZNCompressProgressTest.PauseGateOpensClosesAndHoldsTheWorker",
                  "calls from a second thread");
TEST(ZNCompressProgressTest, PauseGateOpensClosesAndHoldsTheWorker) {
  ZNCompressProgress progress;
  EXPECT_FALSE(progress.IsPause());
  progress.Pause(true);
  EXPECT_TRUE(progress.IsPause());

  std::atomic<bool> passed(false);
  std::thread worker([&] {
    progress.CheckPause();
    passed = true;
  });
  Sleep(100);
  EXPECT_FALSE(passed.load()) << "CheckPause returned while paused";
  progress.Pause(false);
  worker.join();
  EXPECT_TRUE(passed.load());
  EXPECT_FALSE(progress.IsPause());
}

TEST(ZNCompressProgressTest, RateSleepsOnlyOnceSet) {
  ZNCompressProgress progress;
  EXPECT_EQ(INFINITE, progress.GetRate());
  DWORD start = GetTickCount();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(0, progress.CheckRate());
  EXPECT_LT(GetTickCount() - start, 100u) << "an unset rate slept";

  // Timed by the performance counter: Wine's tick count moves in steps, and
  // read across one a 50 ms sleep once looked like 39.
  progress.SetRate(50);
  const auto asleep = std::chrono::steady_clock::now();
  progress.CheckRate();
  EXPECT_GE(std::chrono::steady_clock::now() - asleep, std::chrono::milliseconds(40));
}

TEST(ZNCompressProgressTest, BaseAnswersAndPercentRule) {
  ZNCompressProgress progress;
  EXPECT_FALSE(progress.CheckCancel());
  EXPECT_FALSE(progress.OnError(ZNCompressProgress::ZNError{}));
  // A zero divisor, as for an empty archive, reads as done.
  EXPECT_EQ(100.0, ZNCompressProgress::Ratio(0, 0));
  EXPECT_EQ(100.0, ZNCompressProgress::Ratio(5, 0));
  EXPECT_EQ(25.0, ZNCompressProgress::Ratio(1, 4));
  // 64-bit counts beyond 4 GiB stay exact enough.
  EXPECT_DOUBLE_EQ(50.0, ZNCompressProgress::Ratio(0x100000000ull, 0x200000000ull));
}

}  // namespace
