// Window capture: one window of one process through Composite's off-screen pixmap, even
// when covered, checked to be the same window before and after the pixels are read, and
// encoded as an 8-bit RGB PNG no larger than the asked dimension.
#pragma once

#include <cstdint>

#include "desktop/computer/x11.hpp"

namespace tovira_desktop::computer::capture {

Outcome<std::string> render(uint32_t pid, uint32_t window, uint32_t max_dimension);

}  // namespace tovira_desktop::computer::capture
