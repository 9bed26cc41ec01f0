// A turn admitted but not yet running, and the task that runs a session's chain of turns.
#pragma once

#include <optional>
#include <string>

#include "agent_server/runtime/runtime.hpp"
#include "agent_server/turn/turn.hpp"
#include "platform/async/task.hpp"

namespace tovira_app_server::runtime {

struct PendingTurn::Impl {
  std::optional<turn::Turn> turn;  // taken when the run starts
  std::optional<tovira::platform::async::CancellationToken> cancel;
  Runtime runtime;
  std::string session_id;
  bool scheduled = false;
  bool fresh_session = false;

  // Dropping an unrun turn gives it up and frees the session.
  ~Impl();
};

// Runs the turn, then every message queued behind it in the same session, one after the
// other, until the session has nothing more to run.
tovira::platform::async::Task<void> run_pending_turn(PendingTurn pending, EventSink events);

}  // namespace tovira_app_server::runtime
