// The worker of one Telegram connection: reads where its last run stopped, then runs the
// poll loop (poll_loop.hpp) over the channel store. Answers come from the agent through
// `AskAgent`, which the runtime provides when it starts the channel runner (it wraps the
// runtime's channel reply); the poller sends them back in pieces, checking before each piece
// that the chat's route is still the one the message was admitted with.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent_server/channels/bindings.hpp"
#include "agent_server/channels/channels.hpp"
#include "agent_server/channels/telegram/api.hpp"
#include "agent_server/channels/telegram/bot.hpp"
#include "agent_server/channels/telegram/poll_loop.hpp"
#include "agent_server/channels/workers/workers.hpp"

namespace tovira_app_server::channels::telegram {

// The agent's answer to one message: its text, nothing to send, or a failure text.
using AgentAnswer = std::expected<std::optional<std::string>, std::string>;
// Answers one message of an approved chat; writes the session it used into `route`.
// `resumed`: the message is one an earlier run admitted and never finished delivering, so a
// turn of it that completed then gives its stored answer instead of running again.
using AskAgent = std::function<tovira::platform::async::Task<AgentAnswer>(
    bindings::Route& route, std::string text, std::string message_id, tovira::platform::async::CancellationToken cancel,
    bool resumed)>;

// What every Telegram worker of the runner shares.
struct PollerSetup {
  std::string base_url{kDefaultBaseUrl};
  std::shared_ptr<tovira::platform::http::Client> client;
  tovira::platform::async::Runtime* executor = nullptr;
  AskAgent ask;
  Timing timing;
};

class Poller {
 public:
  Poller(Store store, PollerSetup setup, tovira::platform::async::CancellationToken cancel);
  // Runs the worker for `bot` until its token fires (and its deliveries have ended), or ends
  // at once when the stored offset cannot be read.
  tovira::platform::async::Task<void> run(Bot bot);

 private:
  Store store_;
  PollerSetup setup_;
  tovira::platform::async::CancellationToken cancel_;
};

// The worker factory the Telegram supervisor starts its workers with.
workers::Factory<Bot> worker_factory(Store store, PollerSetup setup);

}  // namespace tovira_app_server::channels::telegram
