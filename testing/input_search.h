#ifndef TESTING_INPUT_SEARCH_H_
#define TESTING_INPUT_SEARCH_H_

// A seeded search over the inputs of a reader of outside bytes: start from
// valid inputs, change them at random (flipped bits and bytes, size and
// count fields set to edge values, cuts, repeated, dropped and swapped
// pieces), run the reader in-process and check an invariant that does not
// depend on knowing the answer. Each input has a seed of its own; a failure
// prints it, and QV_SEARCH_SEED=<seed> QV_SEARCH_INPUTS=1 runs that one input
// again. CI runs the count a test gives (a fifth of it under qemu-user);
// QV_SEARCH_INPUTS runs more.
//
//   qvtest::InputSearch search("bmp-to-jpeg", 400);
//   search.Run(seeds, [&](const std::string& input, std::string& why) {
//     ... run the reader; return false (and say why) when the invariant broke;
//   });
//
// Each input's run is also held to a time bound, and the peak working set
// of the process to a bound that grows with the input's size.

#include <windows.h>

#include <psapi.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/test_env.h"

namespace qvtest {

class InputSearch {
 public:
  // `inputs` runs in CI; the environment's QV_SEARCH_INPUTS overrides it.
  InputSearch(std::string reader, unsigned inputs) : reader_(std::move(reader)) {
    // qemu-user runs the 32-bit tree some ten times slower: a fifth of the
    // inputs keeps the search's share of that run.
    if (RunningUnderQemuUser()) inputs = inputs / 5 + 1;
    inputs_ = static_cast<unsigned>(EnvNumber("QV_SEARCH_INPUTS", inputs));
    first_seed_ = EnvNumber("QV_SEARCH_SEED", 1);
  }

  // The bounds every input is held to: its run's time, and the peak working
  // set's growth, `fixed` bytes and `per_byte` for each byte of the input.
  void SetTimeBound(unsigned milliseconds) { time_bound_ms_ = milliseconds; }
  void SetMemoryBound(uint64_t fixed, uint64_t per_byte) {
    memory_fixed_ = fixed;
    memory_per_byte_ = per_byte;
  }
  // Whether the values written into fields are big-endian (JPEG, PNG) or
  // little-endian (BMP, PE); the other order is tried now and then as well.
  void SetBigEndian(bool big) { big_endian_ = big; }

  // Runs the search; `check` returns false and fills `why` when the
  // invariant broke. Returns how many inputs ran.
  unsigned Run(const std::vector<std::string>& seeds,
               const std::function<bool(const std::string& input, std::string& why)>& check) {
    if (seeds.empty()) {
      ADD_FAILURE() << reader_ << ": no valid input to start from";
      return 0;
    }
    unsigned ran = 0;
    for (unsigned i = 0; i < inputs_; ++i) {
      const uint64_t seed = first_seed_ + i;
      std::mt19937_64 random(seed * 0x9E3779B97F4A7C15ull + 1);
      const std::string input = Mutate(seeds[random() % seeds.size()], seeds, random);
      PROCESS_MEMORY_COUNTERS before = {}, after = {};
      GetProcessMemoryInfo(GetCurrentProcess(), &before, sizeof(before));
      const ULONGLONG start = GetTickCount64();
      std::string why;
      const bool held = check(input, why);
      const ULONGLONG took = GetTickCount64() - start;
      GetProcessMemoryInfo(GetCurrentProcess(), &after, sizeof(after));
      ++ran;
      const uint64_t grew = after.PeakWorkingSetSize > before.PeakWorkingSetSize
                                ? after.PeakWorkingSetSize - before.PeakWorkingSetSize
                                : 0;
      const uint64_t memory_bound = memory_fixed_ + memory_per_byte_ * input.size();
      if (!held || took > time_bound_ms_ || grew > memory_bound) {
        ADD_FAILURE() << reader_ << ": input of seed " << seed << " (" << input.size()
                      << " bytes; QV_SEARCH_SEED=" << seed << " QV_SEARCH_INPUTS=1 runs it again): "
                      << (!held ? why
                          : took > time_bound_ms_
                              ? "took " + std::to_string(took) + " ms"
                              : "the peak working set grew by " + std::to_string(grew) +
                                    " bytes")
                      << "\n  input: " << Printable(input);
        return ran;
      }
    }
    const std::string report = reader_ + ": " + std::to_string(ran) + " inputs searched (seeds " +
                               std::to_string(first_seed_) + ".." +
                               std::to_string(first_seed_ + ran - 1) + ")\n";
    std::fputs(report.c_str(), stdout);
    return ran;
  }

  // One to four changes of `input`; `seeds` lends pieces to splice in.
  std::string Mutate(const std::string& input, const std::vector<std::string>& seeds,
                     std::mt19937_64& random) const {
    std::string out = input;
    const unsigned changes = 1 + static_cast<unsigned>(random() % 4);
    for (unsigned n = 0; n < changes; ++n) {
      const auto at = [&](size_t size) { return size == 0 ? 0 : random() % size; };
      switch (random() % 10) {
        case 0:  // a bit
          if (!out.empty()) out[at(out.size())] ^= static_cast<char>(1u << (random() % 8));
          break;
        case 1:  // a byte
          if (!out.empty()) out[at(out.size())] = static_cast<char>(random());
          break;
        case 2:
        case 3: {  // a field of 2, 4 or 8 bytes set to an edge value
          static const uint64_t kEdges[] = {0,           1,           2,
                                            0x7FFF,      0x8000,      0xFFFF,
                                            0x10000,     0x7FFFFFFF,  0x80000000,
                                            0xFFFFFFFF,  0x100000000, 0x8000000000000000,
                                            0xFFFFFFFFFFFFFFFF};
          const size_t width = size_t{2} << (random() % 3);
          if (out.size() < width) break;
          const size_t offset = at(out.size() - width + 1);
          const uint64_t value = kEdges[random() % (sizeof(kEdges) / sizeof(kEdges[0]))];
          const bool big = (random() % 8 == 0) ? !big_endian_ : big_endian_;
          for (size_t b = 0; b < width; ++b) {
            const size_t shift = 8 * (big ? width - 1 - b : b);
            out[offset + b] = static_cast<char>(shift < 64 ? (value >> shift) & 0xFF : 0);
          }
          break;
        }
        case 4:  // cut
          out.resize(at(out.size() + 1));
          break;
        case 5: {  // a piece repeated in place
          if (out.empty()) break;
          const size_t from = at(out.size());
          const size_t size = 1 + at(std::min<size_t>(out.size() - from, 256));
          out.insert(from, out.substr(from, size));
          break;
        }
        case 6: {  // a piece dropped
          if (out.empty()) break;
          const size_t from = at(out.size());
          out.erase(from, 1 + at(std::min<size_t>(out.size() - from, 64)));
          break;
        }
        case 7: {  // two pieces swapped
          if (out.size() < 4) break;
          const size_t size = 1 + at(std::min<size_t>(out.size() / 2, 64));
          const size_t a = at(out.size() - size + 1);
          const size_t b = at(out.size() - size + 1);
          const std::string first = out.substr(a, size);
          out.replace(a, size, out.substr(b, size));
          out.replace(b, size, first);
          break;
        }
        case 8: {  // a piece of another valid input spliced in
          const std::string& other = seeds[random() % seeds.size()];
          if (other.empty()) break;
          const size_t from = at(other.size());
          const size_t size = 1 + at(std::min<size_t>(other.size() - from, 128));
          out.insert(at(out.size() + 1), other.substr(from, size));
          break;
        }
        case 9: {  // a decimal number in the text set to an edge value
          static const char* const kNumbers[] = {"0", "1", "-1", "65536", "2147483648",
                                                 "4294967295", "4294967296",
                                                 "18446744073709551615",
                                                 "18446744073709551616"};
          const size_t from = out.find_first_of("0123456789", at(out.size()));
          if (from == std::string::npos) break;
          const size_t end = out.find_first_not_of("0123456789", from);
          out.replace(from, (end == std::string::npos ? out.size() : end) - from,
                      kNumbers[random() % (sizeof(kNumbers) / sizeof(kNumbers[0]))]);
          break;
        }
      }
    }
    return out;
  }

  // The input as C escapes, cut at 600 bytes.
  static std::string Printable(const std::string& input) {
    std::string out;
    for (size_t i = 0; i < input.size() && i < 600; ++i) {
      const unsigned char c = static_cast<unsigned char>(input[i]);
      if (c >= 0x20 && c < 0x7F && c != '\\') {
        out += static_cast<char>(c);
      } else {
        char escaped[8];
        std::snprintf(escaped, sizeof(escaped), "\\x%02X", c);
        out += escaped;
      }
    }
    if (input.size() > 600) out += "...";
    return out;
  }

 private:
  static uint64_t EnvNumber(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    return end != nullptr && *end == '\0' ? value : fallback;
  }

  std::string reader_;
  unsigned inputs_ = 0;
  uint64_t first_seed_ = 1;
  unsigned time_bound_ms_ = 5000;
  uint64_t memory_fixed_ = 64ull << 20;
  uint64_t memory_per_byte_ = 64;
  bool big_endian_ = false;
};

}  // namespace qvtest

#endif  // TESTING_INPUT_SEARCH_H_
