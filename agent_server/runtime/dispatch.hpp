// The outcome of one request frame and the reply and error envelopes every table builds.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_server/rpc/rpc.hpp"
#include "agent_server/runtime/texts.hpp"
#include "agent_server/timeline/timeline.hpp"
#include "agent_server/turn_error/error.hpp"
#include "platform/async/task.hpp"
#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace tovira::platform::async {
class Runtime;
}

namespace tovira_app_server::runtime {

using Json = tovira::platform::json::Json;

// A turn admitted but not yet running. Dropping it unrun gives the turn up.
class PendingTurn {
 public:
  struct Impl;
  explicit PendingTurn(std::unique_ptr<Impl> impl);
  PendingTurn(PendingTurn&&) noexcept;
  PendingTurn& operator=(PendingTurn&&) noexcept;
  ~PendingTurn();
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Every notification and reply the runtime hands out. A callable taking `const Json&` fits;
// one that writes text takes the Notice and uses its printed form when it has one.
using EventSink = std::function<void(const timeline::Notice&)>;

// An answer that reaches outside services (the network, a search over every session): the
// host runs it on the asynchronous runtime, off its own loop, and answers what it yields.
using Later = std::function<tovira::platform::async::Task<Json>(tovira::platform::async::Runtime&, EventSink)>;
// What a handler hands out for such an answer: its result or its error, which the request
// layer puts in the envelope once the job is done.
using Deferred =
    std::function<tovira::platform::async::Task<rpc::Answer<Json>>(tovira::platform::async::Runtime&, EventSink)>;

struct Dispatch {
  std::optional<Json> response;
  // Instead of `response`, for a frame whose host takes replies as text: the reply's compact
  // text, exactly what printing `response` would give.
  std::optional<std::string> printed;
  std::optional<PendingTurn> pending;
  std::optional<std::string> queue;  // a session whose queue of waiting messages changed
  bool shutdown = false;
  std::optional<Later> later;  // instead of `response`, for a method that reaches outside
  static Dispatch of_envelope(Json envelope) {
    Dispatch d;
    d.response = std::move(envelope);
    return d;
  }
  // The reply of `answer` to `id`, and the later answer of `job`.
  static Dispatch of_answer(const Json& id, rpc::Answer<Json> answer) {
    return of_envelope(rpc::answer_envelope(id, std::move(answer)));
  }
  static Dispatch of_deferred(const Json& id, Deferred job);
};

// The outcome of a handler whose answer is a result or a TurnError: on success the reply,
// and `session` as the queue whose waiting messages changed.
Dispatch queue_result(const Json& id, std::expected<Json, turn::TurnError> result,
                      std::optional<std::string> session = std::nullopt);
// The result of a request the server sent to itself, or its error text.
tovira::platform::Result<Json> local_result(const Dispatch& dispatch);

}  // namespace tovira_app_server::runtime
