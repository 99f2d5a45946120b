// The seeded search over installations (common/archive/zn_install_search.h).
// The test command runs the corpus and a fixed base (testing/search_seed.h);
// QV_INSTALL_SEARCH_SEED sets the base, QV_INSTALL_SEARCH_SEEDS the count.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "common/archive/zn_install_search.h"
#include "testing/scoped_reg_key.h"
#include "testing/scoped_temp_dir.h"
#include "testing/search_seed.h"
#include "testing/starts_threads.h"

namespace {

using archive_test::Desktop;
using install_search::InstallSearch;

unsigned EnvNumber(const char* name, unsigned fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? static_cast<unsigned>(std::strtoul(text, nullptr, 10))
                                          : fallback;
}

QV_STARTS_THREADS("ZNSfxInstallSearchTest.RandomInstallationsKeepWhatIsNotTheirs",
                  "a planted cancel comes from a thread of its own");

TEST(ZNSfxInstallSearchTest, RandomInstallationsKeepWhatIsNotTheirs) {
  qvtest::ScopedTempDir packages, scratch;
  qvtest::ScopedRegKey reg(L"SfxSearch");
  // Of one length whatever the process id: the records name it, and a
  // seed replayed alone writes as many bytes as it did within a run.
  wchar_t own[16] = {};
  swprintf(own, 16, L"%08lX", static_cast<unsigned long>(GetCurrentProcessId()));
  const std::wstring desktop = Desktop() + L"\\qvsearch-" + own;
  InstallSearch search(packages, scratch, reg, desktop);
  qvtest::SearchSeeds seeds("random-installations", "QV_INSTALL_SEARCH_SEED", 1217017,
                            EnvNumber("QV_INSTALL_SEARCH_SEEDS", 30));
  int failed = 0;
  for (const uint64_t seed : seeds) {
    if (failed >= 3) break;
    if (!search.Run(static_cast<unsigned>(seed))) ++failed;
  }
  for (const auto& count : search.counts_)
    std::printf("install search: %u %s\n", count.second, count.first.c_str());
}

}  // namespace
