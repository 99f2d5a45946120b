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
// of the process to a bound that grows with the input's size. The memory
// bound sees only pages the reader touched, and only past the highest peak
// the process had reached before: memory reserved or committed but never
// touched, or used again below an earlier peak, passes unseen, so a reader
// that sizes an allocation from the input and leaves it unfilled is not
// caught by this bound.
//
// What to replay survives a crash or a hang: before each input its seed and
// index are written to <test program's folder>\search_inputs\<reader>.running
// (the search prints that path when it starts, and removes the file when it
// ends); an access violation, stack overflow or other fault inside the
// reader prints the seed at once. A failing or faulting input is kept as
// search_inputs\<reader>-seed-<seed>.bin, and its path printed.

#include <windows.h>

#include <psapi.h>

#include <algorithm>
#include <cctype>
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
    Journal journal(*this);
    for (unsigned i = 0; i < inputs_; ++i) {
      const uint64_t seed = first_seed_ + i;
      std::mt19937_64 random(seed * 0x9E3779B97F4A7C15ull + 1);
      const std::string input = Mutate(seeds[random() % seeds.size()], seeds, random);
      journal.Begin(seed, i, input);
      PROCESS_MEMORY_COUNTERS before = {}, after = {};
      GetProcessMemoryInfo(GetCurrentProcess(), &before, sizeof(before));
      const ULONGLONG start = GetTickCount64();
      std::string why;
      const bool held = check(input, why);
      const ULONGLONG took = GetTickCount64() - start;
      journal.End();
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
                      << "\n  kept as " << Narrow(KeepInput(seed, input))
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
  // The running input's seed in a file, and a handler that names it when
  // the reader faults; undone when the search ends.
  class Journal {
   public:
    explicit Journal(InputSearch& search) : search_(search) {
      const std::wstring path = search.Folder() + search.FileName() + L".running";
      file_ = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                          nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      path_ = path;
      std::fprintf(stdout, "%s: the input running is named in %s\n", search.reader_.c_str(),
                   Narrow(path).c_str());
      std::fflush(stdout);
      Running() = this;
      handler_ = AddVectoredExceptionHandler(1, &Journal::OnFault);
    }
    ~Journal() {
      if (handler_ != nullptr) RemoveVectoredExceptionHandler(handler_);
      Running() = nullptr;
      if (file_ != INVALID_HANDLE_VALUE) {
        CloseHandle(file_);
        DeleteFileW(path_.c_str());
      }
    }
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    void Begin(uint64_t seed, unsigned index, const std::string& input) {
      seed_ = seed;
      input_ = &input;
      if (file_ == INVALID_HANDLE_VALUE) return;
      char line[160];
      const int length = std::snprintf(
          line, sizeof(line), "seed %llu (input %u): QV_SEARCH_SEED=%llu QV_SEARCH_INPUTS=1\r\n",
          static_cast<unsigned long long>(seed), index, static_cast<unsigned long long>(seed));
      DWORD wrote = 0;
      SetFilePointer(file_, 0, nullptr, FILE_BEGIN);
      WriteFile(file_, line, static_cast<DWORD>(length), &wrote, nullptr);
      SetEndOfFile(file_);
    }
    void End() { input_ = nullptr; }

   private:
    static Journal*& Running() {
      static Journal* running = nullptr;
      return running;
    }
    static LONG CALLBACK OnFault(EXCEPTION_POINTERS* pointers) {
      Journal* journal = Running();
      const DWORD code = pointers->ExceptionRecord->ExceptionCode;
      const bool fault = code == EXCEPTION_ACCESS_VIOLATION || code == EXCEPTION_STACK_OVERFLOW ||
                         code == EXCEPTION_ILLEGAL_INSTRUCTION ||
                         code == EXCEPTION_INT_DIVIDE_BY_ZERO || code == EXCEPTION_ARRAY_BOUNDS_EXCEEDED ||
                         code == EXCEPTION_IN_PAGE_ERROR || code == 0xC0000409;
      if (journal == nullptr || journal->input_ == nullptr || !fault || journal->reported_) {
        return EXCEPTION_CONTINUE_SEARCH;
      }
      // Once: a fault the reader itself handles would otherwise repeat.
      journal->reported_ = true;
      const std::wstring kept = journal->search_.KeepInput(journal->seed_, *journal->input_);
      std::fprintf(stderr,
                   "%s: fault 0x%08lX (first chance: the reader may handle it) in the input "
                   "of seed %llu (QV_SEARCH_SEED=%llu QV_SEARCH_INPUTS=1 runs it again), "
                   "kept as %s\n",
                   journal->search_.reader_.c_str(), static_cast<unsigned long>(code),
                   static_cast<unsigned long long>(journal->seed_),
                   static_cast<unsigned long long>(journal->seed_), Narrow(kept).c_str());
      std::fflush(stderr);
      return EXCEPTION_CONTINUE_SEARCH;
    }

    InputSearch& search_;
    HANDLE file_ = INVALID_HANDLE_VALUE;
    std::wstring path_;
    PVOID handler_ = nullptr;
    uint64_t seed_ = 0;
    const std::string* input_ = nullptr;
    bool reported_ = false;
  };

  // <test program's folder>\search_inputs\, made when missing.
  static std::wstring Folder() {
    wchar_t module[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(nullptr, module, MAX_PATH);
    std::wstring folder(module, length);
    const size_t slash = folder.find_last_of(L"\\/");
    folder = slash == std::wstring::npos ? std::wstring(L".\\") : folder.substr(0, slash + 1);
    folder += L"search_inputs\\";
    CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
  }
  // The reader's name with only letters, digits and dashes.
  std::wstring FileName() const {
    std::wstring name;
    for (char c : reader_) {
      name += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<wchar_t>(c) : L'-';
    }
    return name;
  }
  // Writes the input beside the other kept inputs; its path.
  std::wstring KeepInput(uint64_t seed, const std::string& input) const {
    const std::wstring path =
        Folder() + FileName() + L"-seed-" + std::to_wstring(seed) + L".bin";
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return L"(not kept: " + path + L" cannot be written)";
    DWORD wrote = 0;
    const bool whole = WriteFile(file, input.data(), static_cast<DWORD>(input.size()), &wrote,
                                 nullptr) &&
                       wrote == input.size();
    CloseHandle(file);
    return whole ? path : L"(not kept: writing " + path + L" failed)";
  }
  static std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
  }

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
