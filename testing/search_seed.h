#ifndef TESTING_SEARCH_SEED_H_
#define TESTING_SEARCH_SEED_H_

// Which seeds a seeded search runs.
//
// The test command gives one verdict per commit: every search runs from a
// fixed base seed written beside it, and first every seed that ever found
// something, kept in the search's corpus file
// (testing/search_corpus/<name>.seeds, read from the source tree). Exploring
// is its own command (tools/search.sh): with QV_SEARCH_EXPLORE=1 each run
// takes a new base seed, printed with the setting that replays it, and the
// corpus is left out. A seed that finds a fault joins the corpus in the
// commit that mends the fault (in the product or in the search's model).
//
//   qvtest::SearchSeeds seeds("throttle", "QV_THROTTLE_SEED", 20261217, runs);
//   for (const uint64_t seed : seeds) { ... }
//
// The corpus file holds the case that runs the search, and the seeds:
//
//   # what the search is
//   case LogThrottleSearch.RandomFloodsKeepTheLogAndTheTableBounded
//   # seed  what it found
//   664221175  model: ...
//
// A seed is run as a run of the search's own count is (a run of as many
// steps, or one input). The environment's <variable>=<seed> replays a run
// from that base, without the corpus. Bases are kept to 31 bits so that a
// base plus a run's count fits the searches that keep their seed in an
// unsigned.

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/scoped_temp_dir.h"
#include "testing/test_env.h"

namespace qvtest {

// Whether this run explores new seeds (tools/search.sh) rather than giving
// the commit's verdict.
inline bool ExploringSearches() {
  const char* text = std::getenv("QV_SEARCH_EXPLORE");
  return text != nullptr && std::strcmp(text, "1") == 0;
}

// A base seed no earlier run chose: the clock and the process id as well as
// the device, so two runs started at once still differ, and so do runs where
// the device repeats itself.
inline uint64_t NewSearchBase() {
  LARGE_INTEGER counter = {};
  QueryPerformanceCounter(&counter);
  uint64_t mixed = std::random_device()();
  mixed ^= static_cast<uint64_t>(counter.QuadPart) * 0x9E3779B97F4A7C15ull;
  mixed ^= static_cast<uint64_t>(GetCurrentProcessId()) << 32;
  mixed ^= mixed >> 29;
  mixed *= 0xBF58476D1CE4E5B9ull;
  mixed ^= mixed >> 32;
  return 1 + mixed % 0x7FFFFFFF;  // 1 .. 2^31 - 1
}

// The seed a variable of the environment names, or 0 where it names none.
inline uint64_t SeedFromEnvironment(const char* variable) {
  const char* text = std::getenv(variable);
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  const unsigned long long given = std::strtoull(text, &end, 10);
  return end != nullptr && *end == '\0' ? given : 0;
}

// The running case's name without a parameterised suite's prefix or a
// case's index ("Prefix/Suite.Case/3" is "Suite.Case"), as the corpus
// names it.
inline std::string RunningCaseName() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) return std::string();
  std::string suite = info->test_suite_name();
  std::string name = info->name();
  const size_t slash = suite.find('/');
  if (slash != std::string::npos) suite = suite.substr(slash + 1);
  const size_t index = name.find('/');
  if (index != std::string::npos) name = name.substr(0, index);
  return suite + "." + name;
}

class SearchSeeds {
 public:
  // What a report calls the search.
  std::string Shown() const { return name_.empty() ? std::string("harness search") : name_; }

  // `name` names the corpus file (empty: none, for the harness's own
  // checks, which search no product code); `variable` the setting that
  // replays a run; `fixed_base` is where the test command's run starts; `count` seeds
  // from the base make a run. `unit` says what a seed is, for the report
  // ("inputs", "runs of 150 steps").
  SearchSeeds(std::string name, const char* variable, uint64_t fixed_base, uint64_t count,
              std::string unit = "seeds")
      : name_(std::move(name)), variable_(variable), count_(count), unit_(std::move(unit)) {
    if (!name_.empty()) ReadCorpus();
    const uint64_t given = SeedFromEnvironment(variable);
    const char* how;
    if (given != 0) {
      base_ = given;
      corpus_.clear();
      how = "given";
    } else if (ExploringSearches()) {
      base_ = NewSearchBase();
      corpus_.clear();
      how = "new";
    } else {
      base_ = fixed_base;
      how = "fixed";
    }
    std::printf("%s: base seed %llu (%s; %s=%llu replays this run from its base, without the "
                "corpus), %llu %s from it, %zu from %s\n",
                Shown().c_str(), static_cast<unsigned long long>(base_), how, variable_.c_str(),
                static_cast<unsigned long long>(base_), static_cast<unsigned long long>(count_),
                unit_.c_str(), corpus_.size(), CorpusFile().c_str());
    std::fflush(stdout);
  }
  ~SearchSeeds() {
    if (name_.empty()) return;
    // Whatever the search's own messages say: the seed it took last, which
    // a failing search stops at.
    if (tried_ != 0 && ::testing::Test::HasFailure()) {
      std::printf("%s: the case failed at or after seed %llu (%s=%llu with a count of 1 runs "
                  "that seed alone)\n",
                  name_.c_str(), static_cast<unsigned long long>(At(tried_ - 1)),
                  variable_.c_str(), static_cast<unsigned long long>(At(tried_ - 1)));
    }
    // One line tools/search.sh reads, whatever the search printed itself.
    std::printf("[search] %s base=%llu tried=%llu unit=%s\n", name_.c_str(),
                static_cast<unsigned long long>(base_), static_cast<unsigned long long>(tried_),
                unit_.c_str());
    std::fflush(stdout);
  }
  SearchSeeds(const SearchSeeds&) = delete;
  SearchSeeds& operator=(const SearchSeeds&) = delete;

  uint64_t Base() const { return base_; }
  uint64_t Count() const { return count_; }
  const std::vector<uint64_t>& Corpus() const { return corpus_; }
  const std::string& Variable() const { return variable_; }
  // How many seeds the search took so far.
  uint64_t Tried() const { return tried_; }
  // The seeds in order: the corpus, then base .. base + count - 1.
  uint64_t Size() const { return corpus_.size() + count_; }
  uint64_t At(uint64_t index) const {
    return index < corpus_.size() ? corpus_[static_cast<size_t>(index)]
                                  : base_ + (index - corpus_.size());
  }

  class Iterator {
   public:
    Iterator(SearchSeeds* seeds, uint64_t index) : seeds_(seeds), index_(index) {}
    uint64_t operator*() const {
      if (seeds_->tried_ < index_ + 1) seeds_->tried_ = index_ + 1;
      return seeds_->At(index_);
    }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    bool operator!=(const Iterator& other) const { return index_ != other.index_; }

   private:
    SearchSeeds* seeds_;
    uint64_t index_;
  };
  Iterator begin() { return Iterator(this, 0); }
  Iterator end() { return Iterator(this, Size()); }

  // The corpus file, relative to the source tree.
  std::string CorpusFile() const {
    return name_.empty() ? std::string("no corpus") : "testing/search_corpus/" + name_ + ".seeds";
  }

 private:
  // The file's `case` line must name the running case (tools/search.sh
  // finds the searches by it), and every other line that is not a comment
  // starts with a seed.
  void ReadCorpus() {
    const std::wstring path = SourceDir() + L"\\testing\\search_corpus\\" +
                              std::wstring(name_.begin(), name_.end()) + L".seeds";
    const std::string text = ReadFileBytes(path);
    if (text.empty()) {
      ADD_FAILURE() << "the search " << name_ << " has no corpus file " << CorpusFile()
                    << "; make one with the line \"case " << RunningCaseName() << "\"";
      return;
    }
    bool named = false;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      start = end + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty() || line[0] == '#') continue;
      if (line.compare(0, 5, "case ") == 0) {
        named = true;
        const std::string running = RunningCaseName();
        if (line.substr(5) != running) {
          ADD_FAILURE() << CorpusFile() << " names the case " << line.substr(5) << ", but "
                        << running << " runs the search";
        }
        continue;
      }
      char* after = nullptr;
      const unsigned long long seed = std::strtoull(line.c_str(), &after, 10);
      if (after == line.c_str() || (*after != '\0' && *after != ' ' && *after != '\t')) {
        ADD_FAILURE() << CorpusFile() << ": a line that is not a seed: " << line;
        continue;
      }
      // Searches keep their seeds in 32 bits, and 0 is "none" to a setting
      // that replays one.
      if (seed == 0 || seed > 0xFFFFFFFFull) {
        ADD_FAILURE() << CorpusFile() << ": a seed must lie in 1 .. 2^32 - 1: " << line;
        continue;
      }
      corpus_.push_back(seed);
    }
    if (!named) ADD_FAILURE() << CorpusFile() << " names no case";
  }

  std::string name_;
  std::string variable_;
  uint64_t base_ = 0;
  uint64_t count_ = 0;
  std::string unit_;
  std::vector<uint64_t> corpus_;
  uint64_t tried_ = 0;
};

}  // namespace qvtest

#endif  // TESTING_SEARCH_SEED_H_
