#include "agent_server/runtime/telegram_channel.hpp"

#include <utility>

#include "agent_server/channels/media/media.hpp"

namespace tovira_app_server::runtime {

namespace tg = channels::telegram;
namespace async = tovira::platform::async;

namespace {

async::Task<tg::AgentAnswer> ask(Runtime rt, channels::Store store, EventSink events, channels::bindings::Route* route,
                                 std::string text, std::string message_id, async::CancellationToken cancel) {
  // Telegram messages carry no media the transport reads.
  co_return co_await Runtime::channel_reply(rt, store, *route, text, message_id, std::move(cancel), std::move(events),
                                            channels::InboundMedia{});
}

}  // namespace

std::expected<channels::workers::Factory<tg::Bot>, std::string> telegram_workers(const Runtime& rt,
                                                                                 const channels::Store& store,
                                                                                 EventSink events, std::string base_url,
                                                                                 tg::Timing timing) {
  auto client = channels::workers::http_client().build();
  if (!client) return std::unexpected(client.error().text());
  if (rt.executor() == nullptr) return std::unexpected(std::string("the runtime has no executor"));
  tg::PollerSetup setup;
  setup.base_url = std::move(base_url);
  setup.client = std::move(*client);
  setup.executor = rt.executor();
  setup.timing = timing;
  setup.ask = [rt, store, events = std::move(events)](channels::bindings::Route& route, std::string text,
                                                      std::string message_id, async::CancellationToken cancel) {
    return ask(rt, store, events, &route, std::move(text), std::move(message_id), std::move(cancel));
  };
  return tg::worker_factory(store, std::move(setup));
}

}  // namespace tovira_app_server::runtime
