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

}  // namespace qvtest

#endif  // TESTING_BENCH_ROUNDS_H_
