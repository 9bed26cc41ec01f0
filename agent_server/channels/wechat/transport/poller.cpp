#include "agent_server/channels/wechat/transport/poller.hpp"

#include <atomic>
#include <deque>
#include <map>
#include <set>
#include <variant>

#include "agent_server/channels/wechat/login.hpp"
#include "agent_server/channels/wechat/media/receive.hpp"
#include "agent_server/channels/wechat/texts.hpp"
#include "agent_server/channels/wechat/transport/pending.hpp"
#include "agent_server/channels/workers/workers.hpp"
#include "platform/async/cancelled.hpp"
#include "platform/async/join_set.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/select.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::channels::wechat::transport {

namespace async = tovira::platform::async;
namespace text = tovira::platform::text;
using std::chrono::milliseconds;

std::vector<std::string> pieces(std::string_view answer) {
  std::string_view kept = text::take_chars(answer, kMaxAnswerChars);
  std::vector<std::string> out;
  while (!kept.empty()) {
    std::string_view piece = text::take_chars(kept, kPieceChars);
    out.emplace_back(piece);
    kept.remove_prefix(piece.size());
  }
  return out;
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

constexpr std::string_view kGetUpdates = "getupdates";
constexpr std::string_view kSendMessage = "sendmessage";
constexpr std::string_view kGetConfig = "getconfig";
constexpr std::string_view kSendTyping = "sendtyping";

// An accepted message with what a give-back needs: the cursor its batch was fetched with and
// the batch's place in the order of acceptance. One served from the pending rows an earlier
// worker left is never given back to the relay: its row keeps it for the next worker.
struct Queued {
  Message message;
  std::string batch_previous;
  std::uint64_t batch = 0;
  bool from_pending = false;
};

struct PollDone {
  Msg<std::optional<std::vector<Message>>> outcome;
  std::string previous;
  std::string next;
};

struct DeliveryDone {
  std::string chat;
};

// A message being answered; `answered` turns true as soon as the chat has had its answer (or
// the message needs none), so a worker stopped at any point knows what to give back.
struct InHand {
  Queued queued;
  std::shared_ptr<std::atomic<bool>> answered;
};

using Event = std::variant<PollDone, DeliveryDone>;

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
  auto sent = co_await std::move(showing);
  (void)sent;
}

class Poller {
 public:
  Poller(Parts& parts, Bot bot, async::CancellationToken cancel, std::string relay_base, std::string media_base)
      : parts_(parts),
        bot_(std::move(bot)),
        cancel_(std::move(cancel)),
        relay_{parts.client.get(), std::move(relay_base), client_identity(), cancel_},
        media_base_(std::move(media_base)) {}

  async::Task<void> run();
  // Gives the unanswered messages back to the relay's cursor (Bot::take_back).
  void give_back(const std::deque<Queued>& waiting, const std::map<std::string, InHand>& running);

 private:
  void report(std::string_view state, std::uint32_t attempts, std::string_view error) const {
    report_state(parts_.store, bot_, state, attempts, error);
  }
  async::Task<Event> poll_after(milliseconds delay);
  async::Task<PollDone> poll();
  async::Task<Event> deliver(Queued queued, std::shared_ptr<std::atomic<bool>> answered);
  async::Task<Msg<void>> answer(const Message& message, bool resumed, std::atomic<bool>& answered);

  Parts& parts_;
  Bot bot_;
  async::CancellationToken cancel_;
  Relay relay_;
  std::string media_base_;
  std::optional<std::string> committed_;  // the cursor this worker stored last, once it has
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
    auto conn = parts_.store.open(false);
    if (!conn) co_return failed(done, std::move(conn).error());
    if (!*conn) {
      done.outcome = std::nullopt;
      co_return done;
    }
    auto stored = bot_.cursor(**conn);
    if (!stored) co_return failed(done, std::move(stored).error());
    done.previous = std::move(*stored);
  }
  Json body{{"get_updates_buf", done.previous}};
  auto polling = call<Updates>(relay_, bot_.bot_token, kGetUpdates, kUpdatesSeconds, std::move(body));
  auto reply = co_await std::move(polling);
  if (!reply) co_return failed(done, std::move(reply).error());
  if (auto checked = reply->status.check(); !checked) co_return failed(done, std::move(checked).error());
  done.next = reply->get_updates_buf.empty() ? done.previous : reply->get_updates_buf;
  if (done.next.size() > kMaxCursorBytes) co_return failed(done, std::string(texts::kCursorTooLong));
  std::vector<Message> messages;
  for (std::size_t i = 0; i < reply->msgs.size(); ++i) {
    if (auto message = Message::read(reply->msgs[i], done.next, i)) messages.push_back(std::move(*message));
  }
  done.outcome = bot_.accept_batch(parts_.store, done.previous, done.next, std::move(messages));
  if (done.outcome && *done.outcome) report(workers::kRunning, 0, "");
  co_return done;
}

async::Task<Msg<void>> Poller::answer(const Message& message, bool resumed, std::atomic<bool>& answered) {
  answered = false;
  auto route = bot_.route(parts_.store, message.from_user_id);
  answered = true;
  if (!route) co_return std::unexpected(std::move(route).error());
  if (!*route) co_return Msg<void>();
  answered = false;
  bindings::Route held = std::move(**route);
  std::string message_text = message.text;
  media::Receiving receiving{parts_.executor, parts_.client.get(), media_base_, parts_.endpoints.media_domain, cancel_};
  InboundMedia received = co_await media::receive(message.media, message_text, receiving);
  if (cancel_.is_cancelled()) co_return Msg<void>();
  auto again = bot_.route(parts_.store, message.from_user_id);
  if (!again || !*again || **again != held) {
    answered = true;
    if (!again) co_return std::unexpected(std::move(again).error());
    co_return Msg<void>();
  }

  // The typing indicator runs beside the answer and is dropped once the answer is there.
  auto typing_stop = cancel_.child();
  Relay typing_relay{relay_.client, relay_.base, relay_.identity, typing_stop};
  parts_.executor->spawn(send_typing(std::move(typing_relay), parts_.client, bot_, parts_.store, message));
  auto answering = parts_.answer(held, message_text, message.event_key, cancel_, std::move(received), resumed);
  auto reply = co_await std::move(answering);
  typing_stop.cancel();
  if (cancel_.is_cancelled()) co_return Msg<void>();
  // From here the message counts as answered, unless the worker stops before its first
  // piece reached the chat.
  answered = !reply || !*reply;
  if (!reply) co_return std::unexpected(std::move(reply).error());
  if (!*reply) co_return Msg<void>();

  auto parts = pieces(**reply);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto current = bot_.route(parts_.store, message.from_user_id);
    if (!current) co_return std::unexpected(std::move(current).error());
    if (!*current || **current != held) {
      answered = true;
      co_return Msg<void>();
    }
    Json msg{{"from_user_id", bot_.ilink_bot_id},
             {"to_user_id", message.from_user_id},
             {"context_token", message.context_token},
             {"client_id", client_id(bot_.ilink_bot_id, message.event_key, i)},
             {"message_type", 2},
             {"message_state", 2},
             {"item_list", Json::array({Json{{"type", 1}, {"text_item", {{"text", parts[i]}}}}})}};
    Json body{{"msg", std::move(msg)}};
    auto sending = call<RelayStatus>(relay_, bot_.bot_token, kSendMessage, 15, std::move(body));
    auto sent = co_await std::move(sending);
    if (!sent) {
      if (!cancel_.is_cancelled()) answered = true;
      co_return std::unexpected(std::move(sent).error());
    }
    answered = true;
    if (auto checked = sent->check(); !checked) co_return std::unexpected(std::move(checked).error());
  }
  answered = true;
  co_return Msg<void>();
}

async::Task<Event> Poller::deliver(Queued queued, std::shared_ptr<std::atomic<bool>> answered) {
  auto ended = co_await answer(queued.message, queued.from_pending, *answered);
  // Handled: the message is no longer kept for a restart. A failure to forget it leaves it
  // to the next worker, whose admission finds its answered turn and answers nothing twice.
  if (answered->load()) (void)remove_pending(parts_.store, bot_.connection_id, bot_.key(), queued.message.event_key);
  if (!ended && !cancel_.is_cancelled()) report(workers::kRunning, 0, ended.error());
  co_return DeliveryDone{queued.message.from_user_id};
}

void Poller::give_back(const std::deque<Queued>& waiting, const std::map<std::string, InHand>& running) {
  std::vector<const Queued*> unserved;
  for (const auto& [chat, held] : running) {
    if (!held.answered->load() && !held.queued.from_pending) unserved.push_back(&held.queued);
  }
  for (const auto& q : waiting)
    if (!q.from_pending) unserved.push_back(&q);
  if (unserved.empty() || !committed_) return;
  const Queued* earliest = unserved.front();
  std::vector<std::string> keys;
  for (const Queued* q : unserved) {
    if (q->batch < earliest->batch) earliest = q;
    keys.push_back(q->message.event_key);
  }
  // Nothing more can be done about a failure here: the worker is ending.
  auto given = bot_.take_back(parts_.store, *committed_, earliest->batch_previous, keys);
  (void)given;
}

// Gives back what was not answered on every way out of the worker's loop, also when its task
// is dropped by a runtime shutting down.
struct Handover {
  Poller& poller;
  const std::deque<Queued>& waiting;
  const std::map<std::string, InHand>& running;
  ~Handover() { poller.give_back(waiting, running); }
};

async::Task<void> Poller::run() {
  async::JoinSet<Event> tasks(*parts_.executor);
  std::deque<Queued> waiting;
  std::map<std::string, InHand> running;  // by chat key
  std::set<std::string> busy;
  Handover handover{*this, waiting, running};
  bool polling = false;
  milliseconds delay{0};
  std::uint32_t failures = 0;
  std::uint64_t batches = 0;

  // What an earlier worker took in and did not answer (the process was killed) comes first.
  if (auto kept = load_pending(parts_.store, bot_.connection_id, bot_.key())) {
    for (auto& message : *kept) waiting.push_back(Queued{std::move(message), {}, 0, true});
  } else {
    report(workers::kStarting, 0, kept.error());  // the rows stay for the next worker
  }

  for (;;) {
    if (cancel_.is_cancelled()) break;
    while (busy.size() < kMaxBusyChats) {
      auto it = std::find_if(waiting.begin(), waiting.end(),
                             [&](const Queued& q) { return !busy.contains(q.message.from_user_id); });
      if (it == waiting.end()) break;
      Queued queued = std::move(*it);
      waiting.erase(it);
      busy.insert(queued.message.from_user_id);
      auto answered = std::make_shared<std::atomic<bool>>(false);
      running.emplace(queued.message.from_user_id, InHand{queued, answered});
      tasks.spawn(deliver(std::move(queued), std::move(answered)));
    }
    if (!polling && waiting.size() < kPausePolling) {
      tasks.spawn(poll_after(delay));
      polling = true;
    }
    auto joining = tasks.join_next();
    auto next = co_await async::select(cancel_, std::move(joining));
    if (!next.is_done()) break;
    auto joined = std::move(next).value();
    if (!joined || !*joined) continue;
    Event event = std::move(**joined);
    if (auto* ended = std::get_if<DeliveryDone>(&event)) {
      busy.erase(ended->chat);
      running.erase(ended->chat);
      continue;
    }
    auto& done = std::get<PollDone>(event);
    polling = false;
    if (done.outcome && *done.outcome) {
      ++batches;
      if (done.previous != done.next || !(*done.outcome)->empty()) committed_ = done.next;
      for (auto& message : **done.outcome) waiting.push_back(Queued{std::move(message), done.previous, batches});
      failures = 0;
      delay = kAfterBatch;
    } else if (done.outcome) {
      cancel_.cancel();
      break;
    } else {
      if (cancel_.is_cancelled()) break;
      failures = workers::next_attempt(failures);
      report(workers::kRetrying, failures, done.outcome.error());
      delay = workers::backoff(failures);
    }
  }

  // Shutdown: the pending poll is abandoned; running deliveries share the token and end
  // soon; whatever was not answered is given back.
  for (;;) {
    auto joined = co_await tasks.join_next();
    if (!joined) break;
    if (!*joined) continue;
    if (auto* ended = std::get_if<DeliveryDone>(&**joined)) {
      auto it = running.find(ended->chat);
      if (it != running.end() && it->second.answered->load()) running.erase(it);
    } else if (auto& done = std::get<PollDone>(**joined); done.outcome && *done.outcome) {
      // A batch committed just as the worker stopped: none of it was answered.
      ++batches;
      if (done.previous != done.next || !(*done.outcome)->empty()) committed_ = done.next;
      for (auto& message : **done.outcome) waiting.push_back(Queued{std::move(message), done.previous, batches});
    }
  }
  // The handover gives back what is still waiting or was stopped before its answer.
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
      report_state(parts.store, bot, workers::kFailed, 0, checked.error());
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
