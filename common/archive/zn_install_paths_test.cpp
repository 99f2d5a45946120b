// One spelling for a place however it is written: seeded trees of folders
// with long names, some of them there and some not yet, written with each
// folder that is there by its short name or its long one. The spelling is
// held against the long path the test built, whichever of its folders and
// file are there.

#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/archive/zn_archive_test_util.h"
#include "common/archive/zn_install_paths.h"
#include "testing/scoped_temp_dir.h"
#include "testing/search_seed.h"

namespace {

using ZnLib::ZNInstallPaths;

// A long name the system gives a short one to: blanks (none at the end,
// which the system drops) and more than eight letters.
std::wstring LongName(std::mt19937& random) {
  std::wstring name;
  const size_t length = 10 + random() % 8;
  for (size_t i = 0; i < length; ++i) {
    name += i % 5 == 4 && i + 1 < length ? L' ' : static_cast<wchar_t>(L'a' + random() % 26);
  }
  return name;
}

std::wstring LongSpelling(const std::wstring& path) {
  wchar_t buffer[MAX_PATH] = {};
  const DWORD length = GetLongPathNameW(path.c_str(), buffer, MAX_PATH);
  return length == 0 || length >= MAX_PATH ? path : std::wstring(buffer, length);
}

TEST(ZNInstallPathsTest, APlaceIsSpelledAsItsLongPathWhicheverOfItsFoldersAreThere) {
  const char* more = std::getenv("QV_PATH_SPELLING_SEEDS");
  const unsigned count = more != nullptr && *more != '\0' ? static_cast<unsigned>(std::strtoul(more, nullptr, 10)) : 100;
  qvtest::SearchSeeds seeds("install-path-spellings", "QV_PATH_SPELLING_SEED", 1218, count);
  for (const uint64_t seed : seeds) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " (QV_PATH_SPELLING_SEED=" + std::to_string(seed) +
                 " QV_PATH_SPELLING_SEEDS=1 runs it again)");
    std::mt19937 random(static_cast<unsigned>(seed));
    qvtest::ScopedTempDir dir;
    const std::wstring base = LongSpelling(dir.Path());
    // Folders, then a file; the first `there` of them made.
    std::vector<std::wstring> names;
    const size_t depth = 1 + random() % 4;
    for (size_t i = 0; i <= depth; ++i) names.push_back(LongName(random) + (i == depth ? L".txt" : L""));
    const size_t there = random() % (names.size() + 1);
    std::wstring made = base;
    for (size_t i = 0; i < there; ++i) {
      made += L"\\" + names[i];
      if (i + 1 < names.size()) {
        ASSERT_TRUE(CreateDirectoryW(made.c_str(), nullptr));
      } else {
        qvtest::WriteFileBytes(made, "x");
      }
    }
    // Written with each element that is there short or long, at random;
    // one not there yet has only its long name.
    std::wstring written = base, expected = base;
    for (size_t i = 0; i < names.size(); ++i) {
      const std::wstring element =
          i < there && random() % 2 == 0 ? archive_test::ShortName(expected + L"\\" + names[i]) : names[i];
      written += L"\\" + element;
      expected += L"\\" + names[i];
    }
    const std::wstring spelled = ZNInstallPaths::Canonical(written);
    EXPECT_EQ(0, _wcsicmp(expected.c_str(), spelled.c_str()))
        << archive_test::Narrow(written) << "\n  spelled " << archive_test::Narrow(spelled) << "\n  expected "
        << archive_test::Narrow(expected) << "\n  " << there << " of " << names.size() << " elements there";
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
