// The runtime's own method table: everything that needs the live runtime state. Frames
// it does not take go to the server front unchanged.
#include <cstdio>

#include "agent_server/agent_tools/files.hpp"
#include "agent_server/app_server/server.hpp"
#include "agent_server/context/requests.hpp"
#include "agent_server/memory/requests.hpp"
#include "agent_server/session/fork.hpp"
#include "agent_server/session_search/searches.hpp"
#include "agent_server/changes/changes.hpp"
#include "agent_server/changes/texts.hpp"
#include "agent_server/runtime/runtime.hpp"
#include "agent_server/queue/queue.hpp"
#include "agent_server/session_store/store.hpp"

namespace tovira_app_server::runtime {

namespace json = tovira::platform::json;

namespace table_texts {
inline constexpr const char* kSessionIdRequired = "需要会话 ID";
inline constexpr const char* kBadArchived = "归档参数无效";
inline constexpr const char* kWaitForTurn = "请先等待当前轮次结束";
inline constexpr const char* kAlreadyActive = "session is already active; configure its model instead";
}  // namespace table_texts

namespace {
std::expected<Json, turn::TurnError> memory_result(const Runtime& runtime, std::string_view method, const Json& params) {
  auto out = memory::handle_request(runtime, method, params);
  if (!out) return std::unexpected(turn::TurnError::invalid(out.error()));
  return std::move(*out);
}

std::expected<Json, turn::TurnError> fork_session(const Runtime& runtime, std::string_view session_id,
                                                  const Json& params) {
  std::lock_guard queue(runtime.shared().queue_lock);
  if (runtime.session_live(session_id)) return std::unexpected(turn::TurnError::invalid(table_texts::kWaitForTurn));
  auto out = session::fork::fork(runtime.home(), params);
  if (!out)
    return std::unexpected(out.error().code() == -32603 ? turn::TurnError::internal(out.error().message())
                                                        : turn::TurnError::invalid(out.error().message()));
  return std::move(*out);
}

std::expected<Json, turn::TurnError> search_cancel(const Runtime& runtime, const Json& params) {
  auto out = session_search::cancel_request(runtime, params);
  if (!out) return std::unexpected(turn::TurnError::invalid(out.error()));
  return std::move(*out);
}
}  // namespace

Dispatch Runtime::dispatch_frame(std::string_view bytes, const Json& frame) const {
  const Json* method = json::get(frame, "method");
  const Json* id = json::get(frame, "id");
  if (auto answered = host_request_frame(frame)) return std::move(*answered);
  if (!method || !method->is_string() || !id || !valid_request_id(*id)) return dispatch_base(bytes);
  const Json params = json::get(frame, "params") ? frame["params"] : Json();
  std::string session_id;
  if (auto s = json::get_str(params, "sessionId")) session_id = *s;
  const std::string& name = method->get_ref<const std::string&>();

  if (name == "initialize") {
    if (const Json* caps = json::get(params, "capabilities"))
      if (json::as_bool(json::get(*caps, "userInput") ? (*caps)["userInput"] : Json()) == true)
        shared_->user_input = true;
    if (const Json* live = json::get(params, "liveTimeline"); live && json::as_bool(*live) == true) {
      shared_->live_timeline = true;
      shared_->timeline.start_recording();
    }
    return dispatch_base(bytes);
  }
  if (auto handled = host_request_method(name, *id, params)) return std::move(*handled);
  if (name == "turn/start") return start_turn(*id, params, session_id);
  if (name == "turn/interrupt") return interrupt(*id, session_id, params);
  if (name == "session/work") {
    // A turn that finishes meanwhile changes the queue; the picture is taken under its lock.
    std::lock_guard queue(shared_->queue_lock);
    return queue_result(*id, queue_snapshot(session_id));
  }
  if (name == "session/recover") return recover(*id, session_id, params);
  if (name == "session/queueEdit") {
    std::lock_guard queue(shared_->queue_lock);
    return queue_result(*id, queue::edit(home_, session_id, params), session_id);
  }
  if (name == "session/fork") return queue_result(*id, fork_session(*this, session_id, params));
  if (name == "session/search/cancel") return queue_result(*id, search_cancel(*this, params));
  if (name == "session/context") return queue_result(*id, context::session_context(*this, params));
  if (name == "memory/read" || name == "memory/save") return queue_result(*id, memory_result(*this, name, params));
  if (name == "files/browse" || name == "files/preview" || name == "files/media" || name == "files/existingOutputs") {
    auto answered = agent_tools::files::dispatch(home_, database_, protected_paths_, name, params);
    if (answered) return queue_result(*id, std::move(*answered));
    return queue_result(*id, std::unexpected(turn::TurnError::invalid(answered.error())));
  }
  if (name == "changes/list") return queue_result(*id, changes::list(home_, database_, protected_paths_, session_id));
  if (name == "changes/undo") {
    // No turn starts while an undo runs, and an undo never overlaps its session's turn.
    std::lock_guard start(shared_->queue_lock);
    bool running = false;
    {
      std::lock_guard lock(shared_->active_turns_lock);
      auto it = shared_->active_turns.find(session_id);
      running = it != shared_->active_turns.end() && !it->second.retired;
    }
    if (running) return queue_result(*id, std::unexpected(turn::TurnError::invalid(changes::texts::kWaitForTurn)));
    std::string change(json::get_str(params, "changeId").value_or(""));
    return queue_result(*id, changes::undo(home_, database_, protected_paths_, session_id, change));
  }
  if (name == "session/delete" || name == "session/archive") return delete_or_archive(*id, name, session_id, params);
  if (name == "session/resume") {
    std::optional<std::string> turn_id;
    {
      std::lock_guard lock(shared_->active_turns_lock);
      auto it = shared_->active_turns.find(session_id);
      if (it != shared_->active_turns.end() && !it->second.retired->load()) turn_id = it->second.turn_id;
    }
    if (!turn_id) return dispatch_base(bytes);
    if (const Json* refresh = json::get(params, "refresh"))
      if (const Json* recovery = json::get(*refresh, "recoveryModel"); recovery && !recovery->is_null())
        return queue_result(*id, std::unexpected<turn::TurnError>(turn::TurnError::invalid(texts::kAlreadyActive)));
    Json reduced = Json::object();
    reduced["id"] = *id;
    reduced["method"] = "session/resume";
    reduced["params"] = Json::object({{"sessionId", session_id}});
    Dispatch d = dispatch_base(json::dump(reduced));
    if (d.response)
      if (auto it = d.response->find("result"); it != d.response->end() && it->is_object()) (*it)["turnId"] = *turn_id;
    return d;
  }
  return dispatch_base(bytes);
}

Dispatch Runtime::delete_or_archive(const Json& id, std::string_view method, std::string_view session_id,
                                    const Json& params) const {
  if (session_id.empty()) return queue_result(id, std::unexpected<turn::TurnError>(turn::TurnError::invalid(table_texts::kSessionIdRequired)));
  std::lock_guard queue(shared_->queue_lock);
  auto retire = [this](const std::vector<std::string>& ids) { retire_tree(ids); };
  Dispatch d;
  if (method == "session/archive") {
    bool archived = false;
    if (const Json* a = json::get(params, "archived"); a && !a->is_null()) {
      if (!a->is_boolean()) return queue_result(id, std::unexpected<turn::TurnError>(turn::TurnError::invalid(table_texts::kBadArchived)));
      archived = a->get<bool>();
    }
    auto ids = session_store::archive_with(home_, session_id, archived, retire);
    if (!ids) return queue_result(id, std::unexpected<turn::TurnError>(turn::TurnError::internal(ids.error())));
    if (archived) shared_->approvals.forget_write_grants(*ids);
    Json result = Json::object();
    result["sessions"] = *ids;
    return queue_result(id, std::move(result));
  }
  auto ids = session_store::delete_tree(home_, session_id, retire);
  if (!ids) return queue_result(id, std::unexpected<turn::TurnError>(turn::TurnError::internal(ids.error())));
  shared_->approvals.forget_write_grants(*ids);
  Json result = Json::object();
  result["deleted"] = *ids;
  return queue_result(id, std::move(result));
}

}  // namespace tovira_app_server::runtime
