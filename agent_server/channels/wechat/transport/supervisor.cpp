#include "agent_server/channels/wechat/transport/supervisor.hpp"

#include "agent_server/channels/wechat/transport/factory.hpp"

namespace tovira_app_server::channels::wechat::transport {

namespace async = tovira::platform::async;

namespace {

// Everything by value: the frame owns what the reply reads while it runs.
async::Task<AnswerResult> channel_reply(runtime::Runtime rt, Store store, runtime::EventSink events,
                                        bindings::Route& route, std::string text, std::string message_id,
                                        async::CancellationToken cancel, InboundMedia media, bool resumed) {
  auto replying = runtime::Runtime::channel_reply(rt, store, route, text, message_id, std::move(cancel), events,
                                                  std::move(media), resumed);
  co_return co_await std::move(replying);
}

}  // namespace

workers::Factory<Bot> make_factory(runtime::Runtime rt, runtime::EventSink events,
                                   std::shared_ptr<tovira::platform::http::Client> client, Store store) {
  return make_factory_at(std::move(rt), std::move(events), std::move(client), std::move(store), Endpoints{},
                         std::nullopt);
}

workers::Factory<Bot> make_factory_at(runtime::Runtime rt, runtime::EventSink events,
                                      std::shared_ptr<tovira::platform::http::Client> client, Store store,
                                      Endpoints endpoints, std::optional<std::string> override_base) {
  Answer answer = [rt, store, events](bindings::Route& route, std::string text, std::string message_id,
                                      async::CancellationToken cancel, InboundMedia media, bool resumed) {
    return channel_reply(rt, store, events, route, std::move(text), std::move(message_id), std::move(cancel),
                         std::move(media), resumed);
  };
  Parts parts{
      store, rt.executor(), std::move(client), std::move(answer), std::move(endpoints), std::move(override_base)};
  return factory(std::move(parts));
}

runtime::ChannelSupervisor supervisor() {
  return workers::supervisor<Bot>(workers::kWechat, workers::http_client(), &make_factory);
}

}  // namespace tovira_app_server::channels::wechat::transport
