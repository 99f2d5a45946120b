// A silent scoped timer (level 1) beside its anchor in the same run: a bare
// pair of QueryPerformanceCounter calls, what the timer cannot do without.
#include <windows.h>

#include <benchmark/benchmark.h>

#include "common/system/zn_cal_time.h"

namespace {

void BM_BareCounterPair(benchmark::State& state) {
  for (auto _ : state) {
    LARGE_INTEGER start;
    LARGE_INTEGER end;
    QueryPerformanceCounter(&start);
    QueryPerformanceCounter(&end);
    benchmark::DoNotOptimize(end.QuadPart - start.QuadPart);
  }
}
BENCHMARK(BM_BareCounterPair);

void BM_SilentScopedTimer(benchmark::State& state) {
  const std::wstring name = L"scope";
  for (auto _ : state) {
    ZnLib::ZNCalTime timer(name);
    timer.SetLevel(1);
  }
}
BENCHMARK(BM_SilentScopedTimer);

}  // namespace
