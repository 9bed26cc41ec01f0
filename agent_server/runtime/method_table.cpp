// The runtime's own method table: everything that needs the live runtime state. Frames
// it does not take go to the server front, already decoded.
#include <iostream>

#include "agent_server/agent_tools/files.hpp"
#include "agent_server/app_server/server.hpp"
#include "agent_server/changes/changes.hpp"
#include "agent_server/changes/texts.hpp"
#include "agent_server/context_requests/requests.hpp"
#include "agent_server/memory/requests.hpp"
#include "agent_server/queue/queue.hpp"
#include "agent_server/runtime/runtime.hpp"
#include "agent_server/session/fork.hpp"
#include "agent_server/session_search/searches.hpp"
#include "agent_server/session_store/store.hpp"

namespace tovira_app_server::runtime {

namespace json = tovira::platform::json;

namespace {

using turn::TurnError;

// What a handler of this table is given.
struct Call {
  const Runtime& rt;
  const rpc::Request& request;
  const Json& id;
  std::string_view session_id;
};
using Handler = Dispatch (*)(const Call&);
struct Method {
  std::string_view name;
  Handler handler;
};

Dispatch invalid(const Json& id, const char* message) {
  return queue_result(id, std::unexpected<TurnError>(TurnError::invalid(message)));
}

Dispatch initialize(const Call& c) {
  auto& shared = c.rt.shared();
  const Json& params = c.request.params;
  if (const Json* caps = json::get(params, "capabilities"))
    if (const Json* user_input = json::get(*caps, "userInput"); user_input && json::as_bool(*user_input) == true)
      shared.user_input = true;
  if (const Json* live = json::get(params, "liveTimeline"); live && json::as_bool(*live) == true) {
    shared.live_timeline = true;
    shared.timeline.start_recording();
  }
  return c.rt.dispatch_front(c.id, "initialize", params);
}

Dispatch session_work(const Call& c) {
  // A turn that finishes meanwhile changes the queue; the picture is taken under its lock.
  std::lock_guard queue(c.rt.shared().queue_lock);
  return queue_result(c.id, c.rt.queue_snapshot(c.session_id));
}

Dispatch queue_edit(const Call& c) {
  std::lock_guard queue(c.rt.shared().queue_lock);
  return queue_result(c.id, queue::edit(c.rt.home(), c.session_id, c.request.params), std::string(c.session_id));
}

Dispatch session_resume(const Call& c) {
  auto& shared = c.rt.shared();
  std::optional<std::string> turn_id;
  {
    std::lock_guard lock(shared.active_turns_lock);
    auto it = shared.active_turns.find(c.session_id);
    if (it != shared.active_turns.end() && !it->second.retired->load()) turn_id = it->second.turn_id;
  }
  if (!turn_id) return c.rt.dispatch_front(c.id, "session/resume", c.request.params);
  if (const Json* refresh = json::get(c.request.params, "refresh"))
    if (const Json* recovery = json::get(*refresh, "recoveryModel"); recovery && !recovery->is_null())
      return invalid(c.id, texts::kAlreadyActive);
  // While the turn runs the session is only read: every other parameter is dropped.
  Dispatch d = c.rt.dispatch_front(c.id, "session/resume", Json::object({{"sessionId", c.session_id}}));
  if (d.response)
    if (auto it = d.response->find("result"); it != d.response->end() && it->is_object()) (*it)["turnId"] = *turn_id;
  return d;
}

Dispatch delete_or_archive(const Call& c, bool archive) {
  if (c.session_id.empty()) return invalid(c.id, texts::kSessionIdRequired);
  auto& shared = c.rt.shared();
  std::lock_guard queue(shared.queue_lock);
  auto retire = [&c](const std::vector<std::string>& ids) { c.rt.retire_tree(ids); };
  if (archive) {
    bool archived = false;
    if (const Json* a = json::get(c.request.params, "archived"); a && !a->is_null()) {
      if (!a->is_boolean()) return invalid(c.id, texts::kBadArchived);
      archived = a->get<bool>();
    }
    auto ids = session_store::archive_with(c.rt.home(), c.session_id, archived, retire);
    if (!ids) return queue_result(c.id, std::unexpected<TurnError>(TurnError::internal(ids.error())));
    if (archived) shared.approvals.forget_write_grants(*ids);
    Json result = Json::object();
    result["sessions"] = *ids;
    return queue_result(c.id, std::move(result));
  }
  auto ids = session_store::delete_tree(c.rt.home(), c.session_id, retire);
  if (!ids) return queue_result(c.id, std::unexpected<TurnError>(TurnError::internal(ids.error())));
  shared.approvals.forget_write_grants(*ids);
  if (const auto& store = c.rt.attachments())
    if (auto revoked = store->revoke_sessions(*ids); !revoked)
      std::cerr << "Failed to clean up ownership for deleted sessions: " << revoked.error() << "\n";
  Json result = Json::object();
  result["deleted"] = *ids;
  return queue_result(c.id, std::move(result));
}

// Only a runtime with an attachment store takes this request; others leave it to the front.
Dispatch list_attachments(const Call& c) {
  const auto& store = c.rt.attachments();
  if (!store) return c.rt.dispatch_front(c.id, c.request.method, c.request.params);
  if (auto ok = Runtime::require_attachment_session(c.rt.home(), c.session_id); !ok)
    return invalid(c.id, ok.error().c_str());
  uint64_t offset = 0;
  if (const Json* o = json::get(c.request.params, "offset"))
    if (auto v = json::as_u64(*o)) offset = *v;
  auto listed = store->list(c.session_id, offset, 100);
  if (!listed) return invalid(c.id, listed.error().c_str());
  return queue_result(c.id, std::move(*listed));
}

Dispatch session_fork(const Call& c) {
  std::lock_guard queue(c.rt.shared().queue_lock);
  if (c.rt.session_live(c.session_id)) return invalid(c.id, texts::kWaitBeforeFork);
  const auto& store = c.rt.attachments();
  auto out = session::fork::fork(c.rt.home(), c.request.params, store ? &*store : nullptr);
  if (!out)
    return queue_result(c.id,
                        std::unexpected(out.error().code() == -32603 ? TurnError::internal(out.error().message())
                                                                     : TurnError::invalid(out.error().message())));
  return queue_result(c.id, std::move(*out));
}

Dispatch search_cancel(const Call& c) {
  auto out = session_search::cancel_request(c.rt.searches(), c.request.params);
  if (!out) return queue_result(c.id, std::unexpected(TurnError::invalid(out.error())));
  return queue_result(c.id, std::move(*out));
}

Dispatch memory_request(const Call& c) {
  auto out = memory::handle_request(c.rt.home(), c.rt.database(), c.request.method, c.request.params);
  if (!out) return queue_result(c.id, std::unexpected(TurnError::invalid(out.error())));
  return queue_result(c.id, std::move(*out));
}

Dispatch files_request(const Call& c) {
  auto answered = agent_tools::files::dispatch(c.rt.home(), c.rt.database(), c.rt.protected_paths(), c.request.method,
                                               c.request.params);
  if (answered) return queue_result(c.id, std::move(*answered));
  return queue_result(c.id, std::unexpected(TurnError::invalid(answered.error())));
}

Dispatch changes_undo(const Call& c) {
  auto& shared = c.rt.shared();
  // No turn starts while an undo runs, and an undo never overlaps its session's turn.
  std::lock_guard start(shared.queue_lock);
  if (c.rt.session_live(c.session_id)) return invalid(c.id, changes::texts::kWaitForTurn);
  std::string change(json::get_str(c.request.params, "changeId").value_or(""));
  return queue_result(c.id, changes::undo(c.rt.home(), c.rt.database(), c.rt.protected_paths(), c.session_id, change));
}

Dispatch host_request(const Call& c) {
  if (auto handled = c.rt.host_request_method(c.request.method, c.id, c.request.params)) return std::move(*handled);
  return c.rt.dispatch_front(c.id, c.request.method, c.request.params);
}

Dispatch configuration_request(const Call& c) {
  if (auto handled = c.rt.configuration_method(c.id, c.request.method, c.request.params)) return std::move(*handled);
  return c.rt.dispatch_front(c.id, c.request.method, c.request.params);
}

Dispatch skills_request(const Call& c) { return c.rt.skills_request(c.id, c.request.method, c.request.params); }

// One row per method; the name is compared exactly.
constexpr Method kMethods[] = {
    {"initialize", initialize},
    {"turn/start", [](const Call& c) { return c.rt.start_turn(c.id, c.request.params, c.session_id); }},
    {"turn/interrupt", [](const Call& c) { return c.rt.interrupt(c.id, c.session_id, c.request.params); }},
    {"session/work", session_work},
    {"goal/set", [](const Call& c) { return c.rt.goal_request(c.id, "goal/set", c.session_id, c.request.params); }},
    {"goal/update",
     [](const Call& c) { return c.rt.goal_request(c.id, "goal/update", c.session_id, c.request.params); }},
    {"session/recover", [](const Call& c) { return c.rt.recover(c.id, c.session_id, c.request.params); }},
    {"session/queueEdit", queue_edit},
    {"session/delete", [](const Call& c) { return delete_or_archive(c, false); }},
    {"session/archive", [](const Call& c) { return delete_or_archive(c, true); }},
    {"session/resume", session_resume},
    {"session/fork", session_fork},
    {"session/search/cancel", search_cancel},
    {"session/context",
     [](const Call& c) {
       return queue_result(
           c.id, context::session_context(c.rt.home(), c.rt.database(), c.rt.turn_services(), c.request.params));
     }},
    {"memory/read", memory_request},
    {"memory/save", memory_request},
    {"files/browse", files_request},
    {"files/preview", files_request},
    {"files/media", files_request},
    {"files/existingOutputs", files_request},
    {"files/listAttachments", list_attachments},
    {"changes/list",
     [](const Call& c) {
       return queue_result(c.id, changes::list(c.rt.home(), c.rt.database(), c.rt.protected_paths(), c.session_id));
     }},
    {"changes/undo", changes_undo},
    {"approval/pending", host_request},
    {"approval/respond", host_request},
    {"question/pending", host_request},
    {"question/respond", host_request},
    {"configuration/respond", configuration_request},
    {"configuration/pending", configuration_request},
    {"skills/list", skills_request},
    {"skills/toggle", skills_request},
    {"skills/remove", skills_request},
};

}  // namespace

Dispatch Runtime::dispatch_frame(const rpc::Frame& frame) const {
  if (auto answered = host_request_frame(frame)) return std::move(*answered);
  // Only the object form of a request is this table's; the front reads the others.
  if (frame.kind != rpc::FrameKind::Request || frame.request->positional) return front(frame);
  const rpc::Request& request = *frame.request;
  if (request.method.starts_with("plugin/"))
    if (auto answered = computer_plugin_request(request.id_json(), request.method, request.params))
      return std::move(*answered);
  for (const Method& m : kMethods) {
    if (m.name != request.method) continue;
    const Json id = request.id_json();
    return m.handler(Call{*this, request, id, request.session_id()});
  }
  return front(frame);
}

}  // namespace tovira_app_server::runtime
