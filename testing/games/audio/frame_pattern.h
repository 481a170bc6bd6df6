#pragma once

// The moving test picture of the test games. Every pixel follows from the
// frame number and its position, so a test that reads a captured frame can
// predict it exactly: red follows the column, green the row, blue the frame
// and the 256-pixel tile, and the whole picture moves with the frame.

#include <cstdint>
#include <cstring>

namespace vesk::games {

struct Rgb {
  uint8_t r, g, b;
};

inline Rgb PatternColor(uint32_t frame, uint32_t x, uint32_t y) {
  return Rgb{static_cast<uint8_t>(x + 3 * frame), static_cast<uint8_t>(y + 5 * frame),
             static_cast<uint8_t>(16 * frame + (x >> 8) + ((y >> 8) << 3))};
}

// 10-bit packed R10G10B10A2: red in bits 0-9, green 10-19, blue 20-29,
// alpha 3; each 8-bit value widened by repeating its top bits.
inline uint32_t PackR10G10B10A2(Rgb c) {
  auto widen = [](uint8_t v) { return (uint32_t{v} << 2) | (uint32_t{v} >> 6); };
  return widen(c.r) | (widen(c.g) << 10) | (widen(c.b) << 20) | (3u << 30);
}

// Bytes B, G, R, A (B8G8R8A8, and X8R8G8B8/A8R8G8B8 read as little-endian
// words 0xAARRGGBB), alpha 255.
inline uint32_t PackBgra(Rgb c) {
  return uint32_t{c.b} | (uint32_t{c.g} << 8) | (uint32_t{c.r} << 16) | (0xFFu << 24);
}

// R5G6B5 as a little-endian word.
inline uint16_t PackR5G6B5(Rgb c) {
  return static_cast<uint16_t>(((c.r >> 3) << 11) | ((c.g >> 2) << 5) | (c.b >> 3));
}

enum class PixelLayout { kR10G10B10A2, kBgra, kR5G6B5 };

inline uint32_t BytesPerPixel(PixelLayout layout) {
  return layout == PixelLayout::kR5G6B5 ? 2 : 4;
}

// Writes the picture of `frame` into rows of `pitch` bytes.
inline void DrawPattern(uint32_t frame,
                        uint32_t width,
                        uint32_t height,
                        PixelLayout layout,
                        uint8_t* pixels,
                        uint32_t pitch) {
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = pixels + static_cast<size_t>(y) * pitch;
    for (uint32_t x = 0; x < width; ++x) {
      Rgb c = PatternColor(frame, x, y);
      if (layout == PixelLayout::kR5G6B5) {
        uint16_t v = PackR5G6B5(c);
        std::memcpy(row + 2 * x, &v, 2);
      } else {
        uint32_t v = layout == PixelLayout::kBgra ? PackBgra(c) : PackR10G10B10A2(c);
        std::memcpy(row + 4 * x, &v, 4);
      }
    }
  }
}

}  // namespace vesk::games
