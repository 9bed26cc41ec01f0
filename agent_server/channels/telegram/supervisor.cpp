#include "agent_server/channels/telegram/supervisor.hpp"

#include <utility>

#include "agent_server/channels/telegram/poller.hpp"
#include "agent_server/channels/workers/supervisor.hpp"

namespace tovira_app_server::channels::telegram {

Supervisor supervisor(std::string base_url, Timing timing) {
  workers::ClientSettings settings = workers::http_client();
  settings.total_timeout = kCallTimeout;
  workers::MakeFactory<Bot> make = [base_url, timing](std::shared_ptr<const Agent> agent,
                                                      std::shared_ptr<tovira::platform::http::Client> client,
                                                      Store store) {
    PollerSetup setup;
    setup.base_url = base_url;
    setup.client = std::move(client);
    setup.agent = std::move(agent);
    setup.timing = timing;
    return worker_factory(std::move(store), std::move(setup));
  };
  return workers::supervisor<Bot>(workers::kTelegram, std::move(settings), std::move(make));
}

}  // namespace tovira_app_server::channels::telegram
