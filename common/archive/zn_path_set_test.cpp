// The set a patch finds the files it kept in: seeded runs of inserts, held
// against a walk of every path kept before, the way the patch once looked.

#include <wchar.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/archive/zn_path_set.h"
#include "testing/search_seed.h"

namespace {

// Letters in both cases (ASCII and beyond), the characters between 'Z' and
// 'a' that folding reorders, and short names, so that paths meet often.
const wchar_t kAlphabet[] = {L'a', L'A', L'b', L'B', L'_', L'[', L'\\', L'.', L'1',
                             0x00C4, 0x00E4, 0x0416, 0x0436, 0x03A9, 0x03C9};

TEST(ZNPathSetTest, FindsWhatAWalkOfEveryPathFinds) {
  const char* more = std::getenv("QV_PATH_SET_SEEDS");
  const unsigned count = more != nullptr && *more != '\0' ? static_cast<unsigned>(std::strtoul(more, nullptr, 10)) : 200;
  qvtest::SearchSeeds seeds("path-set-walks", "QV_PATH_SET_SEED", 1, count);
  for (const uint64_t seed : seeds) {
    std::mt19937 random(static_cast<unsigned>(seed));
    ZnLib::ZNPathSet set;
    std::vector<std::wstring> walked;
    bool same = true;
    for (int op = 0; op < 300 && same; ++op) {
      std::wstring path(1 + random() % 5, L' ');
      for (wchar_t& c : path) c = kAlphabet[random() % (sizeof(kAlphabet) / sizeof(kAlphabet[0]))];
      bool found = false;
      for (const std::wstring& kept : walked) found = found || _wcsicmp(kept.c_str(), path.c_str()) == 0;
      if (!found) walked.push_back(path);
      const bool inserted = set.Insert(path);
      EXPECT_EQ(!found, inserted) << "seed " << seed << " (QV_PATH_SET_SEED=" << seed
                                   << " QV_PATH_SET_SEEDS=1 runs it again), insert " << op;
      same = inserted == !found;
      if (random() % 100 == 0) {
        set.Clear();
        walked.clear();
      }
    }
    if (!same) break;
  }
}

}  // namespace
