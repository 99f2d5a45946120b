/*
 * Measures the page cipher's throughput for encrypting and decrypting whole pages in place, and
 * the time to derive a key from text. Key derivation stays outside the timed loop of the page
 * benchmarks.
 */
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/foundation/internal/zn_page_cipher.h"

namespace {

using namespace ZnLib::internal;

void BM_PageCipherEncryptPage(benchmark::State& state) {
  std::vector<uint8_t> page(static_cast<size_t>(state.range(0)), 0x5A);
  uint8_t key[16];
  PageCipherDeriveKey("benchmark", 9, key);
  // Starts past page 1, which has a layout of its own, and moves on so that each round works under
  // a new page number.
  uint32_t number = 2;
  for (auto _ : state) {
    PageCipherEncryptPage(number++, key, page.data(), page.size());
    benchmark::DoNotOptimize(page.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PageCipherEncryptPage)->Arg(1024)->Arg(4096);

void BM_PageCipherDecryptPage(benchmark::State& state) {
  std::vector<uint8_t> page(static_cast<size_t>(state.range(0)), 0x5A);
  uint8_t key[16];
  PageCipherDeriveKey("benchmark", 9, key);
  uint32_t number = 2;
  // The buffer was not encrypted first: the bytes that come out are not checked here, just the
  // time taken.
  for (auto _ : state) {
    PageCipherDecryptPage(number++, key, page.data(), page.size());
    benchmark::DoNotOptimize(page.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PageCipherDecryptPage)->Arg(1024)->Arg(4096);

void BM_PageCipherDeriveKey(benchmark::State& state) {
  uint8_t key[16];
  for (auto _ : state) {
    PageCipherDeriveKey("quite a long key text", 21, key);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_PageCipherDeriveKey);

}  // namespace
