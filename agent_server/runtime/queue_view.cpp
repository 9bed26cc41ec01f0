// The page's picture of a session's waiting work, and "session/queueUpdated".
#include "agent_server/queue/queue.hpp"
#include "agent_server/runtime/internal/shared.hpp"
#include "agent_server/runtime/pending_turn.hpp"
#include "agent_server/turn_store/store.hpp"

namespace tovira_app_server::runtime {

namespace {

// The session's goal, read through the running turn's clock so the running period counts.
Json goal_locked(const std::map<std::string, ActiveTurn, std::less<>>& active, const Path& home,
                 std::string_view session_id) {
  std::shared_ptr<goal::Clock> clock;
  if (auto it = active.find(session_id); it != active.end()) clock = it->second.goal;
  if (!clock) clock = std::make_shared<goal::Clock>();
  auto read = clock->read(home, session_id);
  if (!read || !*read) return Json();
  return goal::to_json(**read);
}

}  // namespace

std::expected<Json, turn::TurnError> TurnControl::queue_snapshot(std::string_view session_id) const {
  if (session_id.empty()) return std::unexpected(turn::TurnError::invalid(texts::kSessionIdRequired));
  // The in-memory queue and the stored rows are read as one picture.
  std::lock_guard lock(shared_->active_turns_lock);
  Json queued_ids = Json::array();
  std::optional<std::string> running;
  if (auto it = shared_->active_turns.find(session_id); it != shared_->active_turns.end()) {
    if (it->second.next) queued_ids.push_back(*it->second.next);
    for (const auto& r : it->second.queue) queued_ids.push_back(r);
    running = it->second.turn_id;
  }
  auto conn = TRY(turn::submission_db(rt_.home()));
  Json pending = TRY(queue::snapshot::waiting(conn, session_id, running));
  auto origin = TRY(queue::snapshot::fork_origin(conn, session_id));
  if (pending.empty()) {
    if (auto execution = TRY(queue::snapshot::uncertain_execution(conn, session_id))) {
      Json entry = Json::object();
      entry["requestId"] = "";
      entry["turnId"] = execution->turn_id;
      entry["state"] = "uncertain";
      entry["createdAt"] = execution->started_at;
      entry["payload"] = Json::object({{"text", texts::kInterruptedExecution}});
      pending.push_back(std::move(entry));
    }
  }
  Json view = Json::object();
  view["sessionId"] = session_id;
  view["goal"] = goal_locked(shared_->active_turns, rt_.home(), session_id);
  view["forkSourceId"] = origin.source_id;
  view["forkItemId"] = origin.item_id;
  view["pending"] = std::move(pending);
  view["queuedRequestIds"] = std::move(queued_ids);
  return view;
}

void TurnControl::emit_queue(std::string_view session_id, const EventSink& events) const {
  auto view = queue_snapshot(session_id);
  if (!view) return;
  Json notification = Json::object();
  notification["jsonrpc"] = "2.0";
  notification["method"] = "session/queueUpdated";
  notification["params"] = std::move(*view);
  events(notification);
}

void TurnControl::notify_queue(std::string_view session_id, const EventSink& events) const {
  std::lock_guard queue_lock(shared_->queue_lock);
  emit_queue(session_id, events);
}

}  // namespace tovira_app_server::runtime
