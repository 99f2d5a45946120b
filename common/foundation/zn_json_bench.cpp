/*
 * Times parsing and writing of one synthetic JSON reply at 10 and 500 questions. Both benchmarks
 * build the text before the timed loop, so only the reader or the writer is measured.
 */
#include <string>

#include <benchmark/benchmark.h>

#include "common/foundation/zn_json_reader.h"
#include "common/foundation/zn_json_value.h"
#include "common/foundation/zn_json_writer.h"

namespace {

// A reply of the size the exam paper requests bring back.
std::string Reply(int questions) {
  std::string text = "{\"code\":200,\"msg\":\"ok\",\"data\":{\"conf\":{\"id\":42},\"question\":[";
  for (int i = 0; i < questions; ++i) {
    if (i > 0) text += ',';
    // The escaped bytes are two three-byte UTF-8 characters, so strings outside ASCII are part of
    // the load.
    text += "{\"id\":" + std::to_string(i) +
            ",\"title\":\"\xE9\xA2\x98\xE7\x9B\xAE question text\",\"file\":\"res/" +
            std::to_string(i) + ".mp3\",\"options\":[\"A\",\"B\",\"C\",\"D\"],\"score\":2.5}";
  }
  return text + "]}}";
}

void BM_JsonParseReply(benchmark::State& state) {
  const std::string text = Reply(static_cast<int>(state.range(0)));
  ZnLib::ZNJsonReader reader;
  for (auto _ : state) {
    // A new root for each pass, so none replaces the tree of the pass before; building and freeing
    // the tree is timed too.
    ZnLib::ZNJsonValue root;
    benchmark::DoNotOptimize(reader.Parse(text, root, true));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_JsonParseReply)->Arg(10)->Arg(500);

void BM_JsonWriteReply(benchmark::State& state) {
  ZnLib::ZNJsonValue root;
  ZnLib::ZNJsonReader().Parse(Reply(static_cast<int>(state.range(0))), root, true);
  ZnLib::ZNJsonWriter writer;
  for (auto _ : state) benchmark::DoNotOptimize(writer.Write(root));
}
BENCHMARK(BM_JsonWriteReply)->Arg(10)->Arg(500);

}  // namespace
