// How a WeCom, Feishu or DingTalk session answers what it admitted, written once for the
// three: what an earlier session or run left pending is queued first, each queued message
// whose chat is idle is answered through the kind's courier as a task of the session, the
// chat is free again once that task ends, and a session that ends waits for its reply tasks
// (whatever they did not finish stays pending for the next session). The sessions differ only
// in how their events arrive and are acknowledged, their couriers in how a reply is sent.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "agent_server/channels/agent.hpp"
#include "agent_server/channels/delivery/delivery.hpp"
#include "agent_server/channels/delivery/waiting_room.hpp"
#include "agent_server/channels/stream_inbox/inbox.hpp"
#include "agent_server/channels/stream_inbox/stream_inbox.hpp"
#include "agent_server/channels/workers/workers.hpp"
#include "platform/async/cancel.hpp"
#include "platform/async/join_set.hpp"
#include "platform/async/task.hpp"
#include "platform/result/result.hpp"
#include "platform/result/discard.hpp"

namespace tovira_app_server::channels::stream_inbox {

using Queue = delivery::WaitingRoom;

// A session's waiting room, over the bot's pending rows.
template <workers::Bot B>
Queue queue_of(const Store& store, const B& bot, std::string_view channel_id) {
  return Queue(store, owner(bot, channel_id));
}

// A reply task's end, as the session's loop receives it among its other events.
struct Served {
  std::string chat;
  Queue::Lane lane;
};

// Queues the bot's pending messages, the oldest first, before the session takes any event;
// a store that cannot be read is read again after a pause, and one that stays unreadable
// shows as the worker's last error and the session goes on with what arrives.
template <workers::Bot B>
tovira::platform::async::Task<void> resume(const Store& store, const B& bot, std::string_view channel_id, Queue& queue,
                                           tovira::platform::async::CancellationToken cancel) {
  auto loading = delivery::load_at_start(store, owner(bot, channel_id), std::move(cancel));
  auto kept = co_await std::move(loading);
  if (!kept) {
    workers::report_worker(store, bot, workers::kRunning, 0, kept.error().message);
    co_return;
  }
  for (auto& m : *kept) queue.take(std::move(m));
}

// One message answered through `courier`, held by the task for as long as it runs.
template <typename Event, std::derived_from<delivery::Courier> C>
tovira::platform::async::Task<Event> answer(const Store& store, const Agent& agent, C courier, Queue::Next next,
                                            tovira::platform::async::CancellationToken cancel) {
  Served served{next.message.chat_key, next.lane};
  auto serving = delivery::serve(store, agent, courier, std::move(next.message), cancel);
  // The delivery keeps its own record (the pending row) of how far it got.
  tovira::platform::discard(co_await std::move(serving));
  co_return Event(std::move(served));
}

// Starts a reply task for every message the queue lets start now; `courier()` makes the
// kind's courier for one message. A store that cannot be read back now shows as the
// worker's last error; the messages stay for the next try.
template <typename Event, workers::Bot B, typename MakeCourier>
void start(Queue& queue, tovira::platform::async::JoinSet<Event>& tasks, const Store& store, const B& bot,
           const Agent& agent, const tovira::platform::async::CancellationToken& cancel, MakeCourier courier) {
  for (;;) {
    auto next = queue.next();
    if (!next) {
      if (!cancel.is_cancelled()) workers::report_worker(store, bot, workers::kRunning, 0, next.error().message);
      return;
    }
    if (!*next) return;
    tasks.spawn(answer<Event>(store, agent, courier(), std::move(**next), cancel));
  }
}

// What the couriers of the stream kinds share: a message's route is read from the stream
// inbox of the kind's channel `channel_id`, and a reply that failed while the session lasts
// (`child` not cancelled) shows on the bot's status.
template <typename T, typename B>
class KindCourier : public delivery::Courier {
 public:
  KindCourier(const T& transport, const B& bot, tovira::platform::async::CancellationToken child,
              std::string_view channel_id)
      : t_(transport), bot_(bot), child_(std::move(child)), channel_id_(channel_id) {}

  tovira::platform::Result<std::optional<bindings::Route>> route(const delivery::Pending& message) override {
    return stream_inbox::route(t_.store, bot_, channel_id_, message.chat_key, message.sender);
  }
  void report(std::string_view error) override {
    if (!child_.is_cancelled()) workers::report_worker(t_.store, bot_, workers::kRunning, 0, error);
  }

 protected:
  const T& t_;
  const B& bot_;
  tovira::platform::async::CancellationToken child_;

 private:
  std::string_view channel_id_;
};

// Frees the chat of a reply task that ended; false for any other event.
template <typename Event>
bool served(Queue& queue, const Event& event) {
  auto* ended = std::get_if<Served>(&event);
  if (!ended) return false;
  queue.release(ended->chat, ended->lane);
  return true;
}

// Waits for every task of a session that ends (its token already cancelled), calling
// `each()` after each one.
template <typename Event, typename F>
tovira::platform::async::Task<void> drain(tovira::platform::async::JoinSet<Event>& tasks, F each) {
  for (;;) {
    auto joined = co_await tasks.join_next();
    if (!joined) break;
    each();
  }
}

// The end of a session, whatever the reason: its reply tasks stop (`child` is cancelled) and
// are awaited; the socket closes so its pending read ends too. What was not finished stays
// pending for the next session.
template <typename Event, typename Socket>
tovira::platform::async::Task<void> end_session(tovira::platform::async::CancellationToken& child, Socket& socket,
                                                tovira::platform::async::JoinSet<Event>& tasks) {
  child.cancel();
  socket.close();
  auto draining = drain(tasks, [] {});
  co_await std::move(draining);
}

}  // namespace tovira_app_server::channels::stream_inbox
