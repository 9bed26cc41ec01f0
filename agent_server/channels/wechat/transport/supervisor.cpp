/*
 * Chains the ways of starting WeChat workers down to one place, make_factory_at, which packs
 * everything a worker needs into Parts for the factory. The plain supervisor reaches it through
 * make_factory with default endpoints and no override; supervisor_at reaches it through a lambda
 * carrying the replacement base.
 */
#include "agent_server/channels/wechat/transport/supervisor.hpp"

#include "agent_server/channels/wechat/transport/factory.hpp"

namespace tovira_app_server::channels::wechat::transport {

workers::Factory<Bot> make_factory(std::shared_ptr<const Agent> agent,
                                   std::shared_ptr<tovira::platform::http::Client> client, Store store) {
  return make_factory_at(std::move(agent), std::move(client), std::move(store), Endpoints{}, std::nullopt);
}

workers::Factory<Bot> make_factory_at(std::shared_ptr<const Agent> agent,
                                      std::shared_ptr<tovira::platform::http::Client> client, Store store,
                                      Endpoints endpoints, std::optional<std::string> override_base) {
  // Filled by position, so the order must follow the fields of Parts.
  Parts parts{std::move(store), std::move(agent), std::move(client), std::move(endpoints), std::move(override_base)};
  return factory(std::move(parts));
}

Supervisor supervisor() { return workers::supervisor<Bot>(workers::kWechat, workers::http_client(), &make_factory); }

Supervisor supervisor_at(std::string override_base, std::chrono::milliseconds period) {
  // The base is captured by value because the lambda outlives this call, and it is copied on each
  // use so that the lambda can be called again.
  workers::MakeFactory<Bot> make = [override_base](std::shared_ptr<const Agent> agent,
                                                   std::shared_ptr<tovira::platform::http::Client> client,
                                                   Store store) {
    return make_factory_at(std::move(agent), std::move(client), std::move(store), Endpoints{}, override_base);
  };
  return workers::supervisor<Bot>(workers::kWechat, workers::http_client(), std::move(make), period);
}

}  // namespace tovira_app_server::channels::wechat::transport
