// The WeChat kind as the channel runner starts it: its supervisor, whose workers answer
// through the runner's agent.
#pragma once

#include "agent_server/channels/agent.hpp"
#include "agent_server/channels/wechat/settings.hpp"
#include "agent_server/channels/wechat/transport/bot.hpp"
#include "agent_server/channels/workers/supervisor.hpp"

namespace tovira_app_server::channels::wechat::transport {

// The worker factory of the running application: the relay and media at their settings.
workers::Factory<Bot> make_factory(std::shared_ptr<const Agent> agent,
                                   std::shared_ptr<tovira::platform::http::Client> client, Store store);

// The same with the endpoints given; `override_base` replaces the relay and media bases.
workers::Factory<Bot> make_factory_at(std::shared_ptr<const Agent> agent,
                                      std::shared_ptr<tovira::platform::http::Client> client, Store store,
                                      Endpoints endpoints, std::optional<std::string> override_base);

Supervisor supervisor();
// The same with the relay and media bases replaced (the loopback stand-ins of tests).
Supervisor supervisor_at(std::string override_base, std::chrono::milliseconds period = workers::kTick);

}  // namespace tovira_app_server::channels::wechat::transport
