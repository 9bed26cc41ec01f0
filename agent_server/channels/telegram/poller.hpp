// The worker of one Telegram connection: reads where its last run stopped, then runs the
// poll loop (poll_loop.hpp) over the channel store. Each admitted message takes the
// channels' one delivery road (delivery.hpp) with the Telegram courier: answered by the
// runner's agent, sent back in pieces through sendMessage, the route checked before each.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent_server/channels/agent.hpp"
#include "agent_server/channels/channels.hpp"
#include "agent_server/channels/delivery/delivery.hpp"
#include "agent_server/channels/telegram/api.hpp"
#include "agent_server/channels/telegram/bot.hpp"
#include "agent_server/channels/telegram/poll_loop.hpp"
#include "agent_server/channels/workers/workers.hpp"

namespace tovira_app_server::channels::telegram {

// What every Telegram worker of the runner shares.
struct PollerSetup {
  std::string base_url{kDefaultBaseUrl};
  std::shared_ptr<tovira::platform::http::Client> client;
  std::shared_ptr<const Agent> agent;
  Timing timing;
};

// The message as the delivery keeps it: the update id as its key, the chat and topic to
// answer in.
delivery::Pending pending_of(std::int64_t update_id, const Inbound& message);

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
