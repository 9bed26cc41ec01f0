// The channel network and media helpers: the WebSocket handshake answer check and the image
// preview of a received picture.
#include <gtest/gtest.h>

#include "agent_server/agent_tools/view_image.hpp"
#include "agent_server/channels/media/media.hpp"
#include "agent_server/channels/socket/socket.hpp"
#include "platform/async/runtime.hpp"
#include "platform/base64/base64.hpp"
#include "tests/support/picture_bombs.hpp"

namespace {

namespace socket = tovira_app_server::channels::socket;
namespace media = tovira_app_server::channels::media;
using tovira::platform::http::Headers;

TEST(ChannelSocket, TheAcceptValueIsTheOneTheProtocolPrescribes) {
  EXPECT_EQ(socket::accept_value("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_TRUE(socket::client().http1_only);
  EXPECT_EQ(socket::client().max_redirects, 0);
  EXPECT_EQ(socket::client().connect_timeout, std::chrono::milliseconds(8000));
}

TEST(ChannelSocket, OnlyAStrictHandshakeAnswerIsAccepted) {
  const std::string ok = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
  using Items = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    Items headers;
    bool valid;
  };
  const Case cases[] = {
      {"plain", {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Accept", ok}}, true},
      {"token list and mixed case",
       {{"upgrade", "WebSocket"}, {"connection", "keep-alive, Upgrade"}, {"sec-websocket-accept", ok}},
       true},
      {"upgrade token in a second value",
       {{"upgrade", "websocket"},
        {"connection", "keep-alive"},
        {"connection", " upgrade "},
        {"sec-websocket-accept", ok}},
       true},
      {"no accept", {{"upgrade", "websocket"}, {"connection", "upgrade"}}, false},
      {"two accepts",
       {{"upgrade", "websocket"},
        {"connection", "upgrade"},
        {"sec-websocket-accept", ok},
        {"sec-websocket-accept", ok}},
       false},
      {"accept in another case",
       {{"upgrade", "websocket"}, {"connection", "upgrade"}, {"sec-websocket-accept", "S3pPLMBiTxaQ9kYGzzhZRbK+xOo="}},
       false},
      {"second protocol",
       {{"upgrade", "websocket, h2c"}, {"connection", "upgrade"}, {"sec-websocket-accept", ok}},
       false},
      {"upgrade-now only",
       {{"upgrade", "websocket"}, {"connection", "upgrade-now"}, {"sec-websocket-accept", ok}},
       false},
      {"subprotocol",
       {{"upgrade", "websocket"},
        {"connection", "upgrade"},
        {"sec-websocket-accept", ok},
        {"sec-websocket-protocol", "chat"}},
       false},
      {"extension",
       {{"upgrade", "websocket"},
        {"connection", "upgrade"},
        {"sec-websocket-accept", ok},
        {"sec-websocket-extensions", "permessage-deflate"}},
       false},
  };
  for (const auto& c : cases) {
    Headers h;
    h.items = c.headers;
    EXPECT_EQ(socket::valid_headers(h, ok), c.valid) << c.what;
  }
}

TEST(ChannelMedia, AReceivedImageBecomesABase64JpegPreviewAndAnythingElseTheViewersText) {
  tovira::platform::async::Runtime rt(1, 1);
  auto made = rt.block_on(media::image_preview(rt, tovira::testing::plain_png(3000, 2000), {}));
  ASSERT_TRUE(made) << made.error();
  auto jpeg = tovira::platform::base64::decode(*made);
  ASSERT_TRUE(jpeg);
  ASSERT_GE(jpeg->size(), 3u);
  EXPECT_EQ(jpeg->substr(0, 3), std::string("\xFF\xD8\xFF"));
  EXPECT_LE(jpeg->size(), media::kMaxPreviewBytes);

  // A PDF sent as an image: the viewer's own refusal, unchanged.
  const std::string pdf = "%PDF-1.7 not a picture";
  auto refused = rt.block_on(media::image_preview(rt, pdf, {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), tovira_app_server::agent_tools::view_image::preview(pdf, {}).error());
}

}  // namespace
