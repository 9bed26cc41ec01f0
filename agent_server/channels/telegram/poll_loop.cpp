#include "agent_server/channels/telegram/poll_loop.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include "agent_server/channels/delivery/waiting_room.hpp"
#include "agent_server/channels/telegram/texts.hpp"
#include "agent_server/channels/workers/workers.hpp"
#include "platform/async/join_set.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/select.hpp"
#include "platform/async/timer.hpp"
#include "platform/log/log.hpp"
#include "platform/result/discard.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::channels::telegram {

namespace async = tovira::platform::async;
using tovira::platform::Result;
using tovira::platform::text::fill;

std::chrono::milliseconds backoff(std::uint32_t failures, const Timing& timing) {
  // The workers' shared schedule, scaled when a test shortens the base.
  return workers::backoff(failures) * timing.backoff_base.count() / workers::backoff(1).count();
}

namespace {

std::uint32_t saturating_add(std::uint32_t n) { return workers::next_attempt(n); }

// Sleeps `d` unless the token fires first; false when it did.
async::Task<bool> wait(async::CancellationToken cancel, std::chrono::milliseconds d) {
  if (d.count() <= 0) co_return !cancel.is_cancelled();
  auto slept = co_await async::select(cancel, async::sleep(d));
  co_return !slept.is_cancelled();
}

struct PollEnd {
  Result<std::vector<DecodedUpdate>> result;
  std::int64_t limit = 0;  // the updates asked for
  // Of an answer over the size cap: the id of its first update, when its beginning held it.
  std::optional<std::int64_t> first_id;
};
struct DeliveryEnd {
  std::string key;
  delivery::WaitingRoom::Lane lane;
};
// A pause while nothing else runs (the store could not be read back).
struct Paused {};
using Event = std::variant<PollEnd, DeliveryEnd, Paused>;

async::Task<Event> poll_after(std::chrono::milliseconds delay, Api* api, async::CancellationToken cancel,
                              std::int64_t offset, std::int64_t limit) {
  PollEnd end{std::unexpected(std::string(texts::kStopped)), limit, std::nullopt};
  bool slept = co_await wait(cancel, delay);
  if (!slept) co_return end;
  auto updates = co_await api->get_updates(offset, limit, &end.first_id);
  if (updates && updates->size() > static_cast<std::size_t>(limit)) {
    end.result = std::unexpected(std::string(texts::kTooManyUpdates));
  } else {
    end.result = std::move(updates);
  }
  co_return end;
}

async::Task<Event> pause(async::CancellationToken cancel, std::chrono::milliseconds d) {
  bool waited = co_await wait(cancel, d);
  (void)waited;
  co_return Paused{};
}

// The delivery keeps its own record (the store's pending row) up to date as it goes, so the
// loop may drop its end when a stop wins the loop's wait.
async::Task<Event> deliver(PollerCore* core, Api* api, delivery::WaitingRoom::Next next) {
  DeliveryEnd end{next.message.chat_key, next.lane};
  auto delivering = core->deliver(std::move(next.message), *api);
  tovira::platform::discard(co_await std::move(delivering));
  co_return end;
}

// The note on an update stepped past unread, for the worker's status; the log has it too.
std::string skipped(std::string_view note, std::int64_t update_id, std::string_view why) {
  std::string id = std::to_string(update_id);
  tovira::platform::log::line(fill(texts::kSkippedLog, {id, why}));
  return fill(note, id);
}

// Takes a batch in update order; the offset moves past each update taken. An error stops
// the batch where it happened, so the rest comes again after the back-off. `note` receives
// the note on an update that could not be read or was too large to.
std::optional<std::string> enqueue(PollerCore& core, const User& own, std::int64_t& offset, delivery::WaitingRoom& room,
                                   std::vector<DecodedUpdate> updates, const async::CancellationToken& cancel,
                                   std::string& note) {
  std::stable_sort(updates.begin(), updates.end(),
                   [](const DecodedUpdate& a, const DecodedUpdate& b) { return a.update_id < b.update_id; });
  for (auto& u : updates) {
    if (u.update_id < offset) continue;
    if (cancel.is_cancelled()) return std::nullopt;
    if (u.update_id == std::numeric_limits<std::int64_t>::max()) return std::string(texts::kBadUpdateId);
    std::int64_t next = u.update_id + 1;
    // An update that could not be read is stepped past like one that is not for the agent.
    std::optional<Inbound> in;
    if (u.update && u.update->message) in = inbound_of(*u.update->message, own);
    if (u.too_large) {
      note = skipped(texts::kSkippedTooLarge, u.update_id, "over the answer size limit");
    } else if (!u.update) {
      note = skipped(texts::kSkippedUnreadable, u.update_id, "unreadable");
    }
    if (!in) {
      offset = next;
      continue;
    }
    auto admission = room.admission();
    auto admitted = core.admit(u.update_id, next, *in, admission);
    if (!admitted) return std::string(texts::kAdmitFailed);
    if (*admitted) room.take(std::move(**admitted));
    offset = next;
  }
  return std::nullopt;
}

// The loop of one authenticated worker: the pending poll, the deliveries (four chats at
// most) and, while nothing else runs, a pause, all tasks of one set.
class PollLoop {
 public:
  PollLoop(async::Runtime& rt, User own, std::int64_t offset, Api& api, PollerCore& core,
           async::CancellationToken cancel, Timing timing)
      : own_(std::move(own)),
        offset_(offset),
        api_(api),
        core_(core),
        cancel_(std::move(cancel)),
        timing_(timing),
        room_([&core](const std::vector<std::int64_t>& ids) { return core.reread(ids); }),
        tasks_(rt) {}

  async::Task<void> run();

 private:
  // Starts what may start now: deliveries, the next poll while the store has room, a pause
  // when nothing runs.
  void start();
  void polled(PollEnd& poll);
  // Steps past the single update of an answer over the size cap; an error when it cannot.
  std::optional<std::string> step_past(std::optional<std::int64_t> first_id, std::string& note);

  User own_;
  std::int64_t offset_;
  Api& api_;
  PollerCore& core_;
  async::CancellationToken cancel_;
  Timing timing_;
  delivery::WaitingRoom room_;
  async::JoinSet<Event> tasks_;
  bool polling_ = false;
  std::chrono::milliseconds delay_{0};
  std::uint32_t attempts_ = 0;
  // The most updates a poll asks for now: halved while answers come too large, back to the
  // most once a poll finds fewer updates than it asked for.
  std::int64_t cap_ = kMaxPollLimit;
  // The note on the last update stepped past unread, shown until a poll finds nothing more.
  std::string note_;
};

void PollLoop::start() {
  for (;;) {
    auto next = room_.next();
    if (!next) {
      core_.report(workers::kRunning, 0, next.error().message);
      break;
    }
    if (!*next) break;
    tasks_.spawn(deliver(&core_, &api_, std::move(**next)));
  }
  if (!polling_ && room_.room_left() > 0) {
    std::int64_t limit = std::min(cap_, static_cast<std::int64_t>(room_.room_left()));
    tasks_.spawn(poll_after(delay_, &api_, cancel_, offset_, limit));
    polling_ = true;
  }
  if (tasks_.empty()) tasks_.spawn(pause(cancel_, backoff(1, timing_)));
}

std::optional<std::string> PollLoop::step_past(std::optional<std::int64_t> first_id, std::string& note) {
  // Nothing from the offset up to the first update is left unconfirmed, so without its id
  // the offset moves on by one and the next poll shows where that update is.
  std::int64_t id = first_id && *first_id >= offset_ ? *first_id : offset_;
  if (id == std::numeric_limits<std::int64_t>::max()) return std::string(texts::kBadUpdateId);
  offset_ = id + 1;
  note = skipped(texts::kSkippedTooLarge, id, "over the answer size limit");
  return std::nullopt;
}

void PollLoop::polled(PollEnd& poll) {
  std::optional<std::string> failure;
  std::string note;

  if (poll.result) {
    if (poll.result->size() < static_cast<std::size_t>(poll.limit)) cap_ = kMaxPollLimit;
    if (poll.result->empty()) note_.clear();
    failure = enqueue(core_, own_, offset_, room_, std::move(*poll.result), cancel_, note);
  } else if (poll.result.error() == texts::kTooLarge && poll.limit > 1) {
    // Fewer updates at a time until an answer fits, asked for at once: nothing failed.
    cap_ = std::max<std::int64_t>(1, poll.limit / 2);
    delay_ = timing_.after_poll;
    return;
  } else if (poll.result.error() == texts::kTooLarge) {
    failure = step_past(poll.first_id, note);
  } else {
    failure = poll.result.error().message;
  }
  if (failure) {
    attempts_ = saturating_add(attempts_);
    core_.report(workers::kRetrying, attempts_, *failure);
    delay_ = backoff(attempts_, timing_);
  } else {
    attempts_ = 0;
    if (!note.empty()) note_ = std::move(note);
    core_.report(workers::kRunning, 0, note_);
    delay_ = timing_.after_poll;
  }
}

async::Task<void> PollLoop::run() {
  // What an earlier run admitted and never finished is served first.
  auto reading = core_.unhandled();
  if (auto earlier = co_await std::move(reading)) {
    for (auto& m : *earlier) room_.take(std::move(m));
  } else {
    core_.report(workers::kRunning, 0, earlier.error().text());
  }

  for (;;) {
    if (cancel_.is_cancelled()) break;
    start();
    auto next = co_await async::select(cancel_, tasks_.join_next());
    if (next.is_cancelled()) break;
    auto& joined = next.value();
    if (!joined || !*joined) continue;  // an aborted task; the set is never empty here
    Event event = std::move(**joined);
    if (auto* d = std::get_if<DeliveryEnd>(&event)) {
      room_.release(d->key, d->lane);
      continue;
    }
    auto* poll = std::get_if<PollEnd>(&event);
    if (!poll) continue;
    polling_ = false;
    if (cancel_.is_cancelled()) break;
    polled(*poll);
  }

  // Shutdown: every task sees the token; the poll's answer is dropped, the deliveries end
  // early, and what they did not finish stays pending for the next worker. Nothing is
  // reported once stopping.
  for (;;) {
    auto joined = co_await tasks_.join_next();
    if (!joined) break;
  }
}

}  // namespace

async::Task<std::optional<User>> authenticate(std::string_view token, Api& api, PollerCore& core,
                                              async::CancellationToken cancel, Timing timing) {
  std::uint32_t attempts = 0;
  for (;;) {
    if (cancel.is_cancelled()) co_return std::nullopt;
    std::string failure;
    if (!valid_token(token)) {
      failure = texts::kBadToken;
    } else {
      auto me = co_await api.get_me();
      if (!me) {
        failure = me.error().message;
      } else if (me->id <= 0 || me->username.empty()) {
        failure = texts::kIdentityFailed;
      } else {
        co_return std::move(*me);
      }
    }
    if (cancel.is_cancelled()) co_return std::nullopt;
    attempts = saturating_add(attempts);
    core.report(workers::kRetrying, attempts, failure);
    bool waited = co_await wait(cancel, backoff(attempts, timing));
    if (!waited) co_return std::nullopt;
  }
}

async::Task<void> run_poll_loop(async::Runtime& rt, std::string token, std::int64_t offset, Api& api, PollerCore& core,
                                async::CancellationToken cancel, Timing timing) {
  core.report(workers::kStarting, 0, "");
  auto own = co_await authenticate(token, api, core, cancel, timing);
  if (!own) co_return;
  PollLoop loop(rt, std::move(*own), offset, api, core, std::move(cancel), timing);
  co_await loop.run();
}

}  // namespace tovira_app_server::channels::telegram
