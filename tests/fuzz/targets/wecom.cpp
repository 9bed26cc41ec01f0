// WeCom long-connection frames: any text or binary payload read as a frame, a message
// callback read into the agent's inbound message with its attachments, and the encrypted
// attachment bodies decrypted with the key the callback gave, and their file names.
#include "agent_server/channels/wecom/wecom.hpp"
#include "tests/fuzz/support/target.hpp"

namespace wecom = tovira_app_server::channels::wecom;

TOVIRA_FUZZ_TARGET(wecom) {
  tovira::fuzz::Bytes bytes(input);
  std::uint8_t choice = bytes.byte();
  std::string_view payload = bytes.piece(std::string_view("\0\0", 2));
  std::string cipher(bytes.piece(std::string_view("\0\0", 2)));
  std::string_view disposition = bytes.rest();
  wecom::Bot bot;
  bot.plugin_uuid = "plugin";
  bot.connection_id = "connection";
  bot.connection_name = "WeCom";
  bot.bot_id = "bot-1";
  bot.bot_secret = "secret";
  auto frame = wecom::Frame::read(payload);
  if (frame) {
    auto inbound = wecom::Inbound::read(std::move(*frame), bot);
    if (inbound) {
      (void)wecom::stream_frame(*inbound, inbound->text, choice & 1);
      for (const auto& m : inbound->media) {
        (void)wecom::media::allowed(m.url);
        if (m.key) {
          std::string copy = cipher;
          (void)wecom::media::decrypt(copy, *m.key);
        }
      }
    }
  }
  // Any key length, not only the 32 bytes a callback's key decodes to.
  std::string key(disposition.substr(0, (choice & 2) ? 32 : disposition.size()));
  std::string copy = cipher;
  (void)wecom::media::decrypt(copy, key);
  (void)wecom::media::filename(disposition);
  (void)wecom::identifier(payload);
  (void)wecom::cut(payload, choice);
}
