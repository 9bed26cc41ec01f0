// The accessibility worker's seam: one request read from standard input (at most 24,576
// bytes, already bounded by the worker entry) served over AT-SPI, answered as the compact
// JSON payload or the failure message the worker replies with. Its implementation lives in
// desktop/computer/atspi/.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tovira_desktop::computer::accessibility {

std::expected<std::string, std::string> serve(uint32_t parent_pid, std::string_view request);

}  // namespace tovira_desktop::computer::accessibility
