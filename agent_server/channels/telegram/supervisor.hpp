// The Telegram supervisor of the channel runner: one worker per configured Telegram bot,
// each answering through the runner's agent, over one HTTP client shared by all of them
// (8 s to connect, 37 s per call, no redirects).
#pragma once

#include <string>

#include "agent_server/channels/agent.hpp"
#include "agent_server/channels/telegram/api.hpp"
#include "agent_server/channels/telegram/poll_loop.hpp"

namespace tovira_app_server::channels::telegram {

// `base_url` is the Bot API base (the public one unless a test points it at a fake);
// `timing` only tests shorten.
Supervisor supervisor(std::string base_url = std::string(kDefaultBaseUrl), Timing timing = {});

}  // namespace tovira_app_server::channels::telegram
