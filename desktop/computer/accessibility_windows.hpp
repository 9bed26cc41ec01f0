// The accessibility worker's request served over AT-SPI with the X11 side of this module.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "desktop/computer/atspi/worker.hpp"
#include "platform/result/result.hpp"

namespace tovira_desktop::computer {

tovira::platform::Result<std::string> serve_accessibility(uint32_t parent_pid, std::string_view input);

}  // namespace tovira_desktop::computer
