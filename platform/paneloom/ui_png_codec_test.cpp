/*
 * Runs UIPngCodec against an in-memory picture, then against input it must refuse. The last test
 * encodes a good 2 x 2 file, patches its header through PutBig32 and makes the checksum match
 * again with Crc32, so a refusal comes from the declared size and not from a damaged chunk.
 */
#include "platform/paneloom/ui_png_codec.h"

#include <windows.h>

#include <psapi.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace Paneloom {
namespace {

TEST(UIPngCodecTest, RoundTripKeepsEveryChannelIncludingAlpha) {
  UIPixels pixels;
  pixels.width = 5;
  pixels.height = 3;
  for (int i = 0; i < 15; ++i) {
    // Pixel 0 has alpha 0 but green 255, so a codec that premultiplied would lose the green and
    // fail the comparison.
    pixels.rgba.insert(pixels.rgba.end(),
                       {static_cast<uint8_t>(i * 17), static_cast<uint8_t>(255 - i),
                        static_cast<uint8_t>(i * 3), static_cast<uint8_t>(i % 2 ? 255 : i * 10)});
  }
  std::vector<uint8_t> png;
  ASSERT_TRUE(UIPngCodec::Encode(pixels, &png));
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(0x89, png[0]);
  UIPixels decoded;
  ASSERT_TRUE(UIPngCodec::Decode(png.data(), png.size(), &decoded));
  EXPECT_EQ(5, decoded.width);
  EXPECT_EQ(3, decoded.height);
  EXPECT_EQ(pixels.rgba, decoded.rgba);
}

TEST(UIPngCodecTest, RejectsWhatIsNoPicture) {
  UIPixels decoded;
  // Starts like the PNG signature but is only 7 bytes long, one short of a full signature.
  const uint8_t junk[] = {0x89, 'P', 'N', 'G', 1, 2, 3};
  EXPECT_FALSE(UIPngCodec::Decode(junk, sizeof(junk), &decoded));
  EXPECT_FALSE(UIPngCodec::Decode(nullptr, 0, &decoded));
  EXPECT_EQ(0, decoded.width);

  UIPixels wrong_size;
  wrong_size.width = 2;
  wrong_size.height = 2;
  // A 2 x 2 picture needs 16 bytes; Encode must compare the buffer with the sides before libpng
  // reads from it.
  wrong_size.rgba.resize(3);
  std::vector<uint8_t> png;
  EXPECT_FALSE(UIPngCodec::Encode(wrong_size, &png));
  EXPECT_TRUE(png.empty());
}

// The bitwise CRC-32 that PNG chunks use, lowest bit first; 0 - (crc & 1) gives an all-ones mask
// when the low bit is set and zero otherwise.
uint32_t Crc32(const uint8_t* data, size_t size) {
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

void PutBig32(std::vector<uint8_t>& png, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) png[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// Header sizes at the edges, each with a valid checksum: refused before
// the pixels are sized, and never sized past what the file could hold.
TEST(UIPngCodecTest, CraftedHeaderSizesAreRefused) {
  UIPixels pixels;
  pixels.width = pixels.height = 2;
  pixels.rgba.assign(16, 0x7F);
  std::vector<uint8_t> png;
  ASSERT_TRUE(UIPngCodec::Encode(pixels, &png));
  ASSERT_EQ(0, std::memcmp(&png[12], "IHDR", 4));
  const struct {
    uint32_t width, height;
  } cases[] = {{0, 2},          {2, 0},          {8193, 2},       {2, 8193},
               {0x7FFFFFFF, 2}, {0x80000000, 2}, {0xFFFFFFFF, 2},
               // Within the side limit, 256 MiB once decoded, from a file of
               // a few dozen bytes.
               {8192, 8192}};
  for (const auto& c : cases) {
    std::vector<uint8_t> crafted = png;
    // After the 8-byte signature come the chunk length at 8, the type at 12, width at 16 and
    // height at 20. The checksum at 29 covers type and data, 4 + 13 = 17 bytes from offset 12.
    PutBig32(crafted, 16, c.width);
    PutBig32(crafted, 20, c.height);
    PutBig32(crafted, 29, Crc32(&crafted[12], 17));
    PROCESS_MEMORY_COUNTERS before = {}, after = {};
    GetProcessMemoryInfo(GetCurrentProcess(), &before, sizeof(before));
    UIPixels decoded;
    EXPECT_FALSE(UIPngCodec::Decode(crafted.data(), crafted.size(), &decoded))
        << c.width << " x " << c.height;
    GetProcessMemoryInfo(GetCurrentProcess(), &after, sizeof(after));
    // The peak never falls, so it still shows a buffer that was allocated, filled and freed inside
    // Decode; 16 MiB leaves room for noise.
    EXPECT_LT(after.PeakWorkingSetSize, before.PeakWorkingSetSize + (16u << 20))
        << c.width << " x " << c.height;
    EXPECT_TRUE(decoded.rgba.empty());
  }
}

}  // namespace
}  // namespace Paneloom
