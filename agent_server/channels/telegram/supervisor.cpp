#include "agent_server/channels/telegram/supervisor.hpp"

#include <utility>

#include "agent_server/channels/media/media.hpp"
#include "agent_server/channels/telegram/poller.hpp"
#include "agent_server/channels/workers/supervisor.hpp"

namespace tovira_app_server::channels::telegram {

namespace async = tovira::platform::async;

namespace {

async::Task<AgentAnswer> ask(runtime::Runtime rt, Store store, runtime::EventSink events, bindings::Route* route,
                             std::string text, std::string message_id, async::CancellationToken cancel, bool resumed) {
  // Telegram messages carry no media the transport reads.
  co_return co_await runtime::Runtime::channel_reply(rt, store, *route, text, message_id, std::move(cancel),
                                                     std::move(events), InboundMedia{}, resumed);
}

}  // namespace

runtime::ChannelSupervisor supervisor(std::string base_url, Timing timing) {
  workers::ClientSettings settings = workers::http_client();
  settings.total_timeout = kCallTimeout;
  workers::MakeFactory<Bot> make = [base_url, timing](runtime::Runtime rt, runtime::EventSink events,
                                                      std::shared_ptr<tovira::platform::http::Client> client,
                                                      Store store) {
    PollerSetup setup;
    setup.base_url = base_url;
    setup.client = std::move(client);
    setup.executor = rt.executor();
    setup.timing = timing;
    setup.ask = [rt, store, events](bindings::Route& route, std::string text, std::string message_id,
                                    async::CancellationToken cancel, bool resumed) {
      return ask(rt, store, events, &route, std::move(text), std::move(message_id), std::move(cancel), resumed);
    };
    return worker_factory(std::move(store), std::move(setup));
  };
  return workers::supervisor<Bot>(workers::kTelegram, std::move(settings), std::move(make));
}

}  // namespace tovira_app_server::channels::telegram
