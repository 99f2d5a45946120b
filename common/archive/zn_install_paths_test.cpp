// One spelling for a place however it is written: seeded trees of folders
// with long names, some of them there and some not yet, written with each
// folder that is there by its short name or its long one. The spelling is
// held against the long path the test built, whichever of its folders and
// file are there.

#include <windows.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/archive/zn_archive_test_util.h"
#include "common/archive/zn_install_paths.h"
#include "common/system/zn_api_hook.h"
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

// A place thousands of folders deep (a journal others can write may name
// one) below a folder written short, none of them there yet: the system is
// asked as often as the depth's logarithm, where a climb one folder at a
// time asked once per folder.
std::atomic<unsigned> g_longPathAsks{0};
ZnLib::ZNAPIHook* g_longPathHook = nullptr;
DWORD WINAPI CountedGetLongPathName(LPCWSTR path, LPWSTR buffer, DWORD size) {
  ++g_longPathAsks;
  using Real = DWORD(WINAPI*)(LPCWSTR, LPWSTR, DWORD);
  return reinterpret_cast<Real>(reinterpret_cast<void*>(g_longPathHook->GetOrgProc()))(path, buffer, size);
}

TEST(ZNInstallPathsTest, APlaceDeepBelowAShortFolderCostsAsManyAsksAsTheDepthsLogarithm) {
  qvtest::ScopedTempDir dir;
  const std::wstring base = LongSpelling(dir.Path());
  const std::wstring folder = base + L"\\a long folder name";
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  const std::wstring shortFolder = base + L"\\" + archive_test::ShortName(folder);
  ASSERT_NE(folder, shortFolder) << "no short name here";
  ZnLib::ZNAPIHook hook(L"kernel32.dll", L"GetLongPathNameW",
                        reinterpret_cast<PROC>(reinterpret_cast<void*>(&CountedGetLongPathName)), true, false);
  g_longPathHook = &hook;
  hook.Hook();
  for (const size_t depth : {1, 30, 3000}) {
    SCOPED_TRACE(std::to_string(depth) + " folders deep");
    std::wstring below;
    for (size_t i = 0; i < depth; ++i) below += L"\\f";
    g_longPathAsks = 0;
    const std::wstring spelled = ZNInstallPaths::Canonical(shortFolder + below + L"\\a.dll");
    const unsigned asks = g_longPathAsks;
    EXPECT_EQ(0, _wcsicmp((folder + below + L"\\a.dll").c_str(), spelled.c_str()));
    // Two asks (the size, then the text) for the whole path and for each
    // halving.
    const unsigned bound = 2 * (2 + static_cast<unsigned>(std::ceil(std::log2(depth + 2.0))));
    EXPECT_LE(asks, bound);
    EXPECT_GT(asks, 0u) << "the system's calls are not seen: the count shows nothing";
  }
  hook.UnHook();
  g_longPathHook = nullptr;
}

}  // namespace
