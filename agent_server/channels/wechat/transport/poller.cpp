#include "agent_server/channels/wechat/transport/poller.hpp"

#include <variant>

#include "agent_server/channels/wechat/login.hpp"
#include "agent_server/channels/wechat/media/receive.hpp"
#include "agent_server/channels/wechat/texts.hpp"
#include "agent_server/channels/delivery/waiting_room.hpp"
#include "agent_server/channels/wechat/transport/pending.hpp"
#include "agent_server/channels/workers/workers.hpp"
#include "platform/async/cancelled.hpp"
#include "platform/async/join_set.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/select.hpp"
#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "platform/result/result.hpp"
#include "platform/result/discard.hpp"

namespace tovira_app_server::channels::wechat::transport {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;
namespace text = tovira::platform::text;
using std::chrono::milliseconds;
using tovira::platform::Result;

std::vector<std::string> pieces(std::string_view answer) {
  return delivery::cut_chars(answer, kMaxAnswerChars, kPieceChars);
}

std::string client_id(std::string_view bot_id, std::string_view event_key, std::size_t index) {
  std::string source = std::string(bot_id) + ":" + std::string(event_key) + ":" + std::to_string(index);
  return "tovira-" + hash(source).substr(0, 32);
}

namespace {

// The worker's status document in the store's status map, replacing its earlier one.
void report_state(const Store& store, const Bot& bot, std::string_view state, std::uint32_t attempts,
                  std::string_view error) {
  store.set_status(bot.connection_id, bot.status(state, attempts, error));
}

constexpr std::string_view kSendMessage = "sendmessage";
constexpr std::string_view kGetConfig = "getconfig";
constexpr std::string_view kSendTyping = "sendtyping";

// A poll's reply read: the messages to accept with the next cursor, or why there are none.
struct PollDone {
  Result<std::vector<Message>> outcome;
  std::string previous;
  std::string next;
  bool empty = true;  // the relay brought no message at all
  std::string note;   // on a message stepped past, too large to read
};

struct DeliveryDone {
  std::string chat;
  delivery::WaitingRoom::Lane lane;
};

// The note on a message stepped past, for the worker's status; the log has it too.
std::string skipped(const poll::Item& item) {
  auto sender = sender_of(item);
  tovira::platform::log::line(text::fill(texts::kSkippedLog, sender ? *sender : std::string("?")));
  return sender ? text::fill(texts::kSkippedTooLarge, *sender) : std::string(texts::kSkippedTooLargeUnknown);
}

// A pause while nothing else runs (the store could not be read back).
struct Paused {};

using Event = std::variant<PollDone, DeliveryDone, Paused>;

// The typing indicator, shown once while the agent works. Its own copies keep it alive on
// its own; `relay.cancel` drops it once the answer is there. Nothing of it is reported.
async::Task<void> send_typing(Relay relay, std::shared_ptr<tovira::platform::http::Client> client, Bot bot, Store store,
                              Message message) {
  (void)client;  // keeps the client alive while the indicator runs
  Json asked{{"ilink_user_id", message.from_user_id}, {"context_token", message.context_token}};
  auto asking = call<TypingConfig>(relay, bot.bot_token, kGetConfig, 10, std::move(asked));
  auto config = co_await std::move(asking);
  if (!config || !config->status.check() || config->typing_ticket.empty()) co_return;
  auto route = bot.route(store, message.from_user_id);
  if (!route || !*route) co_return;
  Json shown{{"ilink_user_id", message.from_user_id}, {"typing_ticket", config->typing_ticket}, {"status", 1}};
  auto showing = call<RelayStatus>(relay, bot.bot_token, kSendTyping, 10, std::move(shown));
  tovira::platform::discard(co_await std::move(showing));
}

// What WeChat differs in: routes through the bot's current check, media downloaded before
// the turn, the typing indicator while it runs, "sendmessage" pieces of 2,000 characters
// under client ids the relay knows again, so a repeated piece is not shown twice.
class WeChatCourier final : public delivery::Courier {
 public:
  WeChatCourier(Parts& parts, const Bot& bot, const Relay& relay, const std::string& media_base,
                async::CancellationToken cancel)
      : parts_(parts), bot_(bot), relay_(relay), media_base_(media_base), cancel_(std::move(cancel)) {}

  Result<std::optional<bindings::Route>> route(const delivery::Pending& message) override {
    return bot_.route(parts_.store, message.chat_key);
  }

  async::Task<Result<bool>> prepare(delivery::Pending& pending, std::string& text, InboundMedia& into) override {
    auto message = message_of(pending);
    if (!message) co_return false;
    message_ = std::move(*message);
    media::Receiving receiving{&parts_.agent->executor(), parts_.client.get(), media_base_,
                               parts_.endpoints.media_domain, cancel_};
    auto receiving_task = media::receive(message_->media, text, receiving);
    into = co_await std::move(receiving_task);
    // The route is read again after the downloads: they may have taken a while.
    co_return true;
  }

  // The typing indicator runs beside the answer and is dropped once the answer is there.
  async::Task<Reply> answer(delivery::Pending& pending, async::Task<Reply> turn) override {
    if (!message_) message_ = message_of(pending);
    auto typing_stop = cancel_.child();
    if (message_) {
      Relay typing_relay{relay_.client, relay_.base, relay_.identity, typing_stop};
      parts_.agent->executor().spawn(
          send_typing(std::move(typing_relay), parts_.client, bot_, parts_.store, *message_));
    }
    Reply reply = co_await std::move(turn);
    typing_stop.cancel();
    co_return reply;
  }

  std::vector<std::string> cut(std::string_view answer) const override { return pieces(answer); }
  bool repeat_safe() const override { return true; }

  async::Task<Result<void>> send(const delivery::Pending& message, std::size_t index,
                                 const std::string& piece) override {
    auto context = json::get_str(message.message, "contextToken");
    Json msg{{"from_user_id", bot_.ilink_bot_id},
             {"to_user_id", message.chat_key},
             {"context_token", context ? std::string(*context) : std::string()},
             {"client_id", client_id(bot_.ilink_bot_id, message.event_key, index)},
             {"message_type", 2},
             {"message_state", 2},
             {"item_list", Json::array({Json{{"type", 1}, {"text_item", {{"text", piece}}}}})}};
    Json body{{"msg", std::move(msg)}};
    auto sending = call<RelayStatus>(relay_, bot_.bot_token, kSendMessage, 15, std::move(body));
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(std::move(sent).error());
    if (auto checked = sent->check(); !checked) co_return std::unexpected(std::move(checked).error());
    co_return Result<void>();
  }

  void report(std::string_view error) override { report_state(parts_.store, bot_, workers::kRunning, 0, error); }

 private:
  Parts& parts_;
  const Bot& bot_;
  const Relay& relay_;
  const std::string& media_base_;
  async::CancellationToken cancel_;
  std::optional<Message> message_;
};

class Poller {
 public:
  Poller(Parts& parts, Bot bot, async::CancellationToken cancel, std::string relay_base, std::string media_base)
      : parts_(parts),
        bot_(std::move(bot)),
        cancel_(std::move(cancel)),
        relay_{parts.client.get(), std::move(relay_base), client_identity(), cancel_},
        media_base_(std::move(media_base)) {}

  async::Task<void> run();

 private:
  void report(std::string_view state, std::uint32_t attempts, std::string_view error) const {
    report_state(parts_.store, bot_, state, attempts, error);
  }
  async::Task<Event> poll_after(milliseconds delay);
  async::Task<PollDone> poll();
  // Takes a poll's batch in: receipts, the messages kept as the room decides and the next
  // cursor in one transaction. The messages to serve; none when the batch was stale.
  Result<std::optional<std::vector<delivery::Pending>>> accept(PollDone& done, delivery::WaitingRoom& room);
  async::Task<Event> deliver(delivery::WaitingRoom::Next next);
  async::Task<Event> pause(milliseconds delay);
  // Starts what may start now: deliveries, the next poll while the room takes messages in, a
  // pause when nothing runs.
  void start(delivery::WaitingRoom& room, async::JoinSet<Event>& tasks, bool& polling, milliseconds delay);

  Parts& parts_;
  Bot bot_;
  async::CancellationToken cancel_;
  Relay relay_;
  std::string media_base_;
  // The note on the last message stepped past, shown until a poll brings nothing more.
  std::string note_;
};

async::Task<Event> Poller::poll_after(milliseconds delay) {
  bool slept = co_await workers::pause(cancel_, delay);
  if (!slept) co_return PollDone{std::unexpected(std::string(texts::kStopped)), {}, {}};
  co_return co_await poll();
}

PollDone failed(PollDone& done, std::string error) {
  done.outcome = std::unexpected(std::move(error));
  return std::move(done);
}

async::Task<PollDone> Poller::poll() {
  PollDone done;
  {
    // A database moved away for a moment is a poll that failed, tried again later; the
    // worker does not end for it.
    auto snapshot = parts_.store.begin_read_existing();
    if (!snapshot) co_return failed(done, std::move(snapshot).error().message);
    auto stored = bot_.cursor(snapshot->conn());
    if (!stored) co_return failed(done, std::move(stored).error().message);
    done.previous = std::move(*stored);
  }
  Json body{{"get_updates_buf", done.previous}};
  auto polling = poll_updates(relay_, bot_.bot_token, kUpdatesSeconds, std::move(body));
  auto reply = co_await std::move(polling);
  if (!reply) co_return failed(done, std::move(reply).error().message);
  if (auto checked = reply->status.check(); !checked) co_return failed(done, std::move(checked).error().message);
  done.next = reply->get_updates_buf.empty() ? done.previous : reply->get_updates_buf;
  if (reply->cursor_too_long || done.next.size() > kMaxCursorBytes)
    co_return failed(done, std::string(texts::kCursorTooLong));
  std::vector<Message> messages;
  done.empty = reply->msgs.empty();
  for (std::size_t i = 0; i < reply->msgs.size(); ++i) {
    poll::Item& item = reply->msgs[i];
    // One too large to read is stepped past with the rest of the batch: the cursor that
    // follows the batch moves past it too.
    if (item.value.too_large) {
      done.note = skipped(item);
      continue;
    }
    auto object = message_object(item);
    item.value.text = std::string();
    if (!object) continue;
    if (auto message = Message::read(*object, done.next, i)) messages.push_back(std::move(*message));
  }
  done.outcome = std::move(messages);
  co_return done;
}

Result<std::optional<std::vector<delivery::Pending>>> Poller::accept(PollDone& done, delivery::WaitingRoom& room) {
  auto admission = room.admission();
  auto accepted = bot_.accept_batch(parts_.store, done.previous, done.next, std::move(*done.outcome), admission);
  if (accepted && *accepted) {
    if (!done.note.empty()) {
      note_ = done.note;
    } else if (done.empty) {
      note_.clear();
    }
    report(workers::kRunning, 0, note_);
  }
  return accepted;
}

async::Task<Event> Poller::deliver(delivery::WaitingRoom::Next next) {
  DeliveryDone done{next.message.chat_key, next.lane};
  WeChatCourier courier(parts_, bot_, relay_, media_base_, cancel_);
  auto serving = delivery::serve(parts_.store, *parts_.agent, courier, std::move(next.message), cancel_);
  // The delivery keeps its own record (the pending row) of how far it got.
  tovira::platform::discard(co_await std::move(serving));
  co_return done;
}

async::Task<Event> Poller::pause(milliseconds delay) {
  bool waited = co_await workers::pause(cancel_, delay);
  (void)waited;
  co_return Paused{};
}

void Poller::start(delivery::WaitingRoom& room, async::JoinSet<Event>& tasks, bool& polling, milliseconds delay) {
  for (;;) {
    auto next = room.next();
    if (!next) {
      report(workers::kRunning, 0, next.error().message);
      break;
    }
    if (!*next) break;
    tasks.spawn(deliver(std::move(**next)));
  }
  if (!polling && room.room_left() > 0) {
    tasks.spawn(poll_after(delay));
    polling = true;
  }
  if (tasks.empty()) tasks.spawn(pause(workers::backoff(1)));
}

async::Task<void> Poller::run() {
  async::JoinSet<Event> tasks(parts_.agent->executor());
  // A chat past its share of the room is answered the busy text at once, so polling goes on
  // and the relay's later messages of other chats are reached and served in their turn.
  delivery::WaitingRoom room(parts_.store, bot_.owner());
  bool polling = false;
  milliseconds delay{0};
  std::uint32_t failures = 0;

  // What an earlier worker took in and did not finish comes first.
  auto loading = delivery::load_at_start(parts_.store, bot_.owner(), cancel_);
  if (auto kept = co_await std::move(loading)) {
    for (auto& message : *kept) room.take(std::move(message));
  } else {
    report(workers::kStarting, 0, kept.error().message);  // the rows stay for the next worker
  }

  for (;;) {
    if (cancel_.is_cancelled()) break;
    start(room, tasks, polling, delay);
    auto joining = tasks.join_next();
    auto next = co_await async::select(cancel_, std::move(joining));
    if (!next.is_done()) break;
    auto joined = std::move(next).value();
    if (!joined || !*joined) continue;
    Event event = std::move(**joined);
    if (auto* ended = std::get_if<DeliveryDone>(&event)) {
      room.release(ended->chat, ended->lane);
      continue;
    }
    auto* polled = std::get_if<PollDone>(&event);
    if (!polled) continue;
    auto& done = *polled;
    polling = false;
    if (cancel_.is_cancelled()) break;
    auto accepted =
        done.outcome
            ? accept(done, room)
            : Result<std::optional<std::vector<delivery::Pending>>>(std::unexpected(std::move(done.outcome).error()));
    if (accepted && *accepted) {
      for (auto& message : **accepted) room.take(std::move(message));
      failures = 0;
      delay = kAfterBatch;
    } else if (accepted) {
      cancel_.cancel();
      break;
    } else {
      failures = workers::next_attempt(failures);
      report(workers::kRetrying, failures, accepted.error().message);
      delay = workers::backoff(failures);
    }
  }

  // Shutdown: the pending poll is abandoned; running deliveries share the token and end
  // soon. What they did not finish, and what still waits, stays pending for the next worker.
  for (;;) {
    auto joined = co_await tasks.join_next();
    if (!joined) break;
  }
}

}  // namespace

async::Task<void> run_worker(Parts parts, Bot bot, async::CancellationToken cancel) {
  report_state(parts.store, bot, workers::kStarting, 0, "");
  std::string relay_base;
  if (parts.override_base) {
    relay_base = *parts.override_base;
  } else {
    auto checked = relay_url(bot.base_url, parts.endpoints.relay_suffix);
    if (!checked) {
      report_state(parts.store, bot, workers::kFailed, 0, checked.error().message);
      co_await async::cancelled(cancel);
      co_return;
    }
    relay_base = checked->href();
  }
  std::string media_base = parts.override_base ? *parts.override_base : parts.endpoints.media_base;
  Poller poller(parts, std::move(bot), std::move(cancel), std::move(relay_base), std::move(media_base));
  co_await poller.run();
}

}  // namespace tovira_app_server::channels::wechat::transport
