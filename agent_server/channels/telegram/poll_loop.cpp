#include "agent_server/channels/telegram/poll_loop.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include "agent_server/channels/stream_inbox/stream_inbox.hpp"
#include "agent_server/channels/telegram/texts.hpp"
#include "agent_server/channels/workers/workers.hpp"
#include "platform/async/join_set.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/select.hpp"
#include "platform/async/timer.hpp"
#include "platform/result/discard.hpp"

namespace tovira_app_server::channels::telegram {

namespace async = tovira::platform::async;
using tovira::platform::Result;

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

using ChatQueue = stream_inbox::Inbox<delivery::Pending>;

struct PollEnd {
  Result<std::vector<DecodedUpdate>> result;
};
struct DeliveryEnd {
  std::string key;
};
using Event = std::variant<PollEnd, DeliveryEnd>;

async::Task<Event> poll_after(std::chrono::milliseconds delay, Api* api, async::CancellationToken cancel,
                              std::int64_t offset, std::size_t requested) {
  bool slept = co_await wait(cancel, delay);
  if (!slept) co_return PollEnd{std::unexpected(std::string(texts::kStopped))};
  std::int64_t limit = requested == 0 ? 1 : std::min<std::int64_t>(static_cast<std::int64_t>(requested), kMaxPollLimit);
  auto updates = co_await api->get_updates(offset, limit);
  if (!updates) co_return PollEnd{std::move(updates)};
  if (updates->size() > static_cast<std::size_t>(limit)) {
    co_return PollEnd{std::unexpected(std::string(texts::kTooManyUpdates))};
  }
  co_return PollEnd{std::move(updates)};
}

// The delivery keeps its own record (the store's pending row) up to date as it goes, so the
// loop may drop its end when a stop wins the loop's wait.
async::Task<Event> deliver(PollerCore* core, Api* api, delivery::Pending message) {
  std::string key = message.chat_key;
  auto delivering = core->deliver(std::move(message), *api);
  tovira::platform::discard(co_await std::move(delivering));
  co_return DeliveryEnd{std::move(key)};
}

// Takes a batch in update order; the offset moves past each update taken. An error stops
// the batch where it happened, so the rest comes again after the back-off.
std::optional<std::string> enqueue(PollerCore& core, const User& own, std::int64_t& offset, ChatQueue& inbox,
                                   std::vector<DecodedUpdate> updates, const async::CancellationToken& cancel) {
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
    if (!in) {
      offset = next;
      continue;
    }
    auto admitted = core.admit(u.update_id, next, *in);
    if (!admitted) return std::string(texts::kAdmitFailed);
    if (*admitted) {
      std::string key = (*admitted)->chat_key;
      inbox.push(std::move(key), std::move(**admitted));
    }
    offset = next;
  }
  return std::nullopt;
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

  ChatQueue inbox;
  // What an earlier run admitted and never finished is served first.
  auto reading = core.unhandled();
  if (auto earlier = co_await std::move(reading)) {
    for (auto& m : *earlier) {
      std::string key = m.chat_key;
      inbox.push(std::move(key), std::move(m));
    }
  } else {
    core.report(workers::kRunning, 0, earlier.error().text());
  }

  async::JoinSet<Event> tasks(rt);
  bool polling = false;
  std::chrono::milliseconds delay{0};
  std::uint32_t poll_attempts = 0;
  for (;;) {
    if (cancel.is_cancelled()) break;
    while (auto m = inbox.next()) tasks.spawn(deliver(&core, &api, std::move(m->second)));
    if (!polling && inbox.queued() < kMaxWaiting) {
      tasks.spawn(poll_after(delay, &api, cancel, offset, kMaxWaiting - inbox.queued()));
      polling = true;
    }
    auto next = co_await async::select(cancel, tasks.join_next());
    if (next.is_cancelled()) break;
    auto& joined = next.value();
    if (!joined || !*joined) continue;  // an aborted task; the set is never empty here
    Event event = std::move(**joined);
    if (auto* d = std::get_if<DeliveryEnd>(&event)) {
      inbox.release(d->key);
      continue;
    }
    auto& poll = std::get<PollEnd>(event);
    polling = false;
    if (cancel.is_cancelled()) break;
    std::optional<std::string> failure;
    if (!poll.result) {
      failure = poll.result.error().message;
    } else {
      failure = enqueue(core, *own, offset, inbox, std::move(*poll.result), cancel);
    }
    if (failure) {
      poll_attempts = saturating_add(poll_attempts);
      core.report(workers::kRetrying, poll_attempts, *failure);
      delay = backoff(poll_attempts, timing);
    } else {
      poll_attempts = 0;
      core.report(workers::kRunning, 0, "");
      delay = timing.after_poll;
    }
  }

  // Shutdown: every task sees the token; the poll's answer is dropped, the deliveries end
  // early, and what they did not finish stays pending for the next worker. Nothing is
  // reported once stopping.
  for (;;) {
    auto joined = co_await tasks.join_next();
    if (!joined) break;
  }
}

}  // namespace tovira_app_server::channels::telegram
