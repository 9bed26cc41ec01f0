/*
 * Adapts five chat platforms' fake servers to the ChatKind interface, so one test can drive any of
 * them. `configure` stores an enabled connection, `supervisor_at` builds the bot side from the
 * text of `address`, `send` turns a ChatMessage into the platform's own event, and `received`
 * turns what the fake recorded back into chat key and text pairs. Where a reply names only the
 * request or message it answers, `send` notes the chat under that id first and `received` looks it
 * up. The kinds that can redeliver also keep their sent events and compare them with the
 * acknowledgements the fake saw.
 */
#include "tests/support/channel_kinds.hpp"

#include <algorithm>

#include <map>
#include <mutex>
#include <set>

#include "agent_server/channels/dingtalk/dingtalk.hpp"
#include "agent_server/channels/feishu/feishu.hpp"
#include "agent_server/channels/telegram/supervisor.hpp"
#include "agent_server/channels/wechat/login.hpp"
#include "agent_server/channels/wechat/transport/supervisor.hpp"
#include "agent_server/channels/wecom/wecom.hpp"
#include "agent_server/desktop_plugins/desktop_plugins.hpp"
#include "tests/support/fake_dingtalk.hpp"
#include "tests/support/fake_feishu.hpp"
#include "tests/support/fake_telegram.hpp"
#include "tests/support/fake_wechat_relay.hpp"
#include "tests/support/fake_wecom.hpp"
#include "platform/result/result.hpp"

namespace tovira::testing {

namespace ch = tovira_app_server::channels;
namespace settings = tovira_app_server::desktop_plugins::settings;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Handed to the supervisors of four kinds; Telegram's takes a Timing pair instead.
constexpr std::chrono::milliseconds kPass{100};

// A channel without a bundle aborts the process, so callers can use the reference unchecked.
const ch::Bundle& bundle(std::string_view channel) {
  for (const ch::Bundle* b : ch::BUNDLES())
    if (b->channel() == channel) return *b;
  std::abort();
}

// A connection of the kind with its settings, the plugin installed and enabled.
std::string connect(const ch::Store& store, std::string_view channel,
                    const std::vector<std::pair<std::string, std::string>>& values) {
  const ch::Bundle& b = bundle(channel);
  // The steps depend on each other: the plugin's uuid is needed for the account, and the account's
  // uuid for its settings. TRY leaves at the first failure, so the plugin is enabled only after
  // every setting was written.
  auto made = store.write([&](ch::Connection& conn) -> tovira::platform::Result<ch::Account> {
    auto plugin = TRY(ch::resolve(&conn, b));
    TRY(ch::persist_plugin(store.path(), conn, plugin));
    auto account = TRY(ch::create_account(conn, plugin.uuid, std::string(b.name())));
    auto definitions = TRY(settings::definitions(b.manifest()));
    for (const auto& [key, value] : values)
      TRY(settings::write_scope(store.path(), conn, plugin.uuid, account.uuid, key, value, definitions, false));
    if (!conn.execute("UPDATE plugins SET enabled=1 WHERE uuid=?1", plugin.uuid))
      return std::unexpected(std::string("enable"));
    return account;
  });
  // Any failure becomes an empty uuid and its reason is dropped, so a caller tests the result for
  // emptiness.
  return made ? made->uuid : std::string();
}

// Keeps empty pieces and returns at least one: "a|b" gives "a" and "b", "a|" gives "a" and "", and
// an empty text gives a single empty piece.
std::vector<std::string> split(const std::string& text, char at) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    auto end = text.find(at, from);
    out.push_back(text.substr(from, end == std::string::npos ? std::string::npos : end - from));
    if (end == std::string::npos) return out;
    from = end + 1;
  }
}

// Telegram knows chats and users by number, so names are turned into numbers on the way in, and
// `received` gives the numbers as text, the form `chat_key` returns.
class Telegram final : public ChatKind {
 public:
  std::string_view channel() const override { return "telegram"; }
  std::string address() const override { return fake_.base_url(); }
  std::string configure(const ch::Store& store) override { return connect(store, channel(), {{"bot_token", kToken}}); }
  void send(const ChatMessage& m) override {
    // A direct chat named like its sender gets the sender's number, as in Telegram, where a
    // private chat has its user's id.
    std::int64_t chat = chat_id(m.chat, m.group);
    std::string user = sender_id(m.sender);
    json message = {
        {"message_id", next_message_++},
        {"from", {{"id", std::stoll(user)}, {"is_bot", false}, {"username", m.sender}}},
        {"chat", {{"id", chat}, {"type", m.group ? "group" : "private"}, {"title", m.group ? m.chat : ""}}}};
    if (m.group) {
      // In a group the text opens with a mention of the bot, and the entity marks exactly that
      // part: for a bot named "kinds_bot" it starts at 0 and is 10 long, the @ included. The
      // length is in bytes, which equals Telegram's UTF-16 count for an ASCII name.
      std::string mention = "@" + fake_.bot_username();
      message["text"] = mention + " " + m.text;
      message["entities"] = json::array({{{"type", "mention"}, {"offset", 0}, {"length", mention.size()}}});
    } else {
      message["text"] = m.text;
    }
    fake_.push(json{{"message", message}}.dump());
  }
  std::string chat_key(const std::string& chat, bool group) const override {
    return std::to_string(chat_id(chat, group));
  }
  std::string sender_id(const std::string& name) const override { return std::to_string(number(name)); }
  std::vector<Received> received() const override {
    std::vector<Received> out;
    for (const auto& s : fake_.sent()) out.emplace_back(std::to_string(s.chat_id), s.text);
    return out;
  }
  void hold_empty_polls(std::chrono::milliseconds hold) override { fake_.hold_empty_polls(hold); }
  std::optional<std::chrono::steady_clock::time_point> handed_over() const override { return fake_.handed_over(); }
  std::string diagnose() const override {
    // Calls and messages taken are counted apart, so a sendMessage the fake did not take shows as
    // a difference. Each call is then listed with its chat and the first 12 bytes of its text;
    // parameters that don't parse to an object are left out of the list.
    std::string out = std::to_string(fake_.calls("sendMessage").size()) + " sendMessage calls, " +
                      std::to_string(fake_.sent().size()) + " taken; unconfirmed updates " +
                      std::to_string(fake_.unconfirmed());
    for (const auto& c : fake_.calls("sendMessage")) {
      auto params = json::parse(c.params, nullptr, false);
      if (params.is_object()) out += "\n  " + params["chat_id"].dump() + " " + params.value("text", "").substr(0, 12);
    }
    return out;
  }

 private:
  static constexpr const char* kToken = "616161:AAkinds_token-x";
  // A stable number for a name: users are numbered from 1001, a group gets its negative.
  std::int64_t number(const std::string& name) const {
    std::lock_guard lock(mutex_);
    // The candidate number is worked out before the insertion, from the names known so far: the
    // first name gets 1001, the second 1002, and a known name keeps its number. Const methods
    // reach this too, hence the mutable map and the lock.
    auto [it, added] = numbers_.try_emplace(name, 1001 + static_cast<std::int64_t>(numbers_.size()));
    return it->second;
  }
  // A user and a group of the same name share the number and differ only in sign, for instance
  // 1001 and -1001.
  std::int64_t chat_id(const std::string& chat, bool group) const { return group ? -number(chat) : number(chat); }

  FakeTelegram fake_{kToken};
  mutable std::mutex mutex_;
  mutable std::map<std::string, std::int64_t> numbers_;
  std::int64_t next_message_ = 1;
};

class Wechat final : public ChatKind {
 public:
  // The same token is given to the saved login in `configure`; the two must stay equal for the
  // relay to know the bot.
  Wechat() { relay_.set_bot_token("tok"); }
  std::string_view channel() const override { return "wechat"; }
  // A personal account's chats are one person's each: the relay has no group.
  bool groups() const override { return false; }
  std::string address() const override { return relay_.base_url(); }
  // This kind has no settings to write: its connection comes from a login, so a confirmed scan is
  // made up and saved through the application's own login code. Enabling the plugin is a separate
  // step, and a failure of either gives an empty id.
  std::string configure(const ch::Store& store) override {
    std::string plugin(bundle("wechat").uuid());
    ch::wechat::StatusResponse scanned{"confirmed", "bot@im.bot", "tok", "", "owner@im.wechat"};
    auto connection = ch::wechat::save_login(store, plugin, "", scanned, ch::wechat::kDefaultRelaySuffix);
    if (!connection || !store.toggle(plugin, true)) return {};
    return *connection;
  }
  // Only the sender, text and id reach the relay. A direct chat is known by its person, so a test
  // names the chat after the sender if it wants `chat_key` to match what `received` reports.
  void send(const ChatMessage& m) override {
    relay_.push_message(FakeWeChatRelay::text_message(m.sender, m.text, m.id));
  }
  std::string chat_key(const std::string& chat, bool) const override { return chat; }
  std::vector<Received> received() const override {
    std::vector<Received> out;
    // Reads the text of the first item only, so each shown message must have one with a
    // `text_item`; a missing recipient gives an empty chat key.
    for (const auto& m : relay_.shown())
      out.emplace_back(m.value("to_user_id", ""), m["item_list"][0]["text_item"].value("text", ""));
    return out;
  }
  void hold_empty_polls(std::chrono::milliseconds hold) override { relay_.set_hold(hold); }
  std::optional<std::chrono::steady_clock::time_point> handed_over() const override { return relay_.handed_over(); }

 private:
  FakeWeChatRelay relay_;
};

class Wecom final : public ChatKind {
 public:
  std::string_view channel() const override { return "wecom"; }
  std::string address() const override { return fake_.endpoint(); }
  std::string configure(const ch::Store& store) override {
    return connect(store, channel(), {{"bot_id", "bot-1"}, {"bot_secret", "s3cret"}});
  }
  bool ready() const override { return fake_.subscribed(); }
  std::size_t connections() const override { return fake_.subscriptions(); }
  // The exact opposite of `ready`: it is also true before the bot has first subscribed, so it
  // tells of a lost process only once `ready` has been true.
  bool gone() const override { return !fake_.subscribed(); }
  void send(const ChatMessage& m) override {
    // Message "7" travels as request "req-7" with message id "msg-7". The chat is noted before the
    // callback goes out, because an answer may come at once and carries only the request id. An
    // empty last argument stands for a direct chat.
    std::string req = "req-" + m.id;
    {
      std::lock_guard lock(mutex_);
      chats_[req] = chat_key(m.chat, m.group);
    }
    fake_.send(FakeWecom::text_callback(req, *receipt_id(m.id), m.sender, m.text, m.group ? m.chat : ""));
  }
  std::optional<std::string> receipt_id(const std::string& id) const override { return "msg-" + id; }
  std::string chat_key(const std::string& chat, bool) const override { return chat; }
  std::vector<Received> received() const override {
    std::vector<Received> out;
    std::lock_guard lock(mutex_);
    // A stream's finished frame, or a message pushed to the chat: each is one piece shown.
    for (const auto& f : fake_.frames()) {
      if (!f.is_object()) continue;
      std::string cmd = f.value("cmd", "");
      if (cmd == "aibot_respond_msg" && f["body"]["stream"].value("finish", false)) {
        // A stream's answer has no chat of its own: "req-7" leads back to the chat noted by
        // `send`, and an unknown request is still reported, under an empty key. A pushed message
        // names its chat itself.
        auto it = chats_.find(f["headers"].value("req_id", ""));
        out.emplace_back(it == chats_.end() ? std::string() : it->second, f["body"]["stream"].value("content", ""));
      } else if (cmd == "aibot_send_msg") {
        out.emplace_back(f["body"].value("chatid", ""), f["body"]["markdown"].value("content", ""));
      }
    }
    return out;
  }
  std::size_t unfinished_streams() const override {
    std::map<std::string, bool> finished;  // by request id
    for (const auto& f : fake_.replies()) {
      // A request starts as unfinished and stays finished once any of its frames says so, whatever
      // their number: frames false, false, true count as 0 unfinished streams, a lone false as 1.
      bool& done = finished[f["headers"].value("req_id", "")];
      done = done || f["body"]["stream"].value("finish", false);
    }
    return std::count_if(finished.begin(), finished.end(), [](const auto& entry) { return !entry.second; });
  }

 private:
  FakeWecom fake_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> chats_;  // by request id
};

class Feishu final : public ChatKind {
 public:
  std::string_view channel() const override { return "feishu"; }
  // Two endpoints are joined by a bar, which `supervisor_at` splits again; the order, API base
  // before socket, must match there.
  std::string address() const override { return fake_.api_base() + "|" + fake_.socket_url(); }
  std::string configure(const ch::Store& store) override {
    return connect(store, channel(), {{"app_id", "cli_app"}, {"app_secret", "s3cret"}});
  }
  bool ready() const override { return fake_.connected(); }
  bool gone() const override { return !fake_.connected(); }
  std::size_t connections() const override { return fake_.connections(); }
  std::optional<std::string> receipt_id(const std::string& id) const override { return "om_" + id; }
  void send(const ChatMessage& m) override {
    // Message "7" has message id "om_7" and event id "ev-7". Replies are matched by the first and
    // acknowledgements by the second, so both are recorded, and before the event is sent, since
    // the bot may react at once. The direct form takes no sender, only the chat.
    std::string id = *receipt_id(m.id);
    std::string event = m.group ? FakeFeishu::group_event(id, m.chat, sender_id(m.sender), m.text)
                                : FakeFeishu::text_event(id, m.chat, m.text);
    {
      std::lock_guard lock(mutex_);
      chats_[id] = chat_key(m.chat, m.group);
      events_.emplace_back("ev-" + m.id, event);
    }
    fake_.send_event(event, "ev-" + m.id);
  }
  // Feishu delivers an event again until the bot acknowledges it with code 200.
  void redeliver() override {
    std::set<std::string> done;
    for (const auto& f : fake_.received()) {
      // Frames that could not be read, that have another method or that carry no payload can't
      // acknowledge an event and are passed over.
      if (!f || f->method != 1 || !f->payload) continue;
      auto body = json::parse(*f->payload, nullptr, false);
      // The `message_id` header is compared with the event id ("ev-7"), not with the "om_7" of the
      // message. An answer with another code leaves the event due for redelivery.
      if (body.is_object() && body.value("code", 0) == 200)
        if (auto id = f->header("message_id")) done.insert(*id);
    }
    // Copied under the lock and sent after it is released, so the mutex is not held while the fake
    // sends. The id and payload are unchanged, which lets a bot recognise the repeat.
    std::vector<std::pair<std::string, std::string>> again;
    {
      std::lock_guard lock(mutex_);
      for (const auto& e : events_)
        if (!done.contains(e.first)) again.push_back(e);
    }
    for (const auto& [id, event] : again) fake_.send_event(event, id);
  }
  std::string chat_key(const std::string& chat, bool) const override { return chat; }
  std::string sender_id(const std::string& name) const override { return "ou_" + name; }
  std::vector<Received> received() const override {
    std::vector<Received> out;
    std::lock_guard lock(mutex_);
    for (const auto& [id, text] : fake_.replies()) {
      // Replies come keyed by the message they answer; one to an unknown message is kept with an
      // empty chat key, so it still counts as a piece.
      auto it = chats_.find(id);
      out.emplace_back(it == chats_.end() ? std::string() : it->second, text);
    }
    return out;
  }

 private:
  FakeFeishu fake_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> chats_;                 // by message id
  std::vector<std::pair<std::string, std::string>> events_;  // event id, payload
};

// Here no map from message to chat is needed: each callback carries a webhook made for its chat,
// and the call the bot makes to it tells which chat was answered.
class Dingtalk final : public ChatKind {
 public:
  std::string_view channel() const override { return "dingtalk"; }
  // The API base and the port, joined for `supervisor_at`, which reads the second part as a
  // number.
  std::string address() const override { return fake_.api_base() + "|" + std::to_string(fake_.port()); }
  std::string configure(const ch::Store& store) override {
    return connect(store, channel(), {{"client_id", "ding-app"}, {"client_secret", "s3cret"}});
  }
  bool ready() const override { return fake_.connected(); }
  bool gone() const override { return !fake_.connected(); }
  std::size_t connections() const override { return fake_.connections().size(); }
  std::optional<std::string> receipt_id(const std::string& id) const override { return "msg-" + id; }
  void send(const ChatMessage& m) override {
    std::string id = *receipt_id(m.id);
    // A group callback names both chat and sender, a direct one only the chat; both hand the bot
    // the webhook of `m.chat`.
    json data = m.group ? FakeDingtalk::group_callback(id, m.chat, m.sender, m.text, fake_.webhook(m.chat))
                        : FakeDingtalk::text_callback(id, m.chat, m.text, fake_.webhook(m.chat));
    std::string frame = FakeDingtalk::callback_frame("frame-" + m.id, data);
    {
      // Kept before sending, so `redeliver` knows the frame by the id its acknowledgement will
      // carry.
      std::lock_guard lock(mutex_);
      frames_.emplace_back("frame-" + m.id, frame);
    }
    fake_.send(std::move(frame));
  }
  // DingTalk delivers a callback again until the bot acknowledges it with code 200.
  void redeliver() override {
    std::set<std::string> done;
    for (const auto& text : fake_.acks()) {
      auto ack = json::parse(text, nullptr, false);
      // The headers are checked to be an object before the id is read from them, so a malformed
      // acknowledgement is ignored and its callback stays due.
      if (ack.is_object() && ack.value("code", 0) == 200 && ack["headers"].is_object())
        done.insert(ack["headers"].value("messageId", ""));
    }
    std::vector<std::pair<std::string, std::string>> again;
    {
      std::lock_guard lock(mutex_);
      for (const auto& f : frames_)
        if (!done.contains(f.first)) again.push_back(f);
    }
    for (const auto& [id, frame] : again) fake_.send(frame);
  }
  std::string chat_key(const std::string& chat, bool) const override { return chat; }
  std::vector<Received> received() const override {
    std::vector<Received> out;
    for (const auto& call : fake_.webhook_calls()) {
      // The chat is everything after "session=", whose length is the 8: a target ending in
      // "session=team" gives "team". It therefore has to be the last parameter.
      std::string chat = call.target.substr(call.target.find("session=") + 8);
      auto body = json::parse(call.body, nullptr, false);
      // A body that isn't a JSON object still counts as a piece, with an empty text.
      out.emplace_back(chat, body.is_object() ? body["text"].value("content", "") : std::string());
    }
    return out;
  }

 private:
  FakeDingtalk fake_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> frames_;  // frame id, frame
};

}  // namespace

ch::Supervisor ChatKind::supervisor_at(std::string_view channel, const std::string& address) {
  if (channel == "telegram") return ch::telegram::supervisor(address, ch::telegram::Timing{50ms, 10ms});
  if (channel == "wechat") return ch::wechat::transport::supervisor_at(address, kPass);
  if (channel == "wecom") {
    ch::wecom::Services services;
    services.endpoint = address;
    return ch::wecom::supervisor(services, kPass);
  }
  // `at` throws when the bar is missing. With "base|9443" the first part is the API base and the
  // second the socket URL for Feishu or the port for DingTalk.
  auto parts = split(address, '|');
  if (channel == "feishu") {
    ch::feishu::Services services;
    services.api_base = parts.at(0);
    services.endpoint_override = parts.at(1);
    return ch::feishu::supervisor(services, kPass);
  }
  // DingTalk is what remains after the other names, without a test of its own, so the caller must
  // pass one of the five channels.
  ch::dingtalk::Services services{parts.at(0), "127.0.0.1", "dingtalk.test",
                                  static_cast<std::uint16_t>(std::stoi(parts.at(1)))};
  return ch::dingtalk::supervisor(services, kPass);
}

std::unique_ptr<ChatKind> chat_kind(std::string_view channel) {
  if (channel == "telegram") return std::make_unique<Telegram>();
  if (channel == "wechat") return std::make_unique<Wechat>();
  if (channel == "wecom") return std::make_unique<Wecom>();
  if (channel == "feishu") return std::make_unique<Feishu>();
  if (channel == "dingtalk") return std::make_unique<Dingtalk>();
  return nullptr;
}

// A name listed here must also be handled by `chat_kind` and `supervisor_at`, or a test that runs
// over the list gets a null kind or the wrong supervisor.
std::vector<std::string_view> chat_kinds() { return {"telegram", "wechat", "wecom", "feishu", "dingtalk"}; }

}  // namespace tovira::testing
