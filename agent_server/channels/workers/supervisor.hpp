// Channel supervisors: for one channel kind, one running worker per usable bot connection
// and no other. Every pass (800 ms) lists the kind's configured bots, refuses a bot that a
// second connection names too, stops the workers whose connection went away, changed or
// ended, starts the missing ones and keeps the store's status map in step. A failed listing
// changes nothing: the running workers and their statuses stay until a listing succeeds.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "agent_server/channels/agent.hpp"
#include "agent_server/channels/channels.hpp"
#include "agent_server/channels/workers/workers.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/select.hpp"
#include "platform/async/timer.hpp"
#include "platform/text/text.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::channels::workers {

inline constexpr std::chrono::milliseconds kTick{800};

// The bundle of the kind: the built-in one whose first channel is `channel_id`.
const Bundle* bundle_for(std::string_view channel_id);

// The bots that should run for the kind, in the creation order of their connections: none
// when the kind's plugin is not enabled; a connection whose bot is incomplete is left out;
// the first error of a bot's load ends the listing. A missing database is such an error, as
// one that cannot be read: the running workers stay while the file is moved away for a
// moment (with no file at all, none ever started).
template <Bot B>
tovira::platform::Result<std::vector<B>> configured(const Store& store, std::string channel_id) {
  auto read = TRY(store.begin_read_existing());
  std::vector<B> bots;
  const Bundle* bundle = bundle_for(channel_id);
  if (!bundle) return bots;
  ResolvedPlugin plugin = TRY(resolve(&read.conn(), *bundle));
  if (!plugin.enabled) return bots;
  std::vector<Account> list = TRY(accounts(read.conn(), plugin.uuid));
  for (const Account& account : list) {
    std::optional<B> bot = TRY(B::load(store, read.conn(), account.uuid));
    if (bot) bots.push_back(std::move(*bot));
  }
  return bots;
}

namespace detail {

template <Bot B>
async::Task<void> stop(Worker<B> worker, const Store& store, std::string connection_id) {
  worker.cancel.cancel();
  co_await worker.task.wait();
  // Removed only once the task has ended, so no report it made while stopping survives it.
  store.remove_status(connection_id);
}

}  // namespace detail

// The supervision loop of one kind until the store's token is cancelled; `period` is the
// pass interval (tests shorten it).
template <Bot B>
async::Task<void> run_channel_workers(Store store, async::Runtime& executor, Kind kind, Factory<B> factory,
                                      std::chrono::milliseconds period = kTick) {
  std::map<std::string, Worker<B>> workers;
  auto due = std::chrono::steady_clock::now();
  while (true) {
    // Cancellation wins over a due tick; a pass, once begun, runs to its end.
    if (store.token.is_cancelled()) break;
    auto ticked = co_await async::select(store.token, async::sleep_until(due));
    if (!ticked.is_done()) break;
    due += period;

    auto listed = co_await executor.spawn_blocking(&configured<B>, store, std::string(kind.channel_id));
    if (!listed) continue;

    std::map<std::string, B> desired;
    std::map<std::string, Json> refusals;
    std::unordered_set<std::string> seen;
    for (B& bot : *listed) {
      std::string identity = bot.identity();
      if (!seen.insert(identity).second) {
        std::string message = tovira::platform::text::fill(kDuplicateBot, kind.display_name);
        refusals.insert_or_assign(bot.connection_id, bot.status(kFailed, 0, message));
      } else {
        std::string id = bot.connection_id;
        desired.insert_or_assign(std::move(id), std::move(bot));
      }
    }
    std::vector<std::string> keep;
    for (const auto& [id, _] : desired) keep.push_back(id);
    store.prune_statuses(kind.channel_id, keep);

    std::vector<std::string> stale;
    for (const auto& [id, worker] : workers) {
      auto wanted = desired.find(id);
      if (worker.task.finished() || wanted == desired.end() || !(wanted->second == worker.bot)) stale.push_back(id);
    }
    for (const auto& id : stale) {
      auto node = workers.extract(id);
      co_await detail::stop<B>(std::move(node.mapped()), store, id);
    }
    for (auto& [id, document] : refusals) store.set_status(id, std::move(document));
    for (auto& [id, bot] : desired)
      if (!workers.contains(id)) workers.emplace(id, start<B>(executor, store.token, std::move(bot), factory));
  }
  while (!workers.empty()) {
    auto node = workers.extract(workers.begin());
    std::string id = node.key();
    co_await detail::stop<B>(std::move(node.mapped()), store, id);
  }
  store.prune_statuses(kind.channel_id, {});
}

// What a kind's transport gives its supervisor: the factory of its workers, made once from
// the runner's agent, the kind's shared HTTP client and the store.
template <Bot B>
using MakeFactory = std::function<Factory<B>(std::shared_ptr<const Agent> agent,
                                             std::shared_ptr<tovira::platform::http::Client> client, Store store)>;

// A kind's supervisor: the kind's client built once (a client that cannot be built leaves
// the kind without workers until the next start), then the supervision loop over the
// channel store.
template <Bot B>
async::Task<void> supervise(std::shared_ptr<const Agent> agent, Store store, Kind kind, ClientSettings settings,
                            MakeFactory<B> make, std::chrono::milliseconds period) {
  if (!agent) co_return;
  auto client = settings.build();
  if (!client) co_return;
  async::Runtime& executor = agent->executor();
  Factory<B> factory = make(std::move(agent), *client, store);
  co_await run_channel_workers<B>(std::move(store), executor, kind, std::move(factory), period);
}

// The same as the channel runner starts it.
template <Bot B>
Supervisor supervisor(Kind kind, ClientSettings settings, MakeFactory<B> make,
                      std::chrono::milliseconds period = kTick) {
  return [kind, settings, make, period](std::shared_ptr<const Agent> agent, Store store) {
    return supervise<B>(std::move(agent), std::move(store), kind, settings, make, period);
  };
}

}  // namespace tovira_app_server::channels::workers
