// The WeChat supervisor's worker factory: what each started worker's task body is made of.
#pragma once

#include "agent_server/channels/wechat/transport/poller.hpp"
#include "agent_server/channels/workers/workers.hpp"

namespace tovira_app_server::channels::wechat::transport {

// Every worker shares the store, the runner's agent, the kind's client and the endpoints;
// `override_base` replaces the relay and media bases.
inline workers::Factory<Bot> factory(Parts parts) {
  return [parts = std::move(parts)](Bot bot, tovira::platform::async::CancellationToken cancel) {
    return run_worker(parts, std::move(bot), std::move(cancel));
  };
}

}  // namespace tovira_app_server::channels::wechat::transport
