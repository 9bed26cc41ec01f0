// What the chat channels need of the agent: a turn that answers one chat message in the
// chat's session, and a note left in that session when its answer cannot reach the chat. The
// runtime gives the channel runner one such agent; the channels never reach the runtime
// otherwise, so the two stay one layer apart.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agent_server/channels/bindings.hpp"
#include "agent_server/channels/media/media.hpp"
#include "platform/async/cancel.hpp"
#include "platform/async/task.hpp"
#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace tovira::platform::async {
class Runtime;
}

namespace tovira_app_server::channels {

class Store;
namespace bindings {
struct Route;
}

// Why a chat message got no answer: its fixed text; what caused it, for the worker's last
// error beside the text; and whether the agent refused to take the message in at all (no
// turn ran, so the session holds nothing the user could look at: the chat itself is told).
struct Failure : tovira::platform::Error {
  using Error::Error;
  Failure(tovira::platform::Error e) : Error(std::move(e)) {}  // NOLINT: the same failure
  std::string cause;
  bool refused = false;
};

// The answer to one chat message: the reply text, nothing to send, or a failure.
using Reply = std::expected<std::optional<std::string>, Failure>;
// Receives every notification of a message's turn, as the page receives them.
using Notify = std::function<void(const tovira::platform::json::Json&)>;

// One chat message handed to the agent.
struct Ask {
  std::string text;
  // The message's key; the turn's request id is made from it, so the same message asked
  // again names the same turn.
  std::string message_id;
  InboundMedia media;
  // The message was taken in by an earlier run of its worker: a turn of it that completed
  // then gives its stored answer instead of running again.
  bool resumed = false;
  Notify notify;
  // The chat's route as the delivery last read it, and when.
  bindings::Seen seen;
};

class Agent {
 public:
  virtual ~Agent() = default;
  virtual tovira::platform::async::Runtime& executor() const = 0;
  // Runs the message's turn in the chat's session (waiting while the session runs another
  // turn) and writes that session into `route`.
  virtual tovira::platform::async::Task<Reply> answer(const Store& store, bindings::Route& route, Ask ask,
                                                      tovira::platform::async::CancellationToken cancel) const = 0;
  // Leaves a note for the user in the session: what became of an answer the chat did not
  // get. Waits while a turn runs there.
  virtual tovira::platform::async::Task<void> note(std::string session_id, std::string text,
                                                   tovira::platform::async::CancellationToken cancel) const = 0;
};

// One channel kind's supervisor as the channel runner drives it: the runner's agent and the
// runtime's channel store.
using Supervisor = std::function<tovira::platform::async::Task<void>(std::shared_ptr<const Agent> agent, Store store)>;

}  // namespace tovira_app_server::channels
