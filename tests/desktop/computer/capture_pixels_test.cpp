// The capture's pixel conversion: every pixel layout an X server hands out in GetImage data
// becomes the same 8-bit RGB, whichever way the decoder takes through it.
#include <gtest/gtest.h>

#include <string>

#include "desktop/computer/capture.hpp"

namespace {

namespace capture = tovira_desktop::computer::capture;

std::string bytes(std::initializer_list<int> v) {
  std::string out;
  for (int b : v) out.push_back(char(b));
  return out;
}

TEST(CapturePixels, EveryLayoutDecodesToTheSameRgb) {
  struct Case {
    const char* name;
    int bpp, pad;
    uint32_t r, g, b;
    int order;
    uint32_t width, height;
    std::string data;
    std::string rgb;
  } cases[] = {
      // Depth 24 in 32-bit pixels, least significant byte first: B G R x.
      {"32 lsb", 32, 32, 0xFF0000, 0xFF00, 0xFF, 0, 2, 1, bytes({3, 2, 1, 0xEE, 6, 5, 4, 0xEE}),
       bytes({1, 2, 3, 4, 5, 6})},
      // The same pixels most significant byte first: x R G B.
      {"32 msb", 32, 32, 0xFF0000, 0xFF00, 0xFF, 1, 2, 1, bytes({0xEE, 1, 2, 3, 0xEE, 4, 5, 6}),
       bytes({1, 2, 3, 4, 5, 6})},
      // Masks in another order (RGBA-like visuals): red in the lowest byte.
      {"32 lsb bgr", 32, 32, 0xFF, 0xFF00, 0xFF0000, 0, 1, 1, bytes({1, 2, 3, 0}), bytes({1, 2, 3})},
      // Packed 24-bit pixels with rows padded to 32 bits; the data is padded to 4 bytes.
      {"24 packed", 24, 32, 0xFF0000, 0xFF00, 0xFF, 0, 1, 2, bytes({3, 2, 1, 0, 6, 5, 4, 0}),
       bytes({1, 2, 3, 4, 5, 6})},
      // 16-bit 5-6-5: full red, and green 32 of 63 (130 of 255, rounded to nearest).
      {"16 565", 16, 32, 0xF800, 0x07E0, 0x001F, 0, 2, 1, bytes({0x00, 0xF8, 0x00, 0x04}),
       bytes({255, 0, 0, 0, 130, 0})},
  };
  for (const auto& c : cases) {
    auto l = capture::layout(c.width, c.height, c.bpp, c.pad, c.r, c.g, c.b, c.order);
    ASSERT_TRUE(l) << c.name << ": " << l.error();
    auto rgb = capture::decode(*l, c.width, c.height, c.data);
    ASSERT_TRUE(rgb) << c.name << ": " << rgb.error();
    EXPECT_EQ(*rgb, c.rgb) << c.name;
    // One byte short or long is refused, never read past.
    EXPECT_EQ(capture::decode(*l, c.width, c.height, c.data.substr(1)).error(), "X11 截图数据尺寸不正确") << c.name;
    EXPECT_EQ(capture::decode(*l, c.width, c.height, c.data + std::string(4, '\0')).error(), "X11 截图数据尺寸不正确")
        << c.name;
  }
  EXPECT_EQ(capture::layout(1, 1, 8, 32, 0xE0, 0x1C, 0x03, 0).error(), "X11 窗口像素格式不受支持");
  EXPECT_EQ(capture::layout(1, 1, 32, 32, 0xFF0000, 0xFF0000, 0xFF, 0).error(), "X11 窗口像素格式不受支持");
  EXPECT_EQ(capture::layout(4096, 4097, 32, 32, 0xFF0000, 0xFF00, 0xFF, 0).error(), "X11 窗口像素格式不受支持");
}

}  // namespace
