// A value query through the registry hook with 100 value rules, against the
// same query of the same key and value with nothing hooked (the anchor), the
// same count, in one run.
#include <windows.h>

#include <string>

#include <benchmark/benchmark.h>

#include "common/hooks/zn_reg_hook_handler.h"

namespace {

using namespace ZnLib;

const std::wstring kPath = L"Software\\QuaveraBench\\RegHook-" + std::to_wstring(GetCurrentProcessId());

HKEY OpenBenchKey() {
  HKEY key = nullptr;
  RegCreateKeyExW(HKEY_CURRENT_USER, kPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  return key;
}

void Query(benchmark::State& state, HKEY key) {
  wchar_t buffer[64];
  for (auto _ : state) {
    DWORD size = sizeof(buffer);
    benchmark::DoNotOptimize(
        RegQueryValueExW(key, L"Value99", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size));
  }
}

// The same work in both: the value Value99 of the same key is stored, the
// key is opened, the value is checked outside the clock (the rule's value
// when hooked, the stored one when not) and queried the same number of
// times; the hooked key is closed while hooked, so the hook sees the close.
const int kQueries = 20000;

void QueryValue(benchmark::State& state, bool hooked) {
  auto& handler = ZNRegHookHandler::Instance();
  // The framework calls this more than once: the rules go in once. Only keys
  // opened while hooked are under them.
  static const bool added = [&handler] {
    for (int i = 0; i < 100; ++i) handler.AddModifyInfo({kPath, L"Value" + std::to_wstring(i), L"replaced", false});
    return true;
  }();
  (void)added;
  HKEY setup = OpenBenchKey();
  const wchar_t stored[] = L"stored";
  RegSetValueExW(setup, L"Value99", 0, REG_SZ, reinterpret_cast<const BYTE*>(stored), sizeof(stored));
  RegCloseKey(setup);
  if (hooked && !handler.Hook()) {
    state.SkipWithError("the registry hook could not be attached");
    RegDeleteTreeW(HKEY_CURRENT_USER, kPath.c_str());
    return;
  }
  HKEY key = OpenBenchKey();
  wchar_t seen[64] = {0};
  DWORD size = sizeof(seen) - sizeof(wchar_t);
  RegQueryValueExW(key, L"Value99", nullptr, nullptr, reinterpret_cast<BYTE*>(seen), &size);
  if (std::wstring(seen) != (hooked ? L"replaced" : L"stored")) state.SkipWithError("the query gave the wrong value");
  Query(state, key);
  RegCloseKey(key);
  if (hooked && !handler.UnHook()) state.SkipWithError("the registry hook could not be detached");
  // The key is this run's own (its name holds the process id): nothing
  // else is under it.
  RegDeleteTreeW(HKEY_CURRENT_USER, kPath.c_str());
}

void BM_QueryValueUnhooked(benchmark::State& state) { QueryValue(state, false); }
BENCHMARK(BM_QueryValueUnhooked)->Iterations(kQueries);

void BM_QueryValueHooked100Rules(benchmark::State& state) { QueryValue(state, true); }
BENCHMARK(BM_QueryValueHooked100Rules)->Iterations(kQueries);

}  // namespace
