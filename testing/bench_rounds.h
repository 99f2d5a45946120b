#ifndef TESTING_BENCH_ROUNDS_H_
#define TESTING_BENCH_ROUNDS_H_

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <vector>

namespace qvtest {

// The median of a benchmark's rounds: one slow round (another builder's
// burst on this shared machine) does not move it as it moves a mean.
inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Runs each of a round's contenders once, the first of them turning by one
// from round to round, so that a burst of load on the shared machine does
// not always fall on the same one.
inline void TakeTurns(size_t round, const std::vector<std::function<void()>>& contenders) {
  for (size_t turn = 0; turn < contenders.size(); ++turn) {
    contenders[(round + turn) % contenders.size()]();
  }
}

// The median of rounds in which a failed round counts as negative: -1 when
// there are none or any failed, as a figure from some of the rounds would
// mislead.
inline double MedianOfAllRounds(const std::vector<double>& values) {
  if (values.empty() || *std::min_element(values.begin(), values.end()) < 0) return -1;
  return Median(values);
}

// One round of TakeTurns whose contenders time themselves. Each returns its seconds (negative when
// it failed), appended to seconds[its index]; seconds is sized to match.
inline void RunRoundInTurn(const std::vector<std::function<double()>>& contenders, size_t round,
                           std::vector<std::vector<double>>& seconds) {
  seconds.resize(contenders.size());
  std::vector<std::function<void()>> timed;
  for (size_t who = 0; who < contenders.size(); ++who) {
    timed.push_back([&, who] { seconds[who].push_back(contenders[who]()); });
  }
  TakeTurns(round, timed);
}

// The host's 1-minute load average (/proc/loadavg through Wine's Z: drive),
// reported beside each figure: a figure taken on a busy machine says so.
// Negative where it cannot be read.
inline double MachineLoad() {
  HANDLE file = CreateFileW(L"Z:\\proc\\loadavg", GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return -1;
  char text[128] = {};
  DWORD got = 0;
  const BOOL read = ReadFile(file, text, sizeof(text) - 1, &got, nullptr);
  CloseHandle(file);
  if (!read || got == 0) return -1;
  return std::strtod(text, nullptr);
}

// Runs every contender once a round for `rounds` rounds, the first to go
// moving on by one each round, so that none always runs on the machine the
// one before it left (warm caches, a build starting). Each contender returns
// the figure of its run (seconds, say); the result holds each one's figures
// in its own order.
inline std::vector<std::vector<double>> AlternatingRounds(
    int rounds, const std::vector<std::function<double()>>& contenders) {
  std::vector<std::vector<double>> figures(contenders.size());
  for (int round = 0; round < rounds; ++round) RunRoundInTurn(contenders, round, figures);
  return figures;
}

}  // namespace qvtest

#endif  // TESTING_BENCH_ROUNDS_H_
