#include "src/client/log_throttle.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "testing/search_seed.h"

namespace ZnLib {
namespace {

class LogThrottleTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kInterval = 1000;

  explicit LogThrottleTest(size_t places = 4) : throttle_(places, kInterval) {
    throttle_.SetClockForTesting([this] { return now_; });
  }

  LogThrottle throttle_;
  uint64_t now_ = 5000;
};

// One address sending at full speed: its first line, then one summary per
// interval counting every line it stands for; a quiet interval resets it.
// Other addresses and other kinds keep their own first lines meanwhile.
TEST_F(LogThrottleTest, AnAddressCostsALinePerKindAndInterval) {
  const struct {
    uint64_t advance;  // before the line
    const char* from;
    const char* kind;
    LogThrottle::Action action;
    uint64_t count;  // of a summary
  } steps[] = {
      {0, "10.0.0.2", "refused", LogThrottle::kWrite, 0},
      {0, "10.0.0.2", "refused", LogThrottle::kHold, 0},
      {999, "10.0.0.2", "refused", LogThrottle::kHold, 0},
      {0, "10.0.0.3", "refused", LogThrottle::kWrite, 0},  // another address
      {0, "10.0.0.2", "bad upload", LogThrottle::kWrite, 0},  // another kind
      {1, "10.0.0.2", "refused", LogThrottle::kSummarise, 3},  // interval over: 2 held + this
      {500, "10.0.0.2", "refused", LogThrottle::kHold, 0},
      {500, "10.0.0.2", "refused", LogThrottle::kSummarise, 2},
      {1000, "10.0.0.2", "refused", LogThrottle::kWrite, 0},  // quiet since: as ever
      {0, "10.0.0.3", "refused", LogThrottle::kWrite, 0},
      {0, "10.0.0.3", "refused", LogThrottle::kHold, 0},
  };
  int i = 0;
  for (const auto& step : steps) {
    now_ += step.advance;
    const LogThrottle::Verdict verdict = throttle_.Note(step.from, step.kind);
    EXPECT_EQ(step.action, verdict.action) << "step " << i;
    if (step.action == LogThrottle::kSummarise) {
      EXPECT_EQ(step.count, verdict.count) << "step " << i;
      EXPECT_EQ(step.from, verdict.from) << "step " << i;
    }
    ++i;
  }
}

// Random addresses (a few busy ones among many fresh ones, as spoofed
// datagrams bring), kinds and pauses. After every line: the table holds no
// more places than its bound; no window of one interval holds more lines
// than one per place plus one per kind; and every line due was written,
// summarised or is still counted as held, exactly once. QV_THROTTLE_SEED
// replays a run, QV_THROTTLE_STEPS makes it longer.
TEST(LogThrottleSearch, RandomFloodsKeepTheLogAndTheTableBounded) {
  const char* more = std::getenv("QV_THROTTLE_STEPS");
  const int steps = more ? std::atoi(more) : 20000;
  qvtest::SearchSeeds seeds("log-throttle-floods", "QV_THROTTLE_SEED", 1217001, 1,
                            "runs of " + std::to_string(steps) + " steps");
  for (const uint64_t run_seed : seeds) {
    const unsigned seed = static_cast<unsigned>(run_seed);
    std::mt19937 random(seed);
    const size_t kPlaces = 8;
    const uint64_t kInterval = 1000;
    const char* kinds[] = {"refused", "bad upload", "failed"};
    LogThrottle throttle(kPlaces, kInterval);
    uint64_t now = 1;
    throttle.SetClockForTesting([&now] { return now; });

    uint64_t due = 0;
    uint64_t accounted = 0;  // written or summarised
    std::deque<uint64_t> lines;  // when each line of the last interval went out
    for (int step = 0; step < steps; ++step) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", step " + std::to_string(step));
      switch (random() % 4) {
        case 0: now += random() % 3; break;
        case 1: now += random() % (kInterval / 4); break;
        case 2: now += random() % 3 == 0 ? kInterval + random() % kInterval : 0; break;
        default: break;
      }
      const std::string from = random() % 2 ? "10.0.0." + std::to_string(random() % 3)
                                            : "10.1." + std::to_string(random() % 5000);
      const LogThrottle::Verdict verdict = throttle.Note(from, kinds[random() % 3]);
      ++due;
      if (verdict.action == LogThrottle::kWrite) accounted += 1;
      if (verdict.action == LogThrottle::kSummarise) {
        ASSERT_GE(verdict.count, 2u);
        accounted += verdict.count;
      }
      if (verdict.action != LogThrottle::kHold) lines.push_back(now);
      while (!lines.empty() && now - lines.front() >= kInterval) lines.pop_front();
      ASSERT_LE(throttle.PlacesForTesting(), kPlaces);
      ASSERT_LE(lines.size(), kPlaces + 3) << "lines within one interval";
      ASSERT_EQ(due, accounted + throttle.HeldForTesting()) << "lines lost or counted twice";
    }
  }
}

}  // namespace
}  // namespace ZnLib
