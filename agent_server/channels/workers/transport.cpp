#include "agent_server/channels/workers/transport.hpp"

#include "agent_server/channels/media/media.hpp"

namespace tovira_app_server::channels::workers {

namespace {

// A coroutine of its own so the texts the runtime reads as views live in its frame for the
// whole turn.
async::Task<runtime::ChannelReply> text_reply(runtime::Runtime rt, Store store, runtime::EventSink events,
                                              bindings::Route& route, std::string text, std::string event_key,
                                              async::CancellationToken cancel) {
  auto replying =
      runtime::Runtime::channel_reply(rt, store, route, text, event_key, std::move(cancel), events, InboundMedia{});
  co_return co_await std::move(replying);
}

}  // namespace

TextAnswer runtime_answer(runtime::Runtime rt, Store store, runtime::EventSink events) {
  return [rt, store, events](bindings::Route& route, std::string text, std::string event_key,
                             async::CancellationToken cancel) {
    return text_reply(rt, store, events, route, std::move(text), std::move(event_key), std::move(cancel));
  };
}

}  // namespace tovira_app_server::channels::workers
