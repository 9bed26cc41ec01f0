// The WeChat kind as the channel runner starts it: its supervisor, whose workers answer
// through the runtime's channel reply.
#pragma once

#include "agent_server/channels/wechat/settings.hpp"
#include "agent_server/channels/wechat/transport/bot.hpp"
#include "agent_server/channels/workers/supervisor.hpp"

namespace tovira_app_server::channels::wechat::transport {

// The worker factory of the running application: the relay and media at their settings.
workers::Factory<Bot> make_factory(runtime::Runtime rt, runtime::EventSink events,
                                   std::shared_ptr<tovira::platform::http::Client> client, Store store);

// The same with the endpoints given; `override_base` replaces the relay and media bases.
workers::Factory<Bot> make_factory_at(runtime::Runtime rt, runtime::EventSink events,
                                      std::shared_ptr<tovira::platform::http::Client> client, Store store,
                                      Endpoints endpoints, std::optional<std::string> override_base);

runtime::ChannelSupervisor supervisor();

}  // namespace tovira_app_server::channels::wechat::transport
