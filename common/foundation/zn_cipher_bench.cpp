/*
 * Measures the throughput of two ciphers on a small and a large buffer. Both enciphers work in
 * place, so each pass takes the previous pass's output as its input.
 */
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/foundation/zn_blow_fish.h"
#include "common/foundation/zn_data_encrypt.h"

namespace {

// The enciphered XML files and whole-file encipher run through this.
void BM_GostEncodeData(benchmark::State& state) {
  std::vector<unsigned char> data(static_cast<size_t>(state.range(0)), 0x5A);
  const ZnLib::ZNDataEncrypt cipher;
  for (auto _ : state) {
    cipher.EncodeData(data.data(), data.data(), static_cast<unsigned>(data.size()));
    // Makes the compiler treat the buffer as read, so the writes of each pass cannot be dropped.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// Runs with 64 bytes, where the cost per call weighs most, and with 1 MiB.
BENCHMARK(BM_GostEncodeData)->Arg(64)->Arg(1 << 20);

void BM_BlowFishEncode(benchmark::State& state) {
  std::vector<unsigned char> data(static_cast<size_t>(state.range(0)), 0x5A);
  const std::string key = "benchmark key";
  ZnLib::ZNBlowFish fish;
  // Keyed before the timed loop, so the key schedule is not part of the result.
  fish.Initialize(reinterpret_cast<const unsigned char*>(key.data()),
                  static_cast<int>(key.size()));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        fish.Encode(data.data(), static_cast<unsigned>(data.size()), data.data()));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BlowFishEncode)->Arg(64)->Arg(1 << 20);

}  // namespace
