// Window capture: one window of one process through Composite's off-screen pixmap, even
// when covered, checked to be the same window before and after the pixels are read, and
// encoded as an 8-bit RGB PNG no larger than the asked dimension.
#pragma once

#include <cstdint>

#include "desktop/computer/x11.hpp"
#include "platform/result/result.hpp"

namespace tovira_desktop::computer::capture {

tovira::platform::Result<std::string> render(uint32_t pid, uint32_t window, uint32_t max_dimension);

// How the pixels of a pixmap lie in GetImage's data.
struct Layout {
  std::size_t stride = 0, bytes = 0;
  uint32_t masks[3] = {};
  int order = 0;  // 0: least significant byte first
};
tovira::platform::Result<Layout> layout(uint32_t width, uint32_t height, int bits_per_pixel, int scanline_pad,
                                        uint32_t red, uint32_t green, uint32_t blue, int byte_order);
// The image as 8-bit RGB, rows top to bottom.
tovira::platform::Result<std::string> decode(const Layout& l, uint32_t width, uint32_t height, std::string_view data);

}  // namespace tovira_desktop::computer::capture
