// A value query through the registry hook with 100 value rules, against the
// same query with nothing hooked (the anchor), in one run.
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

void BM_QueryValueUnhooked(benchmark::State& state) {
  HKEY key = OpenBenchKey();
  const wchar_t stored[] = L"stored";
  RegSetValueExW(key, L"Value99", 0, REG_SZ, reinterpret_cast<const BYTE*>(stored), sizeof(stored));
  Query(state, key);
  RegCloseKey(key);
}
BENCHMARK(BM_QueryValueUnhooked);

void BM_QueryValueHooked100Rules(benchmark::State& state) {
  auto& handler = ZNRegHookHandler::Instance();
  // The framework calls this more than once: the rules go in once, and the
  // queried value is there in every trial, so a rule is looked up each time.
  static const bool added = [&handler] {
    for (int i = 0; i < 100; ++i) handler.AddModifyInfo({kPath, L"Value" + std::to_wstring(i), L"replaced", false});
    return true;
  }();
  (void)added;
  HKEY setup = OpenBenchKey();
  const wchar_t stored[] = L"stored";
  RegSetValueExW(setup, L"Value99", 0, REG_SZ, reinterpret_cast<const BYTE*>(stored), sizeof(stored));
  RegCloseKey(setup);
  // Only keys opened while hooked are under the rules.
  handler.Hook();
  HKEY key = OpenBenchKey();
  wchar_t seen[64] = {0};
  DWORD size = sizeof(seen) - sizeof(wchar_t);
  RegQueryValueExW(key, L"Value99", nullptr, nullptr, reinterpret_cast<BYTE*>(seen), &size);
  if (std::wstring(seen) != L"replaced") state.SkipWithError("the value's rule was not applied");
  Query(state, key);
  handler.UnHook();
  RegCloseKey(key);
  RegDeleteTreeW(HKEY_CURRENT_USER, kPath.c_str());
}
BENCHMARK(BM_QueryValueHooked100Rules);

}  // namespace
