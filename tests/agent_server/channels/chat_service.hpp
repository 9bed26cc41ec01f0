// A chat platform stand-in for the channel tests and the transport that serves one of its
// bots the way the stream transports do: every delivered event admitted once through the
// stream inbox and kept as pending, each chat served in order through the channels'
// delivery road (the route re-read before the reply and before every piece sent), what a
// stopped worker did not finish served by the next one. The bot is a WeCom-kind bot (plugin
// "wecom", its "bot_id" setting as identity), loaded from the real channel tables.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent_server/channels/bindings.hpp"
#include "agent_server/channels/channels.hpp"
#include "agent_server/channels/delivery/delivery.hpp"
#include "agent_server/channels/media/media.hpp"
#include "agent_server/channels/stream_inbox/inbox.hpp"
#include "agent_server/channels/stream_inbox/replies.hpp"
#include "agent_server/channels/workers/supervisor.hpp"
#include "agent_server/channels/workers/workers.hpp"
#include "agent_server/runtime/runtime.hpp"
#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace channel_test {

namespace ch = tovira_app_server::channels;
namespace workers = tovira_app_server::channels::workers;
namespace inbox = tovira_app_server::channels::stream_inbox;
namespace async = tovira::platform::async;
using Json = tovira::platform::json::Json;
namespace json = tovira::platform::json;
using tovira_app_server::runtime::ChannelSide;
using tovira_app_server::runtime::EventSink;
using tovira_app_server::runtime::Runtime;

inline constexpr std::string_view kChannel = "wecom";

struct ChatBot {
  std::string plugin_uuid;
  std::string connection_id;
  std::string connection_name;
  std::string bot_id;

  static tovira::platform::Result<std::optional<ChatBot>> load(const ch::Store&, ch::Connection& conn,
                                                               std::string_view id) {
    auto account = TRY(ch::account(conn, id));
    if (!account) return std::nullopt;
    auto plugin = TRY(ch::lookup(&conn, account->plugin_uuid));
    if (!plugin || !plugin->enabled || plugin->bundle->channel() != kChannel) return std::nullopt;
    if (!conn.has_table("plugin_configs")) return std::nullopt;
    auto st =
        conn.prepare("SELECT value FROM plugin_configs WHERE plugin_uuid=?1 AND connection_id=?2 AND key='bot_id'");
    if (!st) return std::unexpected(std::string(ch::texts::kStoreError));
    (void)st->bind(1, account->plugin_uuid);
    (void)st->bind(2, account->uuid);
    auto row = st->step();
    if (!row) return std::unexpected(std::string(ch::texts::kStoreError));
    if (!*row || st->text(0).empty()) return std::nullopt;
    return ChatBot{account->plugin_uuid, account->uuid, account->name, st->text(0)};
  }
  std::string identity() const { return bot_id; }
  Json status(std::string_view state, uint32_t attempts, std::string_view error) const {
    return workers::status_document(workers::kWecom, plugin_uuid, connection_id, connection_name, state, attempts,
                                    error);
  }
  friend bool operator==(const ChatBot&, const ChatBot&) = default;
};

struct Event {
  std::string chat;
  std::string id;
  std::string text;
};

// The remote side: what users send to the bot, and what the bot sent back.
class ChatService {
 public:
  void deliver(std::string chat, std::string id, std::string text) {
    std::lock_guard lock(mutex_);
    inbound_.push_back(Event{std::move(chat), std::move(id), std::move(text)});
  }
  // Several events arriving together: the transport takes them all in one round.
  void deliver_all(std::vector<Event> events) {
    std::lock_guard lock(mutex_);
    for (auto& e : events) inbound_.push_back(std::move(e));
  }
  std::optional<Event> take() {
    std::lock_guard lock(mutex_);
    if (inbound_.empty()) return std::nullopt;
    Event e = std::move(inbound_.front());
    inbound_.pop_front();
    return e;
  }
  void send(const std::string& chat, const std::string& text) {
    std::function<void(std::size_t)> hook;
    std::size_t n = 0;
    {
      std::lock_guard lock(mutex_);
      sent_.emplace_back(chat, text);
      n = sent_.size();
      hook = after_send;
      cv_.notify_all();
    }
    if (hook) hook(n);
  }
  std::vector<std::pair<std::string, std::string>> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  bool wait_sent(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return sent_.size() >= n; });
  }
  void note_served(const std::string& id) {
    std::lock_guard lock(mutex_);
    served_.push_back(id);
    cv_.notify_all();
  }
  bool wait_served(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return served_.size() >= n; });
  }
  std::vector<std::string> served() {
    std::lock_guard lock(mutex_);
    return served_;
  }

  // Runs after each piece the bot sent, with the number sent so far (tests change routes here).
  std::function<void(std::size_t)> after_send;
  std::atomic<int> workers_started{0};

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Event> inbound_;
  std::vector<std::pair<std::string, std::string>> sent_;
  std::vector<std::string> served_;
};

inline std::vector<std::string> pieces(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (true) {
    auto end = text.find("\n\n", at);
    out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) return out;
    at = end + 2;
  }
}

// The stand-in's courier: pieces are the answer's paragraphs, sent to the service.
class ChatCourier final : public ch::delivery::Courier {
 public:
  ChatCourier(const ChatBot& bot, const ch::Store& store, ChatService& service)
      : bot_(bot), store_(store), service_(service) {}
  tovira::platform::Result<std::optional<ch::bindings::Route>> route(const ch::delivery::Pending& m) override {
    return inbox::route(store_, bot_, kChannel, m.chat_key, m.sender);
  }
  async::Task<ch::Reply> answer(ch::delivery::Pending& m, async::Task<ch::Reply> turn) override {
    ch::Reply reply = co_await std::move(turn);
    service_.note_served(std::string(json::get_str(m.message, "id").value_or("")));
    co_return reply;
  }
  std::vector<std::string> cut(std::string_view answer) const override { return pieces(std::string(answer)); }
  bool repeat_safe() const override { return false; }
  async::Task<tovira::platform::Result<void>> send(const ch::delivery::Pending& m, std::size_t,
                                                   const std::string& piece) override {
    service_.send(m.chat_key, piece);
    co_return tovira::platform::Result<void>();
  }
  void report(std::string_view error) override { workers::report_worker(store_, bot_, workers::kRunning, 0, error); }

 private:
  const ChatBot& bot_;
  const ch::Store& store_;
  ChatService& service_;
};

inline async::Task<void> transport(ChatBot bot, async::CancellationToken cancel, ch::Store store,
                                   std::shared_ptr<const ch::Agent> agent, std::shared_ptr<ChatService> service) {
  ++service->workers_started;
  workers::report_worker(store, bot, workers::kStarting, 0, "");
  workers::report_worker(store, bot, workers::kRunning, 0, "");
  auto box = inbox::queue_of(store, bot, kChannel);
  if (auto kept = ch::delivery::load(store, inbox::owner(bot, kChannel)))
    for (auto& m : *kept) box.take(std::move(m));
  while (!cancel.is_cancelled()) {
    while (auto e = service->take()) {
      std::string key = inbox::digest(e->id);
      ch::delivery::Pending kept;
      kept.text = e->text;
      kept.message = Json::object({{"id", e->id}});
      auto admission = box.admission();
      auto outcome = inbox::record(store, bot, kChannel, key, e->chat, "", admission, {}, &kept);
      if (outcome && *outcome == inbox::Outcome::Accepted) box.take(std::move(kept));
    }
    for (;;) {
      auto next = box.next();
      if (!next || !*next) break;
      ChatCourier courier(bot, store, *service);
      std::string chat = (*next)->message.chat_key;
      bool done = co_await ch::delivery::serve(store, *agent, courier, std::move((*next)->message), cancel);
      box.release(chat, (*next)->lane);
      if (!done) break;
    }
    bool slept = co_await workers::pause(cancel, std::chrono::milliseconds(10));
    if (!slept) break;
  }
}

inline workers::MakeFactory<ChatBot> chat_transport(std::shared_ptr<ChatService> service) {
  return [service](std::shared_ptr<const ch::Agent> agent, std::shared_ptr<tovira::platform::http::Client>,
                   ch::Store store) {
    return workers::Factory<ChatBot>([service, agent, store](ChatBot bot, async::CancellationToken cancel) {
      return transport(std::move(bot), std::move(cancel), store, agent, service);
    });
  };
}

}  // namespace channel_test
