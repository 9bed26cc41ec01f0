// Until the AT-SPI reader joins the build, every accessibility request is answered with
// the read failure the model already knows how to handle; window reads that ask only for a
// screenshot never come here.
#include "desktop/computer/accessibility.hpp"

namespace tovira_desktop::computer::accessibility {

std::expected<std::string, std::string> serve(uint32_t, std::string_view) {
  return std::unexpected(std::string("Linux 辅助功能读取尚不可用"));
}

}  // namespace tovira_desktop::computer::accessibility
