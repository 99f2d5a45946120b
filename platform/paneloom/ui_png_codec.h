#ifndef PLATFORM_PANELOOM_UI_PNG_CODEC_H_
#define PLATFORM_PANELOOM_UI_PNG_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Paneloom {

// Pixels as 8-bit R, G, B, A with straight (not premultiplied) alpha, rows top
// down, no padding.
struct UIPixels {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

// PNG in and out through libpng's simplified interface, which keeps libpng's
// error jumps inside libpng. Images above 8192 pixels a side are refused
// rather than allocated.
class UIPngCodec {
 public:
  static bool Decode(const uint8_t* data, size_t size, UIPixels* out);
  static bool Encode(const UIPixels& pixels, std::vector<uint8_t>* out);
};

}  // namespace Paneloom

#endif  // PLATFORM_PANELOOM_UI_PNG_CODEC_H_
