// Channel workers: the contract every kind's bot meets (load from a connection, the identity
// of the remote account, the status document), the record of one running worker, the start
// of a worker's task, the workers' back-off, the status reports into the store's status map
// and the HTTP client settings of the polling transports.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent_server/channels/workers/kinds.hpp"
#include "platform/async/cancel.hpp"
#include "platform/async/task.hpp"
#include "platform/http/http.hpp"
#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace tovira::platform::async {
class Runtime;
}
namespace tovira::platform::sqlite {
class Connection;
}

namespace tovira_app_server::channels {
class Store;
}

namespace tovira_app_server::channels::workers {

using Json = tovira::platform::json::Json;
namespace async = tovira::platform::async;

// A kind's bot: plain data (owned texts, copyable, equal when every field is), loaded from
// one connection inside the caller's transaction. `load` gives none when the connection is
// not a usable bot of the kind (wrong or disabled plugin, a required setting missing).
template <typename B>
concept Bot = std::copyable<B> && std::equality_comparable<B> &&
    requires(const B& bot, const Store& store, tovira::platform::sqlite::Connection& conn, std::string_view text,
             uint32_t attempts) {
  { B::load(store, conn, text) } -> std::same_as<tovira::platform::Result<std::optional<B>>>;
  { bot.identity() } -> std::convertible_to<std::string>;
  { bot.status(text, attempts, text) } -> std::same_as<Json>;
  { bot.plugin_uuid } -> std::convertible_to<const std::string&>;
  { bot.connection_id } -> std::convertible_to<const std::string&>;
};

// The worker status document, keys in the order the page reads them.
Json status_document(const Kind& kind, std::string_view plugin_uuid, std::string_view connection_id,
                     std::string_view connection_name, std::string_view state, uint32_t attempts,
                     std::string_view last_error);

// The attempt count after one more failure; it stops at the largest count instead of wrapping.
constexpr uint32_t next_attempt(uint32_t attempts) { return attempts == UINT32_MAX ? attempts : attempts + 1; }

// The wait after the n-th failure in a row: 3 s, doubling, at most 48 s.
constexpr std::chrono::milliseconds backoff(uint32_t failures) {
  uint32_t shift = failures == 0 ? 0 : std::min<uint32_t>(failures - 1, 4);
  return std::chrono::milliseconds(3000) * (1u << shift);
}

// Sleeps for `delay` unless the token fires first; true when the whole delay passed.
async::Task<bool> pause(async::CancellationToken token, std::chrono::milliseconds delay);

// The handle of a worker's task: whether it has ended, and a wait for its end. A task that
// ends in any way (returns, fails, or is dropped unrun by a runtime shutting down) counts as
// ended. Dropping the handle leaves the task running.
class WorkerTask {
 public:
  WorkerTask() = default;
  bool finished() const { return ended_.is_cancelled(); }
  async::Task<void> wait() const;

 private:
  friend WorkerTask spawn_task(async::Runtime& executor, async::Task<void> body);
  async::CancellationToken ended_;
};

// Spawns the body of a worker as a task of its own.
WorkerTask spawn_task(async::Runtime& executor, async::Task<void> body);

// One running worker, kept by its supervisor under the connection id. Stopping it is always:
// fire `cancel`, then wait on `task`; destroying the record does neither.
template <Bot B>
struct Worker {
  B bot;                            // the configuration it was started with
  async::CancellationToken cancel;  // a child of the channel store's token
  WorkerTask task;
};

// What a kind's worker factory gives for one bot and its token: the body of its task.
template <Bot B>
using Factory = std::function<async::Task<void>(B bot, async::CancellationToken cancel)>;

// Starts a worker for `bot`: its token a child of `parent` (already fired when the parent
// has), its body made by the factory and spawned on `executor`.
template <Bot B>
Worker<B> start(async::Runtime& executor, const async::CancellationToken& parent, B bot, const Factory<B>& factory) {
  async::CancellationToken cancel = parent.child();
  auto body = factory(bot, cancel);
  WorkerTask task = spawn_task(executor, std::move(body));
  return Worker<B>{std::move(bot), std::move(cancel), std::move(task)};
}

// Puts the document under the connection id in the store's status map, replacing the
// connection's earlier one; the map's lock is held only for the insert.
void publish(const Store& store, const std::string& connection_id, Json document);

// A worker's report of its state: the kind's document for the bot, published.
template <Bot B>
void report_worker(const Store& store, const B& bot, std::string_view state, uint32_t attempts,
                   std::string_view last_error) {
  publish(store, bot.connection_id, bot.status(state, attempts, last_error));
}

// The HTTP settings of a kind's client, shared by all its workers. The HTTP layer takes its
// time limits per request, so the settings are applied to each request through `apply`.
struct ClientSettings {
  tovira::platform::http::ClientOptions options;
  std::chrono::milliseconds connect_timeout{8000};
  std::chrono::milliseconds total_timeout{0};  // zero: none
  int max_redirects = 0;                       // a 3xx answer goes back to the caller
  bool http1_only = false;

  void apply(tovira::platform::http::Request& request) const {
    request.connect_timeout = connect_timeout;
    request.total_timeout = total_timeout;
    request.max_redirects = max_redirects;
  }
  // The process's client for these options (built once, reused).
  tovira::platform::http::Expected<std::shared_ptr<tovira::platform::http::Client>> build() const {
    return tovira::platform::http::shared_client(options);
  }
};

// The settings of the Telegram and WeChat clients: no redirects, no retries, 8 s to connect.
ClientSettings http_client();

}  // namespace tovira_app_server::channels::workers
