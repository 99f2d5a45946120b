// Throughput of the text codecs: Base64, the two UTF-8 paths and URL encoding.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/foundation/zn_base64.h"
#include "common/foundation/zn_string_convert.h"
#include "common/foundation/zn_url_encode.h"
#include "common/foundation/zn_utf8.h"

namespace {

using ZnLib::ZNBase64;
using ZnLib::ZNStringConvert;
using ZnLib::ZNUrlEncode;
using ZnLib::ZNUtf8;

// Fills the buffer from a linear congruential generator with a fixed seed, so each run measures
// the same input. The top eight bits of the state are taken because the low bits of such a
// generator repeat after short periods.
std::string Bytes(size_t size) {
  std::string bytes(size, '\0');
  unsigned state = 12345;
  for (char& b : bytes) {
    state = state * 1103515245u + 12345u;
    b = static_cast<char>(state >> 24);
  }
  return bytes;
}

// Mixed ASCII and CJK text, as exam paper titles and answers are.
std::wstring MixedText(size_t units) {
  // A hex escape takes in every hex digit that follows, so the space after \x8BD5 matters: without
  // it the "a" of "answer" would become part of the number.
  static const wchar_t kPattern[] = L"Question 12: \x4E2D\x6587\x6D4B\x8BD5 answer=\x00E9 ok; ";
  std::wstring text;
  while (text.size() < units) text += kPattern;
  // The cut may fall anywhere in the pattern. Each character in it is a single UTF-16 unit, so no
  // surrogate pair can be split.
  text.resize(units);
  return text;
}

void BM_Base64Encode(benchmark::State& state) {
  const std::string input = Bytes(static_cast<size_t>(state.range(0)));
  // Base64 turns 3 bytes into 4 characters, so 64 bytes need 88 and this buffer has 136. It is
  // allocated before the loop to keep the allocation out of the timing.
  std::vector<char> out(input.size() * 2 + 8);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        ZNBase64::Encode2(out.data(), input.data(), static_cast<int>(input.size())));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(64)->Arg(4096)->Arg(1 << 20);

void BM_Base64Decode(benchmark::State& state) {
  const std::string input = Bytes(static_cast<size_t>(state.range(0)));
  std::vector<char> text(input.size() * 2 + 8);
  // The text is encoded once, untimed; the returned length tells Decode how much of the oversized
  // buffer is text.
  const int length = ZNBase64::Encode2(text.data(), input.data(), static_cast<int>(input.size()));
  std::vector<char> out(input.size() + 8);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ZNBase64::Decode(out.data(), text.data(), length));
  }
  // Counts Base64 characters read, whereas BM_Base64Encode counts raw bytes, so the two rates have
  // different units.
  state.SetBytesProcessed(state.iterations() * length);
}
BENCHMARK(BM_Base64Decode)->Arg(64)->Arg(4096)->Arg(1 << 20);

void BM_Utf8EncodeOwnCodec(benchmark::State& state) {
  const std::wstring text = MixedText(static_cast<size_t>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    ZNUtf8::ConvertFromUcs(text, out);
    benchmark::DoNotOptimize(out.data());
  }
  // Items are UTF-16 units of the input, not bytes of UTF-8 written.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Utf8EncodeOwnCodec)->Arg(64)->Arg(65536);

void BM_Utf8DecodeOwnCodec(benchmark::State& state) {
  std::string bytes;
  ZNUtf8::ConvertFromUcs(MixedText(static_cast<size_t>(state.range(0))), bytes);
  for (auto _ : state) {
    // Constructing and freeing the string is part of the timed work here; in BM_Utf8DecodeWindows
    // one string serves all rounds.
    std::wstring out;
    ZNUtf8::ConvertToUcs(bytes.data(), static_cast<unsigned>(bytes.size()), out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_Utf8DecodeOwnCodec)->Arg(64)->Arg(65536);

void BM_Utf8EncodeWindows(benchmark::State& state) {
  const std::wstring text = MixedText(static_cast<size_t>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    ZNStringConvert::ConvertUnicodeToUTF8(text.data(), static_cast<unsigned>(text.size()), out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Utf8EncodeWindows)->Arg(64)->Arg(65536);

void BM_Utf8DecodeWindows(benchmark::State& state) {
  std::string bytes;
  // The temporary string lives until the end of this statement, so its c_str() stays valid for the
  // call. MixedText returns exactly the requested number of units, which makes range(0) the right
  // length.
  ZNStringConvert::ConvertUnicodeToUTF8(MixedText(static_cast<size_t>(state.range(0))).c_str(),
                                        static_cast<unsigned>(state.range(0)), bytes);
  std::wstring out;
  for (auto _ : state) {
    ZNStringConvert::ConvertUTF8ToUnicode(bytes.data(), static_cast<unsigned>(bytes.size()), out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_Utf8DecodeWindows)->Arg(64)->Arg(65536);

void BM_UrlEncode(benchmark::State& state) {
  const std::wstring text = MixedText(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(ZNUrlEncode::Encode(text, true));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UrlEncode)->Arg(64)->Arg(16384);

void BM_UrlDecode(benchmark::State& state) {
  // Random bytes rather than text, so many of them need a percent escape.
  const std::string encoded = ZNUrlEncode::EncodeA(Bytes(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    benchmark::DoNotOptimize(ZNUrlEncode::DecodeA(encoded));
  }
  // Counts the escaped input, which is longer than range(0) once anything is escaped.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(encoded.size()));
}
BENCHMARK(BM_UrlDecode)->Arg(64)->Arg(16384);

}  // namespace
