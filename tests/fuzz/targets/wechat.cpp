// WeChat relay records: the getUpdates, typing and status replies, each message of a batch
// with its quoted items and media references, the media addresses and keys, and the
// decryption of a downloaded body.
#include "agent_server/channels/wechat/media/media.hpp"
#include "agent_server/channels/wechat/transport/message.hpp"
#include "agent_server/channels/wechat/transport/records.hpp"
#include "tests/fuzz/support/target.hpp"

namespace transport = tovira_app_server::channels::wechat::transport;
namespace media = tovira_app_server::channels::wechat::media;

TOVIRA_FUZZ_TARGET(wechat) {
  tovira::fuzz::Bytes bytes(input);
  std::uint8_t choice = bytes.byte();
  std::string_view body = bytes.piece(std::string_view("\0\0", 2));
  std::string cipher(bytes.rest());
  transport::Updates updates;
  if (transport::read_reply(body, updates)) {
    (void)updates.status.check();
    std::size_t position = 0;
    for (const auto& item : updates.msgs) {
      auto object = transport::message_object(item);
      if (!object) continue;
      auto message = transport::Message::read(*object, updates.get_updates_buf, position++);
      if (!message) continue;
      for (const auto& item : message->media) {
        auto address = item.address("https://novac2c.cdn.weixin.qq.com/c2c", ".weixin.qq.com");
        if (address && address->key && (choice & 1)) {
          std::string copy = cipher;
          (void)media::decrypt(copy, *address->key);
        }
      }
    }
  }
  transport::TypingConfig typing;
  (void)transport::read_reply(body, typing);
  transport::RelayStatus status;
  if (transport::read_reply(body, status)) (void)status.check();
  (void)media::media_url(body, ".weixin.qq.com");
}
