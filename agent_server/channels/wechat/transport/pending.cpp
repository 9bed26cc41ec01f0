#include "agent_server/channels/wechat/transport/pending.hpp"

#include "agent_server/channels/texts.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace tovira_app_server::channels::wechat::transport {

namespace json = tovira::platform::json;

namespace {

constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS kesh_wechat_pending("
    "id INTEGER PRIMARY KEY,"
    "connection_id TEXT NOT NULL,"
    "bot_key TEXT NOT NULL,"
    "event_key TEXT NOT NULL,"
    "message TEXT NOT NULL,"
    "UNIQUE(connection_id,bot_key,event_key))";

std::unexpected<std::string> store_error() { return std::unexpected(std::string(channels::texts::kStoreError)); }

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
  if (!kind || !file_name || !item || !item->is_object()) return std::nullopt;
  media::MediaItem m;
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

std::string pending_record(const Message& message) {
  Json media = Json::array();
  for (const auto& m : message.media) media.push_back(media_record(m));
  return json::dump(Json::object({{"fromUserId", message.from_user_id},
                                  {"contextToken", message.context_token},
                                  {"text", message.text},
                                  {"media", std::move(media)},
                                  {"eventKey", message.event_key}}));
}

std::optional<Message> read_pending_record(std::string_view record) {
  auto parsed = json::parse(record);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto from = json::get_str(*parsed, "fromUserId");
  auto context = json::get_str(*parsed, "contextToken");
  auto text = json::get_str(*parsed, "text");
  auto event_key = json::get_str(*parsed, "eventKey");
  const Json* media = json::get(*parsed, "media");
  if (!from || !context || !text || !event_key || !media || !media->is_array()) return std::nullopt;
  Message message{std::string(*from), std::string(*context), std::string(*text), {}, std::string(*event_key)};
  for (const Json& m : *media) {
    auto item = read_media(m);
    if (!item) return std::nullopt;
    message.media.push_back(std::move(*item));
  }
  return message;
}

Msg<void> add_pending(Connection& conn, std::string_view connection_id, std::string_view bot_key,
                      const Message& message) {
  if (!conn.ensure_schema(kSchema)) return store_error();
  auto stored = conn.execute(
      "INSERT OR REPLACE INTO kesh_wechat_pending(connection_id,bot_key,event_key,message) VALUES (?1,?2,?3,?4)",
      connection_id, bot_key, message.event_key, pending_record(message));
  if (!stored) return store_error();
  return {};
}

Msg<std::vector<Message>> load_pending(const Store& store, std::string_view connection_id, std::string_view bot_key) {
  std::vector<Message> out;
  return store.write([&](Connection& conn) -> Msg<std::vector<Message>> {
    if (!conn.has_table("kesh_wechat_pending")) return out;
    if (!conn.execute("DELETE FROM kesh_wechat_pending WHERE connection_id=?1 AND bot_key<>?2", connection_id, bot_key))
      return store_error();
    // Messages of connections deleted since are never served: their texts go with them.
    if (conn.has_table("channel_connections") &&
        !conn.execute(
            "DELETE FROM kesh_wechat_pending WHERE connection_id NOT IN (SELECT uuid FROM channel_connections)"))
      return store_error();
    auto st =
        conn.prepare("SELECT id,message FROM kesh_wechat_pending WHERE connection_id=?1 AND bot_key=?2 ORDER BY id");
    if (!st || !st->bind_all(connection_id, bot_key)) return store_error();
    std::vector<std::int64_t> unreadable;
    for (;;) {
      auto row = st->step();
      if (!row) return store_error();
      if (!*row) break;
      if (auto message = read_pending_record(st->text(1)))
        out.push_back(std::move(*message));
      else
        unreadable.push_back(st->i64(0));
    }
    // A row that cannot be read would only fail again at every start.
    for (auto id : unreadable)
      if (!conn.execute("DELETE FROM kesh_wechat_pending WHERE id=?1", id)) return store_error();
    return std::move(out);
  });
}

Msg<void> remove_pending(Connection& conn, std::string_view connection_id, std::string_view bot_key,
                         std::string_view event_key) {
  if (!conn.has_table("kesh_wechat_pending")) return {};
  if (!conn.execute("DELETE FROM kesh_wechat_pending WHERE connection_id=?1 AND bot_key=?2 AND event_key=?3",
                    connection_id, bot_key, event_key))
    return store_error();
  return {};
}

Msg<void> remove_pending(const Store& store, std::string_view connection_id, std::string_view bot_key,
                         std::string_view event_key) {
  return store.write([&](Connection& conn) { return remove_pending(conn, connection_id, bot_key, event_key); });
}

}  // namespace tovira_app_server::channels::wechat::transport
