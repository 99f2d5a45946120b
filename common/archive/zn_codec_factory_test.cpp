/*
 * Checks the codec factory and its codecs by driving them as a caller would. Sample makes
 * repeatable input, Encode and Decode run the push and drain protocol, and the tests compare what
 * comes out. Both helpers start with Reset, which lets one codec object serve several runs. The
 * factory's table is shared by the whole process, so a test that registers a codec has to empty
 * the slot again.
 */
#include "common/archive/zn_codec_factory.h"

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/archive/ui_raw_converter.h"
#include "common/archive/zn_archive_test_util.h"
#include "common/archive/zn_compress_converter.h"
#include "common/archive/zn_deflate_encode_param.h"
#include "common/archive/zn_lzma_encode_param.h"
#include "common/archive/zn_lzma_encoder.h"
#include "common/archive/zn_zip_encoder.h"
#include "testing/starts_threads.h"

namespace {

using ZnLib::ZNCodecFactory;
using ZnLib::ZNCodecInfo;
using ZnLib::ZNCompressConverter;

using Bytes = std::vector<unsigned char>;

// Text-like bytes that compress, with a random tail that does not.
Bytes Sample(size_t size, unsigned seed) {
  // A fixed seed gives the same bytes on each run. With size 4 the first two are 'q' and 'u' and
  // the last two random; with size 1 the half is 0, so the one byte is random.
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = i < size / 2 ? static_cast<unsigned char>("quavera "[i % 8])
                            : static_cast<unsigned char>(random());
  }
  return bytes;
}

// Copies the bytes before Clear, because data points at the codec's own buffer. It appends, so out
// has to start empty.
void Drain(ZNCompressConverter& codec, Bytes& out) {
  unsigned length = 0;
  unsigned char* data = codec.FetchAllData(length);
  out.insert(out.end(), data, data + length);
  codec.Clear();
}

// The encoding protocol: push blocks until consumed, fetch after each push,
// then Finish and fetch until nothing more comes.
bool Encode(ZNCompressConverter& codec, const Bytes& input, size_t block, Bytes& out) {
  codec.Reset();
  // The second condition lets empty input through for one push of zero bytes, after which the
  // break ends the loop. For other input block must be at least 1, or at would not advance.
  for (size_t at = 0; at < input.size() || (input.empty() && at == 0);) {
    const size_t size = std::min(block, input.size() - at);
    size_t done = 0;
    do {
      unsigned used = 0;
      if (!codec.PushData(input.data() + at + done, static_cast<unsigned>(size - done), used,
                          false)) {
        return false;
      }
      // A push may stop early. With a block of 100 and used 60, done becomes 60, Drain makes room,
      // and the next push offers the remaining 40.
      done += used;
      Drain(codec, out);
    } while (done < size);
    at += size;
    if (input.empty()) break;
  }
  for (;;) {
    // Finish is repeated because the tail may not fit the codec's buffer in one go; a successful
    // call that leaves nothing waiting marks the end.
    if (!codec.Finish()) return false;
    if (codec.AvailableSize() == 0) return true;
    Drain(codec, out);
  }
}

// Decoding, pushing input in pieces of `piece` bytes.
bool Decode(ZNCompressConverter& codec, const Bytes& input, size_t piece, size_t rawLength,
            Bytes& out) {
  codec.Reset();
  size_t at = 0;
  while (at < input.size()) {
    const size_t size = std::min(piece, input.size() - at);
    unsigned used = 0;
    // With 100 raw bytes expected, 40 already in out and 64 free in the codec, the missing 60 fit
    // and finish is set.
    const bool finish = rawLength - out.size() <= codec.AvailableBufferSize();
    if (!codec.PushData(input.data() + at, static_cast<unsigned>(size), used, finish)) {
      return false;
    }
    // Read before Drain empties the codec, or the stuck check would reject a push that consumed
    // nothing but did produce output.
    const bool produced = codec.AvailableSize() != 0;
    Drain(codec, out);
    if (used == 0 && !produced) return false;  // stuck: data behind the stream's end
    at += used;
  }
  // Output left in the codec after the input ran out.
  for (int i = 0; i < 64; ++i) {
    // Pushes without input let the codec hand over what it still holds; the first round that
    // yields nothing ends the loop.
    unsigned used = 0;
    if (!codec.PushData(nullptr, 0, used, true)) return false;
    if (codec.AvailableSize() == 0) break;
    Drain(codec, out);
  }
  // Cut-off input can get this far without a failed push, so success rests on the codec having
  // seen its stream's end.
  return codec.IsStreamEnd();
}

TEST(ZNCodecFactoryTest, TableServesBuiltInsAndRefusesTheRest) {
  struct Case {
    unsigned type;
    bool encoder;
    bool decoder;
    int codec;
  } const cases[] = {
      {0, true, true, 0}, {1, true, true, 1}, {2, true, true, 2},
      // Solid streams are written by the LZMA encoder and read by its decoder.
      {3, false, true, 2}, {5, false, false, -1}, {31, false, false, -1}, {32, false, false, -1},
  };
  // 31 is the last slot and 32 the first number outside the table; both give null, so their codec
  // of -1 is not compared.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    auto encoder = ZNCodecFactory::CreateEncoder(c.type);
    auto decoder = ZNCodecFactory::CreateDecoder(c.type);
    EXPECT_EQ(c.encoder, encoder != nullptr);
    EXPECT_EQ(c.decoder, decoder != nullptr);
    if (decoder) {
      EXPECT_EQ(c.codec, decoder->Codec());
    }
  }
}

TEST(ZNCodecFactoryTest, RegisteredCodecServesItsTypeUntilRemoved) {
  // Static because the table stores the pointer, not a copy. The null decoder creator makes
  // CreateDecoder(5) return null even while the slot is filled.
  static const ZNCodecInfo info(
      [](const void*) -> std::shared_ptr<ZNCompressConverter> {
        return std::make_shared<ZnLib::UIRawConverter>();
      },
      nullptr, L"STORE5");
  EXPECT_EQ(nullptr, ZNCodecFactory::CreateEncoder(5));
  ASSERT_TRUE(ZNCodecFactory::RegisterEncoder(5, &info));
  EXPECT_NE(nullptr, ZNCodecFactory::CreateEncoder(5));
  EXPECT_EQ(nullptr, ZNCodecFactory::CreateDecoder(5));
  EXPECT_FALSE(ZNCodecFactory::RegisterEncoder(32, &info));
  ASSERT_TRUE(ZNCodecFactory::RegisterEncoder(5, nullptr));
  EXPECT_EQ(nullptr, ZNCodecFactory::CreateEncoder(5));

  const std::wstring longName(40, L'x');
  // Forty characters do not fit and are dropped entirely, not shortened; 31 and the terminator
  // fill the array exactly.
  EXPECT_EQ(std::wstring(), ZNCodecInfo(nullptr, nullptr, longName.c_str()).name);
  EXPECT_EQ(std::wstring(31, L'x'),
            ZNCodecInfo(nullptr, nullptr, std::wstring(31, L'x').c_str()).name);
}

TEST(ZNCodecFactoryTest, LevelsOutsideTheRangeAreClamped) {
  struct Case {
    int asked;
    int zip;
    int lzma;
  } const cases[] = {{0, 0, 0}, {5, 5, 5}, {9, 9, 9}, {12, 9, 7}, {-1, 9, 7}};
  // Outside 0 to 9 the codecs differ: asked for 12 or -1, zip takes 9 and LZMA 7.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    ZnLib::ZNDeflateEncodeParam zipParam{c.asked};
    ZnLib::ZNLzmaEncodeParam lzmaParam{c.asked};
    EXPECT_EQ(c.zip, ZnLib::ZNZipEncoder(&zipParam).Level());
    EXPECT_EQ(c.lzma, ZnLib::ZNLzmaEncoder(&lzmaParam).Level());
  }
  ZnLib::ZNLzmaEncodeParam eight{8};
  EXPECT_EQ(0x4000000u, ZnLib::ZNLzmaEncoder(&eight).DictionarySize());
  EXPECT_EQ(5, ZnLib::ZNLzmaEncoder().Level());
  EXPECT_EQ(5, ZnLib::ZNZipEncoder().Level());
}

QV_NOT_UNDER_QEMU("ZNCodecFactoryTest.EachCodecRoundTripsThroughTheCallerProtocol",
                  archive_test::kQemuAddressSpace);
TEST(ZNCodecFactoryTest, EachCodecRoundTripsThroughTheCallerProtocol) {
  // Sizes around the codecs' buffer sizes, decoded in odd-sized pieces so the
  // LZMA property bytes and stream ends straddle pushes.
  const size_t sizes[] = {0, 1, 4, 102400, 524288 + 17, 3 * 1048576 + 5};
  for (unsigned type = 0; type <= 2; ++type) {
    for (size_t size : sizes) {
      SCOPED_TRACE("codec " + std::to_string(type) + " size " + std::to_string(size));
      const Bytes input = Sample(size, static_cast<unsigned>(size));
      auto encoder = ZNCodecFactory::CreateEncoder(type);
      auto decoder = ZNCodecFactory::CreateDecoder(type == 2 ? 3 : type);
      Bytes packed;
      // LZMA takes a node in one push; the others in 1 MiB blocks.
      ASSERT_TRUE(Encode(*encoder, input, type == 2 ? input.size() + 1 : 1048576, packed));
      if (type == 0) {
        EXPECT_EQ(input, packed);
        continue;
      }
      for (size_t piece : {size_t(3), size_t(65537)}) {
        // Half of the sample does not compress, so 524305 raw bytes leave over 262000 packed ones,
        // or more than 87000 pushes of 3 bytes.
        if (piece == 3 && size > 102400) continue;
        Bytes output;
        ASSERT_TRUE(Decode(*decoder, packed, piece, input.size(), output)) << piece;
        EXPECT_TRUE(input == output) << piece;
      }
    }
  }
}

QV_NOT_UNDER_QEMU("ZNCodecFactoryTest.DamagedStreamsNeverDecodeAsComplete",
                  archive_test::kQemuAddressSpace);
// Truncated lengths run from 0 to 64 one by one, then 161, 258 and so on, so the stream's start is
// covered most densely.
TEST(ZNCodecFactoryTest, DamagedStreamsNeverDecodeAsComplete) {
  const Bytes input = Sample(20000, 7);
  for (unsigned type = 1; type <= 2; ++type) {
    SCOPED_TRACE(type);
    auto encoder = ZNCodecFactory::CreateEncoder(type);
    auto decoder = ZNCodecFactory::CreateDecoder(type);
    Bytes packed;
    ASSERT_TRUE(Encode(*encoder, input, input.size(), packed));
    // Every truncation: an error or an unended stream, never a clean end.
    for (size_t cut = 0; cut < packed.size(); cut += (cut < 64 ? 1 : 97)) {
      Bytes output;
      Bytes shorter(packed.begin(), packed.begin() + cut);
      EXPECT_FALSE(Decode(*decoder, shorter, 4096, input.size(), output)) << "cut " << cut;
    }
    // Bytes behind an ended stream are not consumed.
    Bytes longer = packed;
    longer.push_back(0x55);
    Bytes output;
    EXPECT_FALSE(Decode(*decoder, longer, 1 << 20, input.size(), output));
    // A damaged trailer or body fails or yields other bytes.
    std::mt19937 random(type);
    for (int i = 0; i < 300; ++i) {
      Bytes flipped = packed;
      // Starts at byte 5, leaving LZMA's property bytes intact, and XORs with 1 to 255, so the
      // chosen byte is sure to change.
      flipped[5 + random() % (flipped.size() - 5)] ^= static_cast<unsigned char>(1 + random() % 255);
      Bytes result;
      if (Decode(*decoder, flipped, 4096, input.size(), result)) {
        EXPECT_TRUE(type == 2 || result != input) << "zlib's Adler-32 let a flip through";
      }
    }
  }
}

QV_NOT_UNDER_QEMU("ZNCodecFactoryTest.EmptyLzmaBlockIsPropertiesAndEndMarker",
                  archive_test::kQemuAddressSpace);
TEST(ZNCodecFactoryTest, EmptyLzmaBlockIsPropertiesAndEndMarker) {
  ZnLib::ZNLzmaEncoder encoder;
  Bytes packed;
  ASSERT_TRUE(Encode(encoder, Bytes(), 1, packed));
  ASSERT_GT(packed.size(), 5u);
  EXPECT_TRUE(std::equal(packed.begin(), packed.begin() + 5, encoder.Properties()));
  auto decoder = ZNCodecFactory::CreateDecoder(2);
  Bytes output;
  // Pieces of 2 spread the five property bytes over three pushes.
  EXPECT_TRUE(Decode(*decoder, packed, 2, 0, output));
  EXPECT_TRUE(output.empty());
}

TEST(ZNCodecFactoryTest, FetchAndFullBuffers) {
  ZnLib::UIRawConverter raw;
  unsigned char out[4] = {};
  EXPECT_EQ(1, raw.FetchData(out, 4));  // nothing waiting
  const Bytes input = Sample(ZnLib::UIRawConverter::DEFAULT_BUFFER_SIZE + 10, 3);
  unsigned used = 0;
  ASSERT_TRUE(raw.PushData(input.data(), static_cast<unsigned>(input.size()), used, false));
  // The unary plus passes a plain value, so the macro's reference parameter does not bind to the
  // constant itself.
  EXPECT_EQ(+ZnLib::UIRawConverter::DEFAULT_BUFFER_SIZE, used);
  EXPECT_EQ(0u, raw.AvailableBufferSize());
  EXPECT_EQ(1, raw.FetchData(out, 4));
  EXPECT_EQ(0, std::memcmp(out, input.data(), 4));
  // FetchData removed the first 4 bytes, so the waiting output now begins at input[4]; used merely
  // receives the length.
  EXPECT_EQ(input[4], raw.FetchAllData(used)[0]);

  // A zlib encoder with a full output buffer takes nothing and succeeds.
  ZnLib::ZNZipEncoder zip;
  zip.Reset();
  // The second 2 MiB are random, so they keep filling the output buffer, which the loop leaves
  // undrained.
  const Bytes noise = Sample(4 << 20, 9);
  size_t at = 0;
  while (zip.AvailableBufferSize() != 0 && at < noise.size()) {
    ASSERT_TRUE(zip.PushData(noise.data() + at, 65536, used, false));
    at += used;
  }
  ASSERT_EQ(0u, zip.AvailableBufferSize());
  // Success with used at 0 tells a caller to drain and offer the same bytes again, as Encode does.
  ASSERT_TRUE(zip.PushData(noise.data() + at, 65536, used, false));
  EXPECT_EQ(0u, used);
}

}  // namespace
