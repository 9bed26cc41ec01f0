#include "agent_server/channels/telegram/poller.hpp"

#include <set>
#include <utility>

#include "agent_server/channels/telegram/pending.hpp"
#include "agent_server/channels/telegram/texts.hpp"
#include "agent_server/channels/workers/kinds.hpp"

namespace tovira_app_server::channels::telegram {

namespace async = tovira::platform::async;

namespace {

bindings::Sender sender_of(const Inbound& in) { return bindings::Sender{in.group, in.sender_id, in.sender_name}; }

// The poll loop's view of the channel store and the agent for one running bot.
class StoreCore final : public PollerCore {
 public:
  StoreCore(Store store, Bot bot, AskAgent ask, async::CancellationToken cancel)
      : store_(std::move(store)),
        bot_(std::move(bot)),
        key_(bot_key(bot_.bot_token)),
        ask_(std::move(ask)),
        cancel_(std::move(cancel)) {}

  tovira::platform::Result<std::vector<PendingMessage>> unhandled() override {
    auto kept = load_pending(store_.path(), bot_.connection_id, key_);
    // Read once, before any delivery starts; the deliveries only look it up.
    if (kept)
      for (const auto& m : *kept) earlier_.insert(m.first);
    return kept;
  }

  tovira::platform::Result<bool> admit(std::int64_t update_id, std::int64_t next_offset,
                                       const Inbound& message) override {
    auto admitted = [&]() -> Msg<bool> {
      auto tx = TRY(store_.begin_write());
      auto route = TRY(observe(store_, tx.conn(), bot_, next_offset, message.external_key, message.display_name,
                               sender_of(message)));
      if (route) {
        auto kept = add_pending(tx.conn(), bot_.connection_id, key_, update_id, message);
        if (!kept) return std::unexpected(kept.error().text());
      }
      TRY(tx.commit());
      return route.has_value();
    }();
    if (!admitted) return tovira::platform::fail(std::move(admitted).error());
    return *admitted;
  }

  async::Task<Delivered> deliver(std::int64_t update_id, const Inbound& message, Api& api) override {
    auto route = current_route(message);
    if (!route) co_return Delivered{true, std::string(texts::kRouteCheckFailed)};
    if (!*route) co_return Delivered{};
    bindings::Route kept = std::move(**route);
    if (!ask_) co_return Delivered{};
    AgentAnswer answer =
        co_await ask_(kept, message.text, std::to_string(update_id), cancel_, earlier_.contains(update_id));
    // A worker stopping mid-turn leaves the message for the next one.
    if (cancel_.is_cancelled()) co_return Delivered{false, std::nullopt};
    if (!answer) co_return Delivered{true, std::move(answer).error()};
    if (!*answer) co_return Delivered{};
    for (auto& piece : answer_pieces(**answer)) {
      auto active = route_active(store_, bot_, kept);
      if (!active) co_return Delivered{true, std::string(texts::kRouteCheckFailed)};
      if (!*active) break;  // revoked or changed while answering: the rest is dropped
      // Once the agent has answered, the message is handled whatever becomes of the pieces: a
      // piece cut short by the worker stopping may have reached the chat, and answering the
      // message again would run its turn twice.
      auto delivered = co_await api.send_message(message.chat_id, std::move(piece), message.thread_id);
      if (!delivered) {
        if (cancel_.is_cancelled()) co_return Delivered{};
        co_return Delivered{true, std::move(delivered).error()};
      }
    }
    co_return Delivered{};
  }

  tovira::platform::Result<void> handled(std::int64_t update_id) override {
    return remove_pending(store_.path(), bot_.connection_id, key_, update_id);
  }

  void report(std::string_view state, std::uint32_t attempts, std::string_view last_error) override {
    workers::report_worker(store_, bot_, state, attempts, last_error);
  }

 private:
  // The chat's route now, for this bot only while it is still the configured one.
  Msg<std::optional<bindings::Route>> current_route(const Inbound& message) const {
    auto snapshot = TRY(store_.begin_read());
    if (!snapshot) return std::nullopt;
    Connection& conn = snapshot->conn();
    auto loaded = TRY(bot(store_, conn, bot_.connection_id));
    if (!loaded || loaded->bot_token != bot_.bot_token) return std::nullopt;
    return bindings::read_route(conn, bot_.plugin_uuid, workers::kTelegram.channel_id, bot_.connection_id,
                                message.external_key, message.group ? std::string_view(message.sender_id) : "");
  }

  Store store_;
  Bot bot_;
  std::string key_;
  AskAgent ask_;
  async::CancellationToken cancel_;
  std::set<std::int64_t> earlier_;  // the update ids an earlier run left pending
};

}  // namespace

Poller::Poller(Store store, PollerSetup setup, async::CancellationToken cancel)
    : store_(std::move(store)), setup_(std::move(setup)), cancel_(std::move(cancel)) {}

async::Task<void> Poller::run(Bot bot) {
  auto offset = stored_offset(store_, bot);
  if (!offset) co_return;  // the supervisor starts the worker again on a later pass
  Api api(setup_.base_url, bot.bot_token, setup_.client, cancel_);
  StoreCore core(store_, bot, setup_.ask, cancel_);
  co_await run_poll_loop(*setup_.executor, bot.bot_token, *offset, api, core, cancel_, setup_.timing);
}

namespace {

async::Task<void> run_worker(Store store, PollerSetup setup, Bot bot, async::CancellationToken cancel) {
  Poller poller(std::move(store), std::move(setup), std::move(cancel));
  co_await poller.run(std::move(bot));
}

}  // namespace

workers::Factory<Bot> worker_factory(Store store, PollerSetup setup) {
  return [store = std::move(store), setup = std::move(setup)](Bot bot, async::CancellationToken cancel) {
    return run_worker(store, setup, std::move(bot), std::move(cancel));
  };
}

}  // namespace tovira_app_server::channels::telegram
