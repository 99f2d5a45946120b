#ifndef TESTING_SEARCH_SEED_H_
#define TESTING_SEARCH_SEED_H_

// Where a seeded search starts. A search that starts from the same seed on
// every run tries the same inputs every time, and CI then explores nothing
// after its first run: each run takes a new base seed unless the
// environment names one, and prints it with the setting that replays it.
//
//   const uint64_t base = qvtest::SearchBaseSeed("QV_THROTTLE_SEED", "throttle");
//
// Kept to 31 bits so that a base plus a run's count stays readable and fits
// the searches that keep their seed in an unsigned.

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace qvtest {

inline uint64_t SearchBaseSeed(const char* variable, const char* search) {
  const char* text = std::getenv(variable);
  if (text != nullptr && *text != '\0') {
    char* end = nullptr;
    const unsigned long long given = std::strtoull(text, &end, 10);
    if (end != nullptr && *end == '\0') {
      std::printf("%s: base seed %llu, from %s\n", search, given, variable);
      std::fflush(stdout);
      return given;
    }
  }
  // The clock and the process id as well as the device: two runs started at
  // once still differ, and so do runs where the device repeats itself.
  LARGE_INTEGER counter = {};
  QueryPerformanceCounter(&counter);
  uint64_t mixed = std::random_device()();
  mixed ^= static_cast<uint64_t>(counter.QuadPart) * 0x9E3779B97F4A7C15ull;
  mixed ^= static_cast<uint64_t>(GetCurrentProcessId()) << 32;
  mixed ^= mixed >> 29;
  mixed *= 0xBF58476D1CE4E5B9ull;
  mixed ^= mixed >> 32;
  const uint64_t base = 1 + (mixed & 0x7FFFFFFE);
  std::printf("%s: base seed %llu (%s=%llu replays this run)\n", search,
              static_cast<unsigned long long>(base), variable,
              static_cast<unsigned long long>(base));
  std::fflush(stdout);
  return base;
}

}  // namespace qvtest

#endif  // TESTING_SEARCH_SEED_H_
