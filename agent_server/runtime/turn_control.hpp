// Turn control: starting, queueing, stopping and recovering the turns of every session, the
// goals of running turns, the Code Mode states and the runs of scheduled tasks. A view of a
// Runtime (Runtime::turns()), valid while that runtime lives.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_server/approval/approvals.hpp"
#include "agent_server/attachments/mobile.hpp"
#include "agent_server/collaboration/hub.hpp"
#include "agent_server/code_mode/state.hpp"
#include "agent_server/runtime/active_turn.hpp"
#include "agent_server/runtime/dispatch.hpp"
#include "agent_server/question/question.hpp"
#include "agent_server/turn_error/error.hpp"
#include "platform/async/cancel.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::turn {
struct StartParams;
struct Turn;
}  // namespace tovira_app_server::turn

namespace tovira_app_server::runtime {

class Runtime;
struct SharedState;
struct RecoverParams;
using Path = std::filesystem::path;

class TurnControl {
 public:
  explicit TurnControl(const Runtime& rt);

  // "turn/start": admits the turn, queues it behind the session's running one or starts it.
  Dispatch start(const Json& id, turn::StartParams&& params) const;
  // An admitted (or claimed) turn whose first request may already be on its way under
  // `cancel`, handed out before its commit: the token becomes the turn's interrupt. `queue`
  // holds the request ids that run after it.
  Dispatch launch(const Json& id, turn::Turn turn, bool notify, tovira::platform::async::CancellationToken cancel,
                  std::vector<std::string> queue = {}) const;
  void reserve(const turn::Turn& turn, std::vector<std::string> queue,
               const tovira::platform::async::CancellationToken& cancel) const;

  // The queue view and "session/queueUpdated".
  std::expected<Json, turn::TurnError> queue_snapshot(std::string_view session_id) const;
  void emit_queue(std::string_view session_id, const EventSink& events) const;
  void notify_queue(std::string_view session_id, const EventSink& events) const;

  // "goal/set" and "goal/update" for the page: through the running turn's clock, else a fresh
  // one. The answer is the goal, or null when the session has none.
  std::expected<Json, turn::TurnError> set_goal(std::string_view session_id, const Json& goal) const;
  std::expected<Json, turn::TurnError> update_goal(std::string_view session_id, const goal::Update& update) const;
  // The goal of a session for the queue view: with the running period of its turn; null
  // when there is none or it cannot be read.
  Json session_goal(std::string_view session_id) const;
  // Called when a running turn's goal deadline passed: charges the time and, when the budget
  // is spent, stops the turn and tells the page. True when it stopped the turn.
  bool expire_goal(std::string_view session_id, std::string_view turn_id, goal::Clock& clock,
                   const EventSink& events) const;

  // Interruption, retirement and recovery. Interrupting all is the runtime's stop: it also
  // ends every Code Mode worker of its sessions and starts none ahead afterwards.
  void interrupt_all() const;
  // Waits until no turn is registered any more, at most `limit`; true when none is left.
  bool wait_idle(std::chrono::milliseconds limit) const;
  // Stops the running work of these sessions before they are archived or deleted.
  void retire_tree(const std::vector<std::string>& session_ids) const;
  Dispatch recover(const Json& id, const RecoverParams& params) const;
  // Stops the session's running turn (only when it is `turn_id`, unless that is empty).
  Dispatch interrupt(const Json& id, std::string_view session_id, std::string_view turn_id) const;

  // The session's Code Mode state, made on first use; the 16 most recently used are kept.
  code_mode::State code_state(std::string_view session_id) const;
  // Drops the Code Mode states (and so the script stores) of these sessions, and ends their
  // workers.
  void forget_code_states(const std::vector<std::string>& session_ids) const;
  // Whether the session has a live turn (an entry whose turn is not retired).
  bool session_live(std::string_view session_id) const;

  // Scheduled tasks. The poll's due ids, whether the file changed, and completions that a
  // failed write held back: {"ids", "changed", "completed"}.
  tovira::platform::Result<Json> schedules_due() const;
  // Claims a run of the task, binds it to its session and starts its turn; the session id
  // and the turn for the caller to run, or the text the run failed with (recorded).
  tovira::platform::Result<std::pair<std::string, PendingTurn>> run_schedule(std::string_view task_id, bool due,
                                                                             const Json& model,
                                                                             const Path& default_workdir) const;
  // "schedule/changed" with the whole list; nothing without a store or when it cannot be read.
  void emit_schedules(const EventSink& events) const;
  // Records the end of a turn a schedule started and tells the page.
  void complete_schedule(std::string_view session_id, std::string_view turn_id, std::optional<std::string> error,
                         const EventSink& events) const;

  // What the turns share with the page, for the tests that play the page's part: the
  // sub-agent trees, the approval requests (with the desktop policy and write grants), the
  // questions waiting for an answer and the phone's attachment reads (null without a bridge).
  const collaboration::Hub& agents() const;
  const approval::Approvals& approvals() const;
  const question::Registry& questions() const;
  const attachments::mobile::Mobile* phone_reads() const;
  // Enters a session in the active-turn registry as a running turn leaves it, for tests that
  // stand in for one.
  void track(std::string_view session_id, ActiveTurn entry) const;
  // Holds the order of the session queues as a queue edit does, for tests that show who waits
  // for it.
  [[nodiscard]] std::unique_lock<std::mutex> hold_queue() const;

 private:
  void close_code_workers() const;
  const Runtime& rt_;
  SharedState* shared_;
};

}  // namespace tovira_app_server::runtime
