#include <string>

#include <benchmark/benchmark.h>

#include "common/foundation/zn_md5.h"
#include "common/foundation/zn_md5_utils.h"

namespace {

void BM_MD5Update(benchmark::State& state) {
  const std::string data(static_cast<size_t>(state.range(0)), 'q');
  ZnLib::ZNMD5 md5;
  for (auto _ : state) {
    md5.Init();
    md5.Update(reinterpret_cast<const unsigned char*>(data.data()),
               static_cast<unsigned>(data.size()));
    md5.Finish();
    benchmark::DoNotOptimize(md5.GetValue());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MD5Update)->Arg(64)->Arg(65536);

// A web API signature: the query text and a fixed suffix.
void BM_MD5SignatureText(benchmark::State& state) {
  const std::string query =
      "/api2/teacher/login?account=t0001&password=secret&school=12&room=3&client_version=1.0.1.300"
      "0123456789abcdefghij";
  for (auto _ : state) benchmark::DoNotOptimize(ZnLib::ZNMD5Utils::CalcuteMD5String(query));
}
BENCHMARK(BM_MD5SignatureText);

}  // namespace
