/*
 * Converts between a message and the pending record from which its work can be resumed by a later
 * worker. Sender, text and event key go into the record's own fields; the context token and media
 * references go into its JSON part. Writer and reader must agree on the JSON names, and the
 * courier also reads "contextToken" directly when it sends, so renaming a field affects records
 * already kept.
 */
#include "agent_server/channels/wechat/transport/pending.hpp"

namespace tovira_app_server::channels::wechat::transport {

namespace json = tovira::platform::json;

namespace {

// Leaves an absent value out instead of writing null, so take() gives none again; an empty string
// is written and stays distinct from absent.
void put(Json& out, const char* key, const std::optional<std::string>& value) {
  if (value) out[key] = *value;
}

std::optional<std::string> take(const Json& in, std::string_view key) {
  auto value = json::get_str(in, key);
  return value ? std::optional<std::string>(*value) : std::nullopt;
}

Json media_record(const media::MediaItem& m) {
  Json item = Json::object();
  put(item, "url", m.item.url);
  if (m.item.media) {
    Json resource = Json::object();
    put(resource, "full_url", m.item.media->full_url);
    put(resource, "encrypt_query_param", m.item.media->encrypt_query_param);
    put(resource, "aes_key", m.item.media->aes_key);
    item["media"] = std::move(resource);
  }
  // Separate from the resource's "aes_key": both spellings are kept, each at its own level.
  put(item, "aeskey", m.item.aeskey);
  put(item, "file_name", m.item.file_name);
  return Json::object({{"kind", m.kind == media::MediaItem::Kind::File ? "file" : "image"},
                       {"fileName", m.file_name},
                       {"item", std::move(item)}});
}

std::optional<media::MediaItem> read_media(const Json& in) {
  auto kind = json::get_str(in, "kind");
  auto file_name = json::get_str(in, "fileName");
  const Json* item = json::get(in, "item");
  // These three are required; the fields inside the item may be absent.
  if (!kind || !file_name || !item || !item->is_object()) return std::nullopt;
  media::MediaItem m;
  // Any kind other than "file" is read as an image.
  m.kind = *kind == "file" ? media::MediaItem::Kind::File : media::MediaItem::Kind::Image;
  m.file_name = std::string(*file_name);
  m.item.url = take(*item, "url");
  if (const Json* resource = json::get(*item, "media"); resource && resource->is_object()) {
    m.item.media = media::Resource{take(*resource, "full_url"), take(*resource, "encrypt_query_param"),
                                   take(*resource, "aes_key")};
  }
  m.item.aeskey = take(*item, "aeskey");
  m.item.file_name = take(*item, "file_name");
  return m;
}

}  // namespace

delivery::Pending pending_of(const Message& message) {
  delivery::Pending p;
  p.event_key = message.event_key;
  p.chat_key = message.from_user_id;
  p.text = message.text;
  Json media = Json::array();
  for (const auto& m : message.media) media.push_back(media_record(m));
  p.message = Json::object({{"contextToken", message.context_token}, {"media", std::move(media)}});
  return p;
}

std::optional<Message> message_of(const delivery::Pending& pending) {
  auto context = json::get_str(pending.message, "contextToken");
  const Json* media = json::get(pending.message, "media");
  if (!context || !media || !media->is_array()) return std::nullopt;
  Message message{pending.chat_key, std::string(*context), pending.text, {}, pending.event_key};
  for (const Json& m : *media) {
    auto item = read_media(m);
    // One unreadable reference rejects the whole message, so the courier's prepare() reports false
    // rather than going on with part of the media.
    if (!item) return std::nullopt;
    message.media.push_back(std::move(*item));
  }
  return message;
}

}  // namespace tovira_app_server::channels::wechat::transport
