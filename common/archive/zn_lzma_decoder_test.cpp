#include "common/archive/zn_lzma_decoder.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/archive/zn_lzma_encode_param.h"
#include "common/archive/zn_lzma_encoder.h"
#include "testing/resource_meter.h"
#include "testing/starts_threads.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Encode(const Bytes& input, int level) {
  ZnLib::ZNLzmaEncodeParam param{level};
  ZnLib::ZNLzmaEncoder encoder(&param);
  Bytes out;
  const auto drain = [&] {
    unsigned length = 0;
    unsigned char* data = encoder.FetchAllData(length);
    out.insert(out.end(), data, data + length);
    encoder.Clear();
  };
  encoder.Reset();
  for (size_t at = 0; at < input.size();) {
    unsigned used = 0;
    // The encoder takes a whole stream in one push.
    const size_t size = input.size() - at;
    EXPECT_TRUE(encoder.PushData(input.data() + at, static_cast<unsigned>(size), used, false));
    at += used;
    drain();
  }
  for (;;) {
    EXPECT_TRUE(encoder.Finish());
    if (encoder.AvailableSize() == 0) break;
    drain();
  }
  return out;
}

// Decodes in pushes of `piece` bytes, finishing once the rest of the
// `raw` bytes fits the decoder's buffer; false when the decoder refuses.
bool Decode(ZnLib::ZNLzmaDecoder& decoder, const Bytes& input, size_t piece, size_t raw,
            Bytes& out) {
  size_t at = 0;
  while (!decoder.IsStreamEnd()) {
    const size_t size = std::min(piece, input.size() - at);
    unsigned used = 0;
    const bool finish = raw - out.size() <= decoder.AvailableBufferSize();
    if (!decoder.PushData(input.data() + at, static_cast<unsigned>(size), used, finish)) {
      return false;
    }
    at += used;
    unsigned length = 0;
    unsigned char* data = decoder.FetchAllData(length);
    out.insert(out.end(), data, data + length);
    decoder.Clear();
    if (used == 0 && length == 0) return decoder.IsStreamEnd();
  }
  return true;
}

// Bytes that repeat at distances from a few bytes to far past the
// smaller dictionaries, with noise between, so that matches reach back
// across the window's growth and its wrap.
Bytes Sample(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) {
    const size_t back = size_t{1} << (random() % 20);
    bytes[i] = i >= back && random() % 4 != 0 ? bytes[i - back]
                                              : static_cast<unsigned char>(random());
  }
  return bytes;
}

// The window a stream's property bytes declare is a most, not a need: a
// stream of a few bytes declaring 2.6 GB or 4 GiB asks for no large block,
// and streams longer than their window (grown, then wrapped) decode whole.
QV_NOT_UNDER_QEMU("ZNLzmaDecoderTest.TheWindowGrowsWithTheOutputUpToTheDeclaredSize",
                  "encodes with a 16 MiB window, more address space in one piece than a 32-bit "
                  "Wine process has free under qemu-user");
TEST(ZNLzmaDecoderTest, TheWindowGrowsWithTheOutputUpToTheDeclaredSize) {
  const Bytes small = {'q', 'u', 'a', 'v', 'e', 'r', 'a', ' ', 'q', 'u', 'a', 'v', 'e', 'r', 'a'};
  for (uint32_t declared : {0xA6000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(declared);
    Bytes stream = Encode(small, 5);
    ASSERT_GT(stream.size(), 5u);
    for (int i = 0; i < 4; ++i) stream[1 + i] = static_cast<unsigned char>(declared >> (8 * i));
    ZnLib::ZNLzmaDecoder decoder;
    qvtest::ResourceMeter meter;
    ASSERT_TRUE(meter.Active());
    Bytes out;
    EXPECT_TRUE(Decode(decoder, stream, stream.size(), small.size(), out));
    EXPECT_EQ(small, out);
    EXPECT_LE(meter.Largest(), uint64_t{1} << 20);
  }
  struct Case {
    int level;  // 1: a 64 KiB window; 3: 1 MiB; 5: 16 MiB
    size_t size;
    size_t piece;
  } const cases[] = {{1, 3 << 20, 1 << 20}, {1, 300000, 7}, {3, 5 << 20, 65536}, {5, 2 << 20, 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    const Bytes input = Sample(c.size, static_cast<unsigned>(c.size));
    const Bytes stream = Encode(input, c.level);
    ZnLib::ZNLzmaDecoder decoder;
    Bytes out;
    EXPECT_TRUE(Decode(decoder, stream, c.piece, input.size(), out));
    EXPECT_TRUE(input == out) << out.size() << " of " << input.size() << " bytes";
    // The same decoder reads the next stream from its own property bytes.
    decoder.Reset();
    out.clear();
    EXPECT_TRUE(Decode(decoder, stream, stream.size(), input.size(), out));
    EXPECT_TRUE(input == out);
  }
}

}  // namespace
