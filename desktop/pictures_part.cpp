// The pictures part (agent_server/agent_tools/picture_part.hpp): the picture codecs and the
// QR code behind one table. Built as a file of its own beside the executable, and linked
// straight into the programs that carry the codecs themselves (the tests, the fuzz targets,
// the automation build).
#include "agent_server/agent_tools/picture_part.hpp"
#include "agent_server/agent_tools/view_image.hpp"
#include "agent_server/channels/wechat/login.hpp"

extern "C" __attribute__((visibility("default"))) const tovira_app_server::agent_tools::PictureTable*
tovira_pictures() {
  using tovira_app_server::agent_tools::PictureTable;
  static const PictureTable table{
      .revision = PictureTable::kRevision,
      .decode_picture = &tovira_app_server::agent_tools::view_image::decode_preview,
      .qr_image = &tovira_app_server::channels::wechat::draw_qr_image,
  };
  return &table;
}
