#include "agent_server/channels/wecom/wecom.hpp"

#include <limits>

#include "agent_server/channels/stream_inbox/stream_inbox.hpp"
#include "agent_server/channels/texts.hpp"
#include "agent_server/channels/wecom/texts.hpp"
#include "agent_server/channels/workers/stream_bot.hpp"
#include "platform/base64/base64.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/text/text.hpp"

using tovira::platform::Result;

namespace tovira_app_server::channels::wecom {

namespace json = tovira::platform::json;
namespace text = tovira::platform::text;
namespace url = tovira::platform::url;

namespace {

bool control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// Whether valid UTF-8 text holds a control character.
bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (control(b)) return true;
      ++i;
      continue;
    }
    std::string_view one = text::take_chars(s.substr(i), 1);
    if (one.empty()) return true;
    if (one.size() == 2) {
      char32_t c = ((b & 0x1f) << 6) | (static_cast<unsigned char>(one[1]) & 0x3f);
      if (control(c)) return true;
    }
    i += one.size();
  }
  return false;
}

// A valid identifier after trimming, as its trimmed form.
std::optional<std::string> trimmed_identifier(const Json& value) {
  auto s = json::as_str(value);
  if (!s) return std::nullopt;
  std::string_view t = text::trim(*s);
  if (!identifier(t)) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> member_identifier(const Json& object, std::string_view key) {
  const Json* v = json::get(object, key);
  if (!v) return std::nullopt;
  return trimmed_identifier(*v);
}

}  // namespace

bool identifier(std::string_view s) {
  return !s.empty() && s.size() <= texts::kMaxIdentifierBytes && text::valid_utf8(s) && !has_control(s);
}

std::string_view cut(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  return s.substr(0, text::floor_char_boundary(s, max));
}

std::string request_id(std::string_view prefix) {
  return std::string(prefix) + "-" + tovira::platform::crypto::uuid_v4_simple();
}

Result<std::optional<Bot>> Bot::load(const Store& store, Connection& conn, std::string_view connection_id) {
  return workers::load_bot<Bot>(store, conn, connection_id, texts::kChannelId, "bot_id", "bot_secret");
}

Json Bot::status(std::string_view state, std::uint32_t attempts, std::string_view last_error) const {
  return workers::status_document(workers::kWecom, plugin_uuid, connection_id, connection_name, state, attempts,
                                  last_error);
}

std::optional<Frame> Frame::read(std::string_view payload) {
  auto parsed = json::parse_strict(payload);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& v = *parsed;
  Frame f;
  if (const Json* cmd = json::get(v, "cmd")) {
    auto s = json::as_str(*cmd);
    if (!s) return std::nullopt;
    f.cmd = std::string(*s);
  }
  const Json* headers = json::get(v, "headers");
  if (!headers || !headers->is_object()) return std::nullopt;
  auto req = json::get_str(*headers, "req_id");
  if (!req) return std::nullopt;
  f.req_id = std::string(*req);
  if (const Json* body = json::get(v, "body")) f.body = *body;
  if (const Json* code = json::get(v, "errcode")) {
    auto n = json::as_i64(*code);
    if (!n || *n < std::numeric_limits<std::int32_t>::min() || *n > std::numeric_limits<std::int32_t>::max())
      return std::nullopt;
    f.errcode = static_cast<std::int32_t>(*n);
  }
  return f;
}

namespace media {

bool allowed(const Url& u, const Services& s) {
  if (u.scheme() != "https" || !u.username().empty() || !u.password().empty() || u.port() || u.fragment()) return false;
  const std::string& host = u.host();
  if (host.size() > s.file_domain.size() && host.ends_with(s.file_domain)) return true;
  // bucket "." label "." region domain, the bucket "prefix-…-account".
  if (host.size() <= s.storage_domain.size() || !host.ends_with(s.storage_domain)) return false;
  std::string_view rest(host.data(), host.size() - s.storage_domain.size());
  std::string label = "." + s.storage_label + ".";
  auto at = rest.find(label);
  if (at == std::string_view::npos) return false;
  std::string_view bucket = rest.substr(0, at);
  std::string_view region = rest.substr(at + label.size());
  std::string head = s.bucket_prefix + "-";
  std::string tail = "-" + s.bucket_account;
  if (bucket.size() < head.size() + tail.size() - 1 || !bucket.starts_with(head) || !bucket.ends_with(tail))
    return false;
  if (region.empty()) return false;
  for (char c : region)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
  return true;
}

Result<Media> Media::read(const Json& attachment, bool image, const Services& services) {
  auto address = json::get_str(attachment, "url");
  if (!address) return std::unexpected(std::string(texts::kNoAttachmentUrl));
  auto parsed = url::parse(*address);
  if (!parsed) return std::unexpected(std::string(texts::kBadAttachmentUrl));
  if (!allowed(*parsed, services)) return std::unexpected(std::string(texts::kUntrustedAttachmentUrl));
  Media m{std::move(*parsed), std::nullopt, image};
  if (auto key = json::get_str(attachment, "aeskey"); key && !text::trim(*key).empty()) {
    std::string_view k = text::trim(*key);
    auto decoded = tovira::platform::base64::decode(k);
    if (!decoded) {
      std::string padded(k);
      while (padded.size() % 4 != 0) padded.push_back('=');
      decoded = tovira::platform::base64::decode(padded);
    }
    if (!decoded || decoded->size() != 32) return std::unexpected(std::string(texts::kBadAttachmentKey));
    m.key = std::move(*decoded);
  }
  return m;
}

}  // namespace media

void collect_content(const Json& value, std::vector<std::string>& pieces, std::vector<media::Media>& list, bool quoted,
                     const Services& services) {
  auto type = json::get_str(value, "msgtype");
  if (!type) return;
  std::string piece;
  if (*type == "text") {
    const Json* t = json::get(value, "text");
    if (auto content = t ? json::get_str(*t, "content") : std::nullopt) piece = std::string(*content);
  } else if (*type == "voice") {
    const Json* v = json::get(value, "voice");
    auto content = v ? json::get_str(*v, "content") : std::nullopt;
    piece = content && !text::trim(*content).empty() ? std::string(*content) : std::string(texts::kNoTranscript);
  } else if (*type == "video") {
    piece = texts::kVideo;
  } else if (*type == "image" || *type == "file") {
    bool image = *type == "image";
    if (list.size() >= texts::kMaxAttachments) {
      piece = texts::kTooManyAttachments;
    } else {
      const Json* object = json::get(value, *type);
      auto m = media::Media::read(object ? *object : Json(), image, services);
      if (!m) {
        piece = m.error().message;
      } else {
        list.push_back(std::move(*m));
        piece = image ? texts::kImage : texts::kFile;
      }
    }
  } else if (*type == "mixed") {
    const Json* mixed = json::get(value, "mixed");
    const Json* items = mixed ? json::get(*mixed, "msg_item") : nullptr;
    if (items && items->is_array())
      for (const Json& item : *items) {
        auto kind = json::get_str(item, "msgtype");
        if (kind && (*kind == "text" || *kind == "image")) collect_content(item, pieces, list, quoted, services);
      }
    return;
  }
  std::string_view t = text::trim(piece);
  if (t.empty()) return;
  pieces.push_back(quoted ? text::fill(texts::kQuoted, t) : std::string(t));
}

std::optional<Inbound> Inbound::read(Frame frame, const Bot& bot, const Services& services) {
  const Json& body = frame.body;
  if (auto aibot = json::get_str(body, "aibotid"); aibot && !aibot->empty() && *aibot != bot.bot_id)
    return std::nullopt;
  const Json* from = json::get(body, "from");
  auto user = from ? member_identifier(*from, "userid") : std::nullopt;
  if (!user) return std::nullopt;
  auto chat = member_identifier(body, "chatid");
  auto msgid = member_identifier(body, "msgid");
  if (!identifier(frame.req_id)) return std::nullopt;
  std::vector<std::string> pieces;
  Inbound in;
  collect_content(body, pieces, in.media, false, services);
  if (const Json* quote = json::get(body, "quote")) collect_content(*quote, pieces, in.media, true, services);
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) joined.push_back('\n');
    joined += pieces[i];
  }
  in.text = std::string(text::take_chars(joined, texts::kMaxTextChars));
  if (text::trim(in.text).empty() && in.media.empty()) return std::nullopt;
  in.chat_key = chat ? *chat : *user;
  in.chat_name = chat ? text::fill(texts::kGroupName, *chat) : text::fill(texts::kDirectName, *user);
  if (chat) {
    in.group = true;
    in.sender_id = *user;
  }
  in.message_id = msgid ? std::move(*msgid) : frame.req_id;
  in.request_id = std::move(frame.req_id);
  return in;
}

delivery::Pending Inbound::pending() const {
  delivery::Pending p;
  p.event_key = stream_inbox::digest(message_id);
  p.chat_key = chat_key;
  p.sender = group ? sender_id : std::string();
  p.text = text;
  Json attachments = Json::array();
  for (const auto& m : media) {
    Json item = Json::object();
    item["url"] = m.url.href();
    item["key"] = m.key ? Json(tovira::platform::base64::encode(*m.key)) : Json(nullptr);
    item["image"] = m.image;
    attachments.push_back(std::move(item));
  }
  Json record = Json::object();
  record["requestId"] = request_id;
  record["messageId"] = message_id;
  record["chatName"] = chat_name;
  record["media"] = std::move(attachments);
  p.message = std::move(record);
  return p;
}

std::optional<Inbound> Inbound::of(const delivery::Pending& pending, const Services& services) {
  auto request = json::get_str(pending.message, "requestId");
  auto message = json::get_str(pending.message, "messageId");
  auto name = json::get_str(pending.message, "chatName");
  const Json* attachments = json::get(pending.message, "media");
  if (!request || !message || !name || !attachments || !attachments->is_array()) return std::nullopt;
  Inbound in;
  in.chat_key = pending.chat_key;
  in.chat_name = std::string(*name);
  in.message_id = std::string(*message);
  in.request_id = std::string(*request);
  in.text = pending.text;
  in.group = !pending.sender.empty();
  in.sender_id = pending.sender;
  for (const Json& item : *attachments) {
    auto address = json::get_str(item, "url");
    const Json* image = json::get(item, "image");
    if (!address || !image || !image->is_boolean()) return std::nullopt;
    auto parsed = url::parse(*address);
    // Checked again: only WeCom's own hosts are ever downloaded from.
    if (!parsed || !media::allowed(*parsed, services)) return std::nullopt;
    media::Media m{std::move(*parsed), std::nullopt, image->get<bool>()};
    if (auto key = json::get_str(item, "key")) {
      auto decoded = tovira::platform::base64::decode(*key);
      if (!decoded || decoded->size() != 32) return std::nullopt;
      m.key = std::move(*decoded);
    }
    in.media.push_back(std::move(m));
  }
  return in;
}

Json send_frame(std::string_view request_id, std::string_view chat, std::string_view content) {
  Json markdown = Json::object();
  markdown["content"] = cut(content, texts::kMaxContentBytes);
  Json body = Json::object();
  body["chatid"] = chat;
  body["msgtype"] = "markdown";
  body["markdown"] = std::move(markdown);
  Json headers = Json::object();
  headers["req_id"] = request_id;
  Json frame = Json::object();
  frame["cmd"] = texts::kSend;
  frame["headers"] = std::move(headers);
  frame["body"] = std::move(body);
  return frame;
}

Json stream_frame(const Inbound& message, std::string_view content, bool finish) {
  Json stream = Json::object();
  stream["id"] = message.message_id;
  stream["content"] = cut(content, texts::kMaxContentBytes);
  stream["finish"] = finish;
  Json body = Json::object();
  body["msgtype"] = "stream";
  body["stream"] = std::move(stream);
  Json headers = Json::object();
  headers["req_id"] = message.request_id;
  Json frame = Json::object();
  frame["cmd"] = texts::kRespond;
  frame["headers"] = std::move(headers);
  frame["body"] = std::move(body);
  return frame;
}

}  // namespace tovira_app_server::channels::wecom
