// The delivery of one pending message: route, preparation, the turn, the answer kept, then
// its pieces one by one, each recorded once the chat has it.
#include <algorithm>
#include <array>

#include "agent_server/channels/delivery/delivery.hpp"
#include "agent_server/channels/delivery/rows.hpp"
#include "agent_server/channels/delivery/texts.hpp"
#include "agent_server/channels/texts.hpp"
#include "platform/async/select.hpp"
#include "platform/async/timer.hpp"
#include "platform/text/text.hpp"
#include "platform/result/discard.hpp"

namespace tovira_app_server::channels::delivery {

namespace async = tovira::platform::async;
using tovira::platform::Result;
using tovira::platform::text::fill;

async::Task<Result<bool>> Courier::prepare(Pending&, std::string&, InboundMedia&) { co_return false; }

Notify Courier::follow(Pending&) { return {}; }

async::Task<Reply> Courier::answer(Pending&, async::Task<Reply> turn) {
  Reply reply = co_await std::move(turn);
  co_return reply;
}

std::optional<std::string> Courier::stand_in(const Reply& reply) const {
  if (!reply && reply.error().refused) return std::string(channels::texts::kReplyFailed);
  return std::nullopt;
}

std::optional<std::string> Courier::expired(const Pending&) const { return std::nullopt; }

async::Task<void> Courier::abandon(const Pending&) { co_return; }

async::Task<void> Courier::suspend(const Pending&) { co_return; }

std::span<const std::chrono::milliseconds> retry_pauses() {
  using std::chrono::milliseconds;
  static constexpr std::array<milliseconds, 4> pauses{milliseconds(500), milliseconds(1000), milliseconds(2000),
                                                      milliseconds(4000)};
  return pauses;
}

namespace {

// Sleeps `pause`: false when `cancel` fired or a stop of `store` was asked for first. A stop
// waits for the deliveries whose answers are on their way; one of them pausing would hold it
// up for seconds.
async::Task<bool> pause_unless_stopped(const Store& store, std::chrono::milliseconds pause,
                                       async::CancellationToken cancel) {
  async::CancellationToken ended = cancel.child();
  async::CancelRegistration on_stop = store.stop_asked().on_cancel([ended] { ended.cancel(); });
  if (ended.is_cancelled()) co_return false;
  auto sleeping = async::sleep(pause);
  auto slept = co_await async::select(ended, std::move(sleeping));
  co_return slept.is_done();
}

}  // namespace

async::Task<bool> pause_before_retry(const Store& store, std::size_t retry, async::CancellationToken cancel) {
  auto pauses = retry_pauses();
  if (retry >= pauses.size()) co_return false;
  auto pausing = pause_unless_stopped(store, pauses[retry], std::move(cancel));
  co_return co_await std::move(pausing);
}

async::Task<bool> wait_for_store(const Store& store, std::size_t retry, async::CancellationToken cancel) {
  // The first pauses are the retries' own; the longest of them is repeated from then on.
  auto pauses = retry_pauses();
  std::chrono::milliseconds pause = pauses[std::min(retry, pauses.size() - 1)];
  if (retry >= pauses.size()) pause *= 2;
  auto pausing = pause_unless_stopped(store, pause, std::move(cancel));
  co_return co_await std::move(pausing);
}

async::Task<Result<std::vector<Pending>>> load_at_start(const Store& store, Owner owner,
                                                        async::CancellationToken cancel) {
  for (std::size_t retry = 0;; ++retry) {
    auto kept = load(store, owner);
    if (kept) co_return kept;
    auto pausing = pause_before_retry(store, retry, cancel);
    if (!co_await std::move(pausing)) co_return kept;
  }
}

namespace {

// The outcome of a step that may end the delivery.
enum class Next { Go, Done, Stopped };

// A failure is shown as the worker's last error, unless the worker is stopping.
void report(Courier& courier, const async::CancellationToken& cancel, std::string_view error) {
  if (!cancel.is_cancelled()) courier.report(error);
}

// The message's work is over: its row goes. A failure to remove it leaves the row for the
// next worker, which finds the turn answered and the pieces recorded.
void done(const Store& store, Courier& courier, const async::CancellationToken& cancel, const Pending& message) {
  if (auto gone = forget(store, message.id); !gone) report(courier, cancel, gone.error().message);
}

async::Task<void> leave_note(const Agent& agent, const bindings::Route& route, std::string text,
                             async::CancellationToken cancel) {
  auto noting = agent.note(route.thread_uuid, std::move(text), std::move(cancel));
  co_await std::move(noting);
}

// The chat's route read now, kept in `seen` with the store's version taken before the read;
// a store that cannot be read is read again after a pause, a few times, before the delivery
// gives up for this run (the row stays for the next one).
async::Task<Result<std::optional<bindings::Route>>> read_route(const Store& store, Courier& courier,
                                                               const async::CancellationToken& cancel,
                                                               const Pending& message, bindings::Seen& seen) {
  for (std::size_t retry = 0;; ++retry) {
    std::string at = store.version();
    auto now = courier.route(message);
    if (now) {
      seen = bindings::Seen{*now, std::move(at)};
      co_return now;
    }
    seen = bindings::Seen{};
    report(courier, cancel, now.error().message);
    auto pausing = pause_before_retry(store, retry, cancel);
    if (!co_await std::move(pausing)) co_return now;
  }
}

// Whether the route read now is still the delivery's. A chat that had no session when the
// delivery read its route may have got one since from another delivery of the same chat (its
// first turn, while this one sends the busy text): that is the same chat, routed the same,
// and the delivery goes on with the session named.
bool still_held(const std::optional<bindings::Route>& now, bindings::Route& held) {
  if (!now) return false;
  if (*now == held) return true;
  if (!held.thread_uuid.empty() || now->thread_uuid.empty()) return false;
  bindings::Route attached = held;
  attached.thread_uuid = now->thread_uuid;
  if (attached != *now) return false;
  held = std::move(attached);
  return true;
}

// The route read again before a step: Go while it is the delivery's route. While nothing was
// committed to the store since the last read, that read is the route now (a chat message's
// own turn commits nothing there).
async::Task<Next> check_route(const Store& store, Courier& courier, const async::CancellationToken& cancel,
                              const Pending& message, bindings::Route& held, bindings::Seen& seen) {
  if (!seen.at.empty() && store.version() == seen.at) co_return still_held(seen.route, held) ? Next::Go : Next::Done;
  auto reading = read_route(store, courier, cancel, message, seen);
  auto now = co_await std::move(reading);
  // The store could not be read: the message stays for a later run.
  if (!now) co_return Next::Stopped;
  if (!still_held(*now, held)) co_return Next::Done;
  co_return Next::Go;
}

// How asking the agent for a fresh message's answer ended: stopped (the message stays),
// finished (its row is gone), or with the answer cut into the message's pieces.
enum class Asked { Stopped, Finished, Pieces };

// The message prepared, its turn run and the answer cut into pieces.
async::Task<Asked> ask_agent(const Store& store, const Agent& agent, Courier& courier, Pending& message,
                             bindings::Route& held, bindings::Seen& seen, const async::CancellationToken& cancel) {
  // Cancelled, or an orderly stop asked for: the message stays for the next run.
  auto stopped = [&] { return cancel.is_cancelled() || store.stopping(); };
  std::string text = message.text;
  InboundMedia media;
  auto preparing = courier.prepare(message, text, media);
  auto prepared = co_await std::move(preparing);
  if (stopped()) co_return Asked::Stopped;
  if (!prepared) {
    report(courier, cancel, prepared.error().message);
    done(store, courier, cancel, message);
    co_return Asked::Finished;
  }
  if (*prepared) {
    auto checking = check_route(store, courier, cancel, message, held, seen);
    Next next = co_await std::move(checking);
    if (next == Next::Stopped) co_return Asked::Stopped;
    if (next == Next::Done) {
      auto abandoning = courier.abandon(message);
      co_await std::move(abandoning);
      done(store, courier, cancel, message);
      co_return Asked::Finished;
    }
  }
  Ask ask{std::move(text), message.event_key, std::move(media), message.resumed, courier.follow(message), seen};
  auto turn = agent.answer(store, held, std::move(ask), cancel);
  auto answering = courier.answer(message, std::move(turn));
  Reply reply = co_await std::move(answering);
  // Stopped mid-turn: the next run asks again, and finds the turn's answer if it completed.
  if (stopped()) co_return Asked::Stopped;
  // A failure shows as the worker's last error, with its cause, whatever the chat is told.
  if (!reply) {
    const Failure& failed = reply.error();
    report(
        courier, cancel,
        failed.cause.empty() ? failed.message : fill(channels::texts::kFailureCause, {failed.message, failed.cause}));
  }
  std::optional<std::string> body;
  if (reply && *reply) body = std::move(**reply);
  if (!body) body = courier.stand_in(reply);
  if (!body) {
    done(store, courier, cancel, message);
    co_return Asked::Finished;
  }
  message.pieces = courier.cut(*body);
  message.delivered = 0;
  message.sending = false;
  if (message.pieces->empty()) {
    done(store, courier, cancel, message);
    co_return Asked::Finished;
  }
  co_return Asked::Pieces;
}

// The delivery of `serve`: false when it stopped before the message's work was over.
async::Task<bool> deliver(const Store& store, const Agent& agent, Courier& courier, Pending& message,
                          async::CancellationToken cancel) {
  // Cancelled, or an orderly stop asked for: the message stays for the next run. Only a
  // piece already leaving goes on until its send ends.
  auto stopped = [&] { return cancel.is_cancelled() || store.stopping(); };
  if (stopped()) co_return false;
  bindings::Seen seen;
  auto reading = read_route(store, courier, cancel, message, seen);
  auto first = co_await std::move(reading);
  if (!first) co_return false;
  // A chat revoked (or a bot replaced) since the message came gets no answer at all.
  if (!*first) {
    done(store, courier, cancel, message);
    co_return true;
  }
  bindings::Route held = std::move(**first);

  // Whether the piece the row names may already be in the chat: only a row read back from
  // the store can say so.
  bool in_doubt = message.pieces && message.sending;
  // Whether the row holds the answer already; a fresh one is stored with the first mark.
  bool stored = message.pieces.has_value();
  if (!message.pieces) {
    auto asking = ask_agent(store, agent, courier, message, held, seen, cancel);
    Asked asked = co_await std::move(asking);
    if (asked != Asked::Pieces) co_return asked == Asked::Finished;
  }

  // Each piece: the route checked, then the row marked with the piece as on its way (the
  // answer kept with the first mark), then the piece sent. A process that dies between the
  // mark and the record of the next one leaves that piece in doubt.
  const std::vector<std::string>& pieces = *message.pieces;
  // What the row says: the piece it names and whether that one may be on its way.
  std::size_t row_at = message.delivered;
  bool row_sending = message.sending;
  Store::Sending on_its_way = store.sending();
  for (std::size_t i = message.delivered; i < pieces.size(); ++i) {
    if (stopped()) {
      // Stopped before this piece left: the next run sends it without doubt (a doubt an
      // earlier run left about it stays).
      bool doubt_left = in_doubt && row_at == i && row_sending;
      // Unwritten, the row keeps its earlier record, which at worst leaves a piece in doubt.
      if (stored && !doubt_left && (row_at != i || row_sending))
        tovira::platform::discard(progress(store, message.id, i, false));
      co_return false;
    }
    auto checking = check_route(store, courier, cancel, message, held, seen);
    Next next = co_await std::move(checking);
    if (next == Next::Stopped) co_return false;
    if (next == Next::Done) {
      auto abandoning = courier.abandon(message);
      co_await std::move(abandoning);
      done(store, courier, cancel, message);
      co_return true;
    }
    if (auto why = courier.expired(message)) {
      report(courier, cancel, *why);
      auto noting = leave_note(agent, held, fill(texts::kUndelivered, *why), cancel);
      co_await std::move(noting);
      done(store, courier, cancel, message);
      co_return true;
    }
    if (std::exchange(in_doubt, false) && !courier.repeat_safe()) {
      // The chat may have this piece already, and this platform would show it twice.
      std::string said = fill(texts::kPieceInDoubt, std::to_string(i + 1));
      report(courier, cancel, said);
      auto noting = leave_note(agent, held, said, cancel);
      co_await std::move(noting);
      message.delivered = i + 1;
      message.sending = false;
      continue;
    }
    if (!(stored && row_at == i && row_sending)) {
      auto kept = stored ? progress(store, message.id, i, true) : answered(store, message.id, pieces);
      // Unrecorded, the piece still goes: the chat waits for it now.
      if (!kept) {
        report(courier, cancel, kept.error().message);
      } else {
        stored = true;
        row_at = i;
        row_sending = true;
      }
    }
    message.delivered = i;
    message.sending = true;
    auto sending = courier.send(message, i, pieces[i]);
    auto sent = co_await std::move(sending);
    if (!sent) {
      // Cut short by the stop, the piece may have arrived: the row says so.
      if (cancel.is_cancelled()) co_return false;
      report(courier, cancel, sent.error().message);
      done(store, courier, cancel, message);
      co_return true;
    }
    message.delivered = i + 1;
    message.sending = false;
  }
  done(store, courier, cancel, message);
  co_return true;
}

}  // namespace

async::Task<bool> serve(const Store& store, const Agent& agent, Courier& courier, Pending message,
                        async::CancellationToken cancel) {
  auto delivering = deliver(store, agent, courier, message, cancel);
  bool over = co_await std::move(delivering);
  if (!over) {
    auto suspending = courier.suspend(message);
    co_await std::move(suspending);
  }
  co_return over;
}

}  // namespace tovira_app_server::channels::delivery
