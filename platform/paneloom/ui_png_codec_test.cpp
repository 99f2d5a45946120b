#include "platform/paneloom/ui_png_codec.h"

#include <gtest/gtest.h>

namespace Paneloom {
namespace {

TEST(UIPngCodecTest, RoundTripKeepsEveryChannelIncludingAlpha) {
  UIPixels pixels;
  pixels.width = 5;
  pixels.height = 3;
  for (int i = 0; i < 15; ++i) {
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
  const uint8_t junk[] = {0x89, 'P', 'N', 'G', 1, 2, 3};
  EXPECT_FALSE(UIPngCodec::Decode(junk, sizeof(junk), &decoded));
  EXPECT_FALSE(UIPngCodec::Decode(nullptr, 0, &decoded));
  EXPECT_EQ(0, decoded.width);

  UIPixels wrong_size;
  wrong_size.width = 2;
  wrong_size.height = 2;
  wrong_size.rgba.resize(3);
  std::vector<uint8_t> png;
  EXPECT_FALSE(UIPngCodec::Encode(wrong_size, &png));
  EXPECT_TRUE(png.empty());
}

}  // namespace
}  // namespace Paneloom
