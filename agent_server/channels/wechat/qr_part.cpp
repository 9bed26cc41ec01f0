// The sign-in QR code, drawn by the pictures part (agent_tools/picture_part.hpp).
#include "agent_server/agent_tools/picture_part.hpp"
#include "agent_server/channels/wechat/login.hpp"

namespace tovira_app_server::channels::wechat {

tovira::platform::Result<std::string> qr_image(std::string_view text) {
  const agent_tools::PictureTable* part = TRY(agent_tools::picture_part());
  return part->qr_image(text);
}

}  // namespace tovira_app_server::channels::wechat
