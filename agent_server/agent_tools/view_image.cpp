#include "agent_server/agent_tools/tools.hpp"

namespace tovira_app_server::agent_tools {

Msg<ViewedImage> Tools::view_image(std::string_view) const {
  return std::unexpected(std::string("无法读取工作区图片"));
}

}  // namespace tovira_app_server::agent_tools
