#include "agent_server/channels/telegram/poller.hpp"

#include <utility>

#include "agent_server/channels/delivery/waiting_room.hpp"
#include "agent_server/channels/telegram/texts.hpp"
#include "agent_server/channels/workers/kinds.hpp"
#include "platform/async/runtime.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::channels::telegram {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;
using tovira::platform::Result;

delivery::Pending pending_of(std::int64_t update_id, const Inbound& message) {
  delivery::Pending p;
  p.event_key = std::to_string(update_id);
  p.chat_key = message.external_key;
  p.sender = message.group ? message.sender_id : std::string();
  p.text = message.text;
  Json record = Json::object();
  record["chatId"] = message.chat_id;
  record["threadId"] = message.thread_id ? Json(*message.thread_id) : Json(nullptr);
  p.message = std::move(record);
  return p;
}

namespace {

bindings::Sender sender_of(const Inbound& in) { return bindings::Sender{in.group, in.sender_id, in.sender_name}; }

// What Telegram differs in: routes checked against the running token, sendMessage to the
// chat (and its forum topic), 2000 characters a piece, and no way to tell a repeated piece.
class TelegramCourier final : public delivery::Courier {
 public:
  TelegramCourier(const Store& store, const Bot& bot, Api& api, std::function<void(std::string_view)> report)
      : store_(store), bot_(bot), api_(api), report_(std::move(report)) {}

  Result<std::optional<bindings::Route>> route(const delivery::Pending& message) override {
    auto read = read_route(message);
    if (!read) return std::unexpected(std::string(texts::kRouteCheckFailed));
    return read;
  }
  std::vector<std::string> cut(std::string_view answer) const override { return answer_pieces(answer); }
  bool repeat_safe() const override { return false; }
  async::Task<Result<void>> send(const delivery::Pending& message, std::size_t, const std::string& piece) override;
  void report(std::string_view error) override { report_(error); }

 private:
  Result<std::optional<bindings::Route>> read_route(const delivery::Pending& message) const {
    auto snapshot = TRY(store_.begin_read_existing());
    Connection& conn = snapshot.conn();
    auto loaded = TRY(bot(store_, conn, bot_.connection_id));
    if (!loaded || loaded->bot_token != bot_.bot_token) return std::nullopt;
    return bindings::read_route(conn, bot_.plugin_uuid, workers::kTelegram.channel_id, bot_.connection_id,
                                message.chat_key, message.sender);
  }

  const Store& store_;
  const Bot& bot_;
  Api& api_;
  std::function<void(std::string_view)> report_;
};

async::Task<Result<void>> TelegramCourier::send(const delivery::Pending& message, std::size_t,
                                                const std::string& piece) {
  const Json* chat = json::get(message.message, "chatId");
  auto chat_id = chat ? json::as_i64(*chat) : std::nullopt;
  if (!chat_id) co_return std::unexpected(std::string(texts::kRouteCheckFailed));
  std::optional<std::int64_t> thread;
  if (const Json* t = json::get(message.message, "threadId"); t && !t->is_null()) thread = json::as_i64(*t);
  auto sending = api_.send_message(*chat_id, piece, thread);
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent).error());
  co_return Result<void>();
}

// The poll loop's view of the channel store and the agent for one running bot.
class StoreCore final : public PollerCore {
 public:
  StoreCore(Store store, Bot bot, std::shared_ptr<const Agent> agent, async::CancellationToken cancel)
      : store_(std::move(store)),
        bot_(std::move(bot)),
        owner_{bot_.connection_id, std::string(workers::kTelegram.channel_id), bot_key(bot_.bot_token)},
        agent_(std::move(agent)),
        cancel_(std::move(cancel)) {}

  async::Task<tovira::platform::Result<std::vector<delivery::Pending>>> unhandled() override {
    auto loading = delivery::load_at_start(store_, owner_, cancel_);
    auto kept = co_await std::move(loading);
    if (!kept) co_return tovira::platform::fail(std::move(kept).error().message);
    co_return std::move(*kept);
  }

  tovira::platform::Result<std::optional<delivery::Pending>> admit(std::int64_t update_id, std::int64_t next_offset,
                                                                   const Inbound& message,
                                                                   delivery::Admission& admission) override {
    auto admitted = store_.write_existing([&](Connection& conn) -> Result<std::optional<delivery::Pending>> {
      auto route =
          TRY(observe(store_, conn, bot_, next_offset, message.external_key, message.display_name, sender_of(message)));
      if (!route) return std::nullopt;
      return TRY(delivery::keep(conn, owner_, pending_of(update_id, message), admission));
    });
    if (!admitted) return tovira::platform::fail(std::move(admitted).error().message);
    return std::move(*admitted);
  }

  tovira::platform::Result<std::vector<std::optional<delivery::Pending>>> reread(
      const std::vector<std::int64_t>& ids) override {
    return delivery::reread(store_, owner_, ids);
  }

  async::Task<bool> deliver(delivery::Pending message, Api& api) override {
    if (!agent_) co_return false;
    TelegramCourier courier(store_, bot_, api, [this](std::string_view error) {
      if (!cancel_.is_cancelled()) report(workers::kRunning, 0, error);
    });
    auto serving = delivery::serve(store_, *agent_, courier, std::move(message), cancel_);
    co_return co_await std::move(serving);
  }

  void report(std::string_view state, std::uint32_t attempts, std::string_view last_error) override {
    workers::report_worker(store_, bot_, state, attempts, last_error);
  }

 private:
  Store store_;
  Bot bot_;
  delivery::Owner owner_;
  std::shared_ptr<const Agent> agent_;
  async::CancellationToken cancel_;
};

}  // namespace

Poller::Poller(Store store, PollerSetup setup, async::CancellationToken cancel)
    : store_(std::move(store)), setup_(std::move(setup)), cancel_(std::move(cancel)) {}

async::Task<void> Poller::run(Bot bot) {
  auto offset = stored_offset(store_, bot);
  if (!offset) co_return;  // the supervisor starts the worker again on a later pass
  if (!setup_.agent) co_return;
  Api api(setup_.base_url, bot.bot_token, setup_.client, cancel_);
  StoreCore core(store_, bot, setup_.agent, cancel_);
  co_await run_poll_loop(setup_.agent->executor(), bot.bot_token, *offset, api, core, cancel_, setup_.timing);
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
