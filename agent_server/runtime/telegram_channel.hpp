// The Telegram workers of the channel runner: each Telegram connection's poller, answering
// every admitted message through this runtime's channel reply. The channel supervisor starts
// one worker per configured bot with this factory.
#pragma once

#include <string>

#include "agent_server/channels/telegram/poller.hpp"
#include "agent_server/runtime/runtime.hpp"

namespace tovira_app_server::runtime {

// The worker factory of the Telegram supervisor. `base_url` is the Bot API base (the public
// one unless a test points it at a fake); `timing` only tests shorten. Fails when the HTTP
// client cannot be built.
std::expected<channels::workers::Factory<channels::telegram::Bot>, std::string> telegram_workers(
    const Runtime& rt, const channels::Store& store, EventSink events,
    std::string base_url = std::string(channels::telegram::kDefaultBaseUrl), channels::telegram::Timing timing = {});

}  // namespace tovira_app_server::runtime
