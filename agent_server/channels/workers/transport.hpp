// What the socket kinds (WeCom, Feishu, DingTalk) share around their sessions: the
// connection loop with its status reports and back-off, the serving of an opened session,
// and the factory and supervisor that run one transport per bot.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "agent_server/channels/workers/supervisor.hpp"

namespace tovira_app_server::channels::workers {

// Marks an attempt's connection as up: the failure count starts again and the bot is
// reported running.
using Connected = std::function<void()>;

// One bot's connection loop until `cancel` fires. Each round reports the bot starting (or
// retrying, after failures), runs `attempt(connected)` to the reason it ended (why the
// connect failed or why the session closed), then reports that reason and waits the
// back-off. `attempt` is kept for the whole loop.
template <Bot B, typename Attempt>
async::Task<void> reconnect(const Store& store, const B& bot, async::CancellationToken cancel, Attempt attempt) {
  std::uint32_t attempts = 0;
  Connected connected = [&store, &bot, &attempts] {
    attempts = 0;
    report_worker(store, bot, kRunning, 0, "");
  };
  for (;;) {
    if (cancel.is_cancelled()) co_return;
    report_worker(store, bot, attempts == 0 ? kStarting : kRetrying, attempts, "");
    auto trying = attempt(connected);
    std::string error = co_await std::move(trying);
    if (cancel.is_cancelled()) co_return;
    attempts = next_attempt(attempts);
    report_worker(store, bot, kRetrying, attempts, error);
    bool waited = co_await pause(cancel, backoff(attempts));
    if (!waited) co_return;
  }
}

// The connection loop of a transport record (its `store` and `cancel`) over its
// `attempt(bot, up)`; the record and the bot outlive the loop.
template <typename T, Bot B>
async::Task<void> connection_loop(const T& transport, const B& bot) {
  return reconnect(transport.store, bot, transport.cancel,
                   [&transport, &bot](const Connected& up) { return transport.attempt(bot, up); });
}

namespace detail {

template <typename T, Bot B>
async::Task<void> run_transport(T transport, B bot) {
  auto running = transport.run(bot);
  co_await std::move(running);
}

}  // namespace detail

// The worker factory of a socket kind: each worker builds the kind's transport record (the
// store, the runner's agent, the kind's client, `services` and the worker's token) and runs
// its connection loop for the bot.
template <typename T, Bot B, typename S>
Factory<B> transport_factory(Store store, std::shared_ptr<const Agent> agent,
                             std::shared_ptr<tovira::platform::http::Client> client, S services) {
  return [=](B bot, async::CancellationToken cancel) {
    T transport{store, agent, client, services, std::move(cancel)};
    return detail::run_transport<T, B>(std::move(transport), std::move(bot));
  };
}

// A socket kind's supervisor for the channel runner: every worker runs a transport record
// `T` made with `services` (see transport_factory).
template <typename T, Bot B, typename S>
Supervisor socket_supervisor(Kind kind, ClientSettings settings, S services, std::chrono::milliseconds period = kTick) {
  MakeFactory<B> make = [services](std::shared_ptr<const Agent> agent,
                                   std::shared_ptr<tovira::platform::http::Client> client, Store store) {
    return transport_factory<T, B>(std::move(store), std::move(agent), std::move(client), services);
  };
  return supervisor<B>(kind, std::move(settings), std::move(make), period);
}

// The rest of an attempt whose connection opened: the bot is reported running, then its
// session `Session(parts...)` is served; the reason it ended.
template <typename Session, typename... Parts>
async::Task<std::string> serve_session(const Connected& up, Parts&... parts) {
  up();
  Session session(parts...);
  auto serving = session.serve();
  co_return co_await std::move(serving);
}

}  // namespace tovira_app_server::channels::workers
