// The runtime's own method table: everything that needs the live runtime state. Frames
// it does not take go to the server front unchanged.
#include <cstdio>

#include "agent_server/app_server/server.hpp"
#include "agent_server/runtime/runtime.hpp"
#include "agent_server/queue/queue.hpp"
#include "agent_server/session_store/store.hpp"

namespace tovira_app_server::runtime {

namespace json = tovira::platform::json;

namespace table_texts {
inline constexpr const char* kSessionIdRequired = "需要会话 ID";
inline constexpr const char* kBadArchived = "归档参数无效";
}  // namespace table_texts

namespace {

// The page's answers to the server's own questions and approval requests. Their registries
// resolve them; such a frame never gets a response, whether or not anything was waiting.
bool is_answer_to_page_request(const Json& id) {
  auto text = json::as_str(id);
  if (!text) return false;
  for (std::string_view prefix : {std::string_view("question_"), std::string_view("approval_")})
    if (text->size() >= prefix.size() && text->starts_with(prefix)) return true;
  return false;
}

}  // namespace

Dispatch Runtime::dispatch_frame(std::string_view bytes, const Json& frame) const {
  const Json* method = json::get(frame, "method");
  const Json* id = json::get(frame, "id");
  if (frame.is_object() && !method && id && is_answer_to_page_request(*id)) return Dispatch{};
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
    Json result = Json::object();
    result["sessions"] = *ids;
    return queue_result(id, std::move(result));
  }
  auto ids = session_store::delete_tree(home_, session_id, retire);
  if (!ids) return queue_result(id, std::unexpected<turn::TurnError>(turn::TurnError::internal(ids.error())));
  Json result = Json::object();
  result["deleted"] = *ids;
  return queue_result(id, std::move(result));
}

}  // namespace tovira_app_server::runtime
