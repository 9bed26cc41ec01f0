// Stopping work and repairing a session's queue.
#include <algorithm>
#include <thread>

#include "agent_server/channels/channels.hpp"
#include "agent_server/code_mode/process/spare.hpp"
#include "agent_server/mcp/config.hpp"
#include "agent_server/queue/queue.hpp"
#include "agent_server/runtime/internal/shared.hpp"
#include "agent_server/runtime/collaborators.hpp"
#include "agent_server/runtime/mcp_oauth.hpp"
#include "agent_server/runtime/params.hpp"
#include "agent_server/runtime/pending_turn.hpp"
#include "agent_server/session_search/searches.hpp"
#include "agent_server/turn/admission.hpp"
#include "agent_server/turn/run.hpp"
#include "agent_server/turn_store/store.hpp"

namespace tovira_app_server::runtime {

namespace json = tovira::platform::json;
namespace async = tovira::platform::async;
using turn::TurnError;

void TurnControl::interrupt_all() const {
  shared_->searches->close();
  stop_mcp_oauth(shared_->mcp_oauth);
  // The chat deliveries hear of the stop before their turns end, so an interrupted turn's
  // message waits for the next run instead of being answered with what the turn left; the
  // supervisors and workers end once no answer is on its way to a chat.
  if (rt_.stores().channels()) rt_.stores().channels()->stop();
  std::lock_guard queue_lock(shared_->queue_lock);
  {
    std::lock_guard lock(shared_->active_turns_lock);
    for (auto& [_, entry] : shared_->active_turns) entry.stop_turn();
  }
  shared_->shells.clear(true);
  close_code_workers();
}

void TurnControl::close_code_workers() const {
  // Workers waiting for a cell hold descriptors of the io_context they were started on, and
  // no worker may outlive the runtime: every session's goes now, kept or in a turn, and
  // none is started ahead any more.
  std::vector<code_mode::State> states;
  {
    std::lock_guard lock(shared_->code_states_lock);
    shared_->code_shelf->close();
    for (const auto& [_, state] : shared_->code_states) states.push_back(state);
  }
  for (const auto& state : states)
    if (state.spare()) state.spare()->close();
}

bool TurnControl::wait_idle(std::chrono::milliseconds limit) const {
  // Turns remove their own entries when they end; a short poll keeps this free of any hook
  // into every turn's finishing step.
  auto deadline = std::chrono::steady_clock::now() + limit;
  const auto& channels = rt_.stores().channels();
  while (true) {
    {
      std::lock_guard lock(shared_->active_turns_lock);
      // Answers on their way to chats after a stop count as work still running.
      if (shared_->active_turns.empty() && (!channels || channels->settled())) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // What is still on its way is cut off; the next run tells of it.
      if (channels && channels->stopping()) channels->token.cancel();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

code_mode::State TurnControl::code_state(std::string_view session_id) const {
  constexpr std::size_t kKept = 16;
  std::lock_guard lock(shared_->code_states_lock);
  auto& states = shared_->code_states;
  auto it = std::find_if(states.begin(), states.end(), [&](const auto& e) { return e.first == session_id; });
  if (it != states.end()) {
    auto entry = std::move(*it);
    states.erase(it);
    states.push_back(std::move(entry));
  } else {
    states.emplace_back(std::string(session_id),
                        code_mode::State::make(rt_.config().code_worker(), shared_->code_shelf));
    // A session's state once the runtime has stopped starts no worker ahead.
    if (shared_->code_shelf->closed() && states.back().second.spare()) states.back().second.spare()->close();
    if (states.size() > kKept) states.erase(states.begin());
  }
  return states.back().second;
}

void TurnControl::forget_code_states(const std::vector<std::string>& session_ids) const {
  std::vector<code_mode::State> gone;
  {
    std::lock_guard lock(shared_->code_states_lock);
    auto& states = shared_->code_states;
    for (auto it = states.begin(); it != states.end();) {
      if (std::find(session_ids.begin(), session_ids.end(), it->first) == session_ids.end()) {
        ++it;
        continue;
      }
      gone.push_back(std::move(it->second));
      it = states.erase(it);
    }
  }
  // The session's worker goes with it, also while a turn of it still holds the state; the
  // kill and reap happen outside the lock.
  for (const auto& state : gone)
    if (state.spare()) state.spare()->close();
}

void TurnControl::retire_tree(const std::vector<std::string>& session_ids) const {
  // Archived and deleted sessions take their script stores with them.
  forget_code_states(session_ids);
  std::lock_guard lock(shared_->active_turns_lock);
  for (const auto& id : session_ids) {
    auto it = shared_->active_turns.find(id);
    if (it == shared_->active_turns.end()) continue;
    it->second.retired->store(true);
    it->second.stop_turn();
  }
  if (shared_->live_timeline.load()) shared_->timeline.remove_sessions(session_ids);
  shared_->shells.retire(session_ids);
  // Their sub-agent nodes and mailboxes go too: nothing else ever removes them.
  shared_->hub.retire(session_ids);
  forget_floors(rt_, session_ids);
  // Their pooled MCP connections go with them, and what their pages were told of tools.
  if (shared_->mcp)
    for (const auto& id : session_ids) shared_->mcp->close(id);
  shared_->tools_shown->forget(session_ids);
}

Dispatch TurnControl::interrupt(const Json& id, std::string_view session_id, std::string_view turn_id) const {
  std::unique_lock queue_lock(shared_->queue_lock);
  bool stopped = false;
  {
    std::lock_guard lock(shared_->active_turns_lock);
    auto it = shared_->active_turns.find(session_id);
    if (it != shared_->active_turns.end() && (turn_id.empty() || turn_id == it->second.turn_id))
      stopped = it->second.stop_turn();
  }
  queue_lock.unlock();
  // The session's sub-agents stop with it, whatever its own turn was doing.
  stop_agents(rt_, session_id, false);
  return queue_result(id, Json::object({{"interrupted", stopped}}),
                      stopped ? std::optional<std::string>(session_id) : std::nullopt);
}

namespace {

void remove_all(std::vector<std::string>& list, const std::string& value) {
  list.erase(std::remove(list.begin(), list.end(), value), list.end());
}

}  // namespace

Dispatch TurnControl::recover(const Json& id, const RecoverParams& params) const {
  const std::string_view session_id = params.session_id;
  std::lock_guard queue_lock(shared_->queue_lock);
  auto fail = [&](TurnError e) { return queue_result(id, std::unexpected(std::move(e))); };
  auto running = [&]() -> std::optional<std::string> {
    std::lock_guard lock(shared_->active_turns_lock);
    auto it = shared_->active_turns.find(session_id);
    if (it == shared_->active_turns.end()) return std::nullopt;
    return it->second.turn_id;
  };
  std::string session(session_id);
  const std::optional<std::string_view>& action = params.action;

  if (action == "dismiss" && params.request_id.empty()) {
    if (running()) return fail(TurnError::invalid(texts::kWaitForTurn));
    std::string turn_id(params.turn_id);
    auto conn = turn::submission_db(rt_.home());
    if (!conn) return fail(conn.error());
    auto changed = conn->execute(
        "UPDATE work_state SET body=json_set(body,'$.state','reviewed') WHERE session_id=?1 AND kind='execution'"
        " AND json_extract(body,'$.state')='uncertain' AND (?2='' OR json_extract(body,'$.turnId')=?2)",
        session, turn_id);
    if (!changed) return fail(TurnError::internal(changed.error()));
    if (*changed == 0) return fail(TurnError::invalid(texts::kNothingToRecover));
    return queue_result(id, Json::object({{"dismissed", true}}), session);
  }
  if (params.request_id.empty()) return fail(TurnError::invalid(texts::kNeedRequestId));
  if (action != "resume" && action != "steer" && action != "dismiss")
    return fail(TurnError::invalid(texts::kBadQueueAction));
  std::string request_id(params.request_id);

  // The messages still queued in the store wait behind the one started: nothing else would
  // start them once no turn of the session is alive (a stopped turn's queue is emptied).
  auto start_now = [&](bool resume) -> Dispatch {
    async::CancellationToken cancel;
    auto ahead = turn::sends_ahead(cancel, rt_.stores().mcp_config());
    auto claimed = resume ? turn::resume(rt_.home(), rt_.database(), rt_.turn_services(), session, request_id, ahead)
                          : turn::claim(rt_.home(), rt_.database(), rt_.turn_services(), session, request_id, ahead);
    if (!claimed) {
      cancel.cancel();
      return fail(claimed.error());
    }
    auto behind = queue::queued_ids(rt_.home(), session);
    return launch(id, std::move(*claimed), true, std::move(cancel),
                  behind ? std::move(*behind) : std::vector<std::string>());
  };

  if (action == "resume") {
    if (running()) return fail(TurnError::invalid(texts::kWaitForTurn));
    return start_now(true);
  }
  if (action == "steer") {
    if (!running()) return start_now(false);
    auto turn_id = queue::queued_turn(rt_.home(), session, request_id);
    if (!turn_id) return fail(turn_id.error());
    {
      std::lock_guard lock(shared_->active_turns_lock);
      auto it = shared_->active_turns.find(session_id);
      if (it == shared_->active_turns.end()) tovira::platform::fatal("active turn");
      ActiveTurn& entry = it->second;
      if (entry.stop) {
        entry.stopped->store(true);
        remove_all(entry.queue, request_id);
        entry.next = request_id;
        entry.stop->send();
        entry.stop.reset();
      } else if (entry.next != request_id) {
        return fail(TurnError::invalid(texts::kWaitForTurn));
      }
    }
    return queue_result(id, Json::object({{"turnId", *turn_id}, {"queued", true}}), session);
  }
  // Dismiss one message.
  std::lock_guard lock(shared_->active_turns_lock);
  auto it = shared_->active_turns.find(session_id);
  std::optional<std::string> running_turn;
  if (it != shared_->active_turns.end()) running_turn = it->second.turn_id;
  auto dismissed = queue::dismiss(rt_.home(), session, request_id, running_turn);
  if (!dismissed) return fail(dismissed.error());
  if (it != shared_->active_turns.end()) {
    remove_all(it->second.queue, request_id);
    if (it->second.next == request_id) it->second.stop_turn();
  }
  return queue_result(id, std::move(*dismissed), session);
}

}  // namespace tovira_app_server::runtime
