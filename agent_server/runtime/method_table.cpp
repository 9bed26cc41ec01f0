// The runtime's own method table: everything that needs the live runtime state, gathered
// from the bind functions of the runtime's parts, and the session and turn rows. Frames it
// does not take go to the server front, already decoded.
#include <algorithm>
#include <iostream>

#include "agent_server/app_server/server.hpp"
#include "agent_server/browser/browser.hpp"
#include "agent_server/context_requests/requests.hpp"
#include "agent_server/queue/queue.hpp"
#include "agent_server/runtime/internal/methods.hpp"
#include "agent_server/runtime/internal/shared.hpp"
#include "agent_server/runtime/params.hpp"
#include "agent_server/runtime/runtime.hpp"
#include "agent_server/session/fork.hpp"
#include "agent_server/session_search/searches.hpp"
#include "agent_server/session_store/store.hpp"
#include "agent_server/turn/admission.hpp"
#include "platform/async/runtime.hpp"

namespace tovira_app_server::runtime {

namespace json = tovira::platform::json;
namespace async = tovira::platform::async;

Dispatch Call::front() const { return rt.requests().front(frame); }

namespace {

using rpc::Answer;
using rpc::Error;
using rpc::kAny;
using rpc::optional;
using rpc::required;
using turn::TurnError;

Answer<Json> turn_answer(std::expected<Json, TurnError> out) {
  if (!out) return std::unexpected(rpc::error_of(out.error()));
  return std::move(*out);
}

Dispatch initialize(const Call& c, const InitializeParams& p) {
  auto& shared = shared_state(c.rt);
  if (p.user_input) shared.user_input = true;
  if (p.live_timeline) {
    shared.live_timeline = true;
    shared.timeline.start_recording();
  }
  return c.rt.requests().dispatch_front(c.id, "initialize", c.params);
}

Dispatch queue_edit(const Call& c, const queue::EditParams& p) {
  std::lock_guard queue(shared_state(c.rt).queue_lock);
  return queue_result(c.id, queue::edit(c.rt.home(), p), p.session_id);
}

// The stored list, with each sub-agent's path and state as the hub has them now: the page
// shows children under their parent with that state. A host that takes replies as text gets
// the listing written straight from the rows, never built as a value.
Dispatch session_list(const Call& c, const rpc::NoParams&) {
  if (c.frame.printed_replies) {
    auto& hub = shared_state(c.rt).hub;
    session_store::ExtraMembers extra = [&hub](std::string_view id) {
      std::vector<std::pair<std::string, std::string>> out;
      if (auto node = hub.node(id)) {
        out.emplace_back("agentPath", node->path);
        out.emplace_back("agentStatus", node->status);
      }
      return out;
    };
    std::string text = "{\"jsonrpc\":\"2.0\",\"id\":";
    json::dump_to(text, c.id);
    text += ",\"result\":{\"sessions\":";
    if (session_store::write_sessions_json(c.rt.home(), false, extra, text)) {
      text += "}}";
      Dispatch d;
      d.printed = std::move(text);
      return d;
    }
    // A listing that failed is answered as the value form answers it, with its error.
  }
  Dispatch d = c.rt.requests().dispatch_front(c.id, "session/list", c.params);
  Json* sessions = nullptr;
  if (d.response)
    if (auto it = d.response->find("result"); it != d.response->end() && it->is_object())
      if (auto list = it->find("sessions"); list != it->end() && list->is_array()) sessions = &*list;
  if (!sessions) return d;
  for (auto& s : *sessions) {
    auto id = json::get_str(s, "id");
    auto node = id ? shared_state(c.rt).hub.node(*id) : std::nullopt;
    if (!node) continue;
    s["agentPath"] = node->path;
    s["agentStatus"] = node->status;
  }
  return d;
}

Dispatch session_resume(const Call& c, const ResumeParams& p) {
  auto& shared = shared_state(c.rt);
  std::optional<std::string> turn_id;
  {
    std::lock_guard lock(shared.active_turns_lock);
    auto it = shared.active_turns.find(p.session_id);
    if (it != shared.active_turns.end() && !it->second.retired->load()) turn_id = it->second.turn_id;
  }
  if (!turn_id) return c.front();
  if (p.recovery_model) return queue_result(c.id, std::unexpected(TurnError::invalid(texts::kAlreadyActive)));
  // While the turn runs the session is only read: every other parameter is dropped.
  Dispatch d = c.rt.requests().dispatch_front(c.id, "session/resume", Json::object({{"sessionId", p.session_id}}));
  if (d.response)
    if (auto it = d.response->find("result"); it != d.response->end() && it->is_object()) (*it)["turnId"] = *turn_id;
  return d;
}

// A deleted or archived session's browser windows and extension session end with it.
void close_browsers(const Runtime& rt, const std::vector<std::string>& ids) {
  if (const auto& browser = rt.devices().browser())
    for (const auto& id : ids) browser->close(id);
}

Answer<DeleteResult> session_delete(const Call& c, const SessionIdParams& p) {
  auto& shared = shared_state(c.rt);
  std::lock_guard queue(shared.queue_lock);
  auto retire = [&c](const std::vector<std::string>& ids) { c.rt.turns().retire_tree(ids); };
  auto ids = session_store::delete_tree(c.rt.home(), p.session_id, retire);
  if (!ids) return std::unexpected(Error::internal(ids.error().text()));
  shared.approvals.forget_write_grants(*ids);
  close_browsers(c.rt, *ids);
  if (const auto& store = c.rt.stores().attachments())
    if (auto revoked = store->revoke_sessions(*ids); !revoked)
      std::cerr << "Failed to clean up ownership for deleted sessions: " << revoked.error() << "\n";
  return DeleteResult{std::move(*ids)};
}

// Archiving and unarchiving answer alike: the sessions whose state changed.
Answer<ArchiveResult> session_archive(const Call& c, const ArchiveParams& p) {
  auto& shared = shared_state(c.rt);
  std::lock_guard queue(shared.queue_lock);
  auto retire = [&c](const std::vector<std::string>& ids) { c.rt.turns().retire_tree(ids); };
  auto ids = session_store::archive_with(c.rt.home(), p.session_id, p.archived, retire);
  if (!ids) return std::unexpected(Error::internal(ids.error().text()));
  if (p.archived) {
    shared.approvals.forget_write_grants(*ids);
    close_browsers(c.rt, *ids);
  }
  return ArchiveResult{std::move(*ids)};
}

Answer<session::fork::ForkReply> session_fork(const Call& c, const session::fork::ForkParams& p) {
  std::lock_guard queue(shared_state(c.rt).queue_lock);
  if (c.rt.turns().session_live(p.session_id)) return std::unexpected(Error::invalid_params(texts::kWaitBeforeFork));
  const auto& store = c.rt.stores().attachments();
  auto out = session::fork::fork(c.rt.home(), p, store ? &*store : nullptr);
  if (!out) return std::unexpected(rpc::error_of(out.error()));
  return std::move(*out);
}

// The queue view is the runtime's own picture, the same the queue notifications carry.
Answer<Json> session_work(const Call& c, const SessionIdParams& p) {
  // A turn that finishes meanwhile changes the queue; the picture is taken under its lock.
  std::lock_guard queue(shared_state(c.rt).queue_lock);
  return turn_answer(c.rt.turns().queue_snapshot(p.session_id));
}

// The search registers at once, so a cancel sent right after it finds it; it scans later.
// Params that do not fit are refused by the binder before anything registers.
Deferred session_search(const Call& c, session_search::SearchParams&& p) {
  // The search is the job's alone (it leaves the registry when dropped); the job runs once.
  auto taken = std::make_shared<session_search::Accepted>(
      session_search::accept(c.rt.stores().searches(), c.rt.home(), std::move(p), {}));
  return [taken](async::Runtime& executor, EventSink events) {
    session_search::Accepted search = std::move(*taken);
    search.events = std::move(events);
    return session_search::answer(std::move(search), executor);
  };
}

Shape string_list() { return Shape::array_of(Shape::of(kString)); }

// The session object the front answers for a start, a resume or a configuration.
Shape session_object() {
  return Shape::open_object({required("sessionId", Shape::of(kString)), required("model", Shape::of(kString | kNull)),
                             required("reasoningEffort", Shape::of(kString)), required("tools", string_list())});
}

// The page's queue view: the waiting messages and, for a running turn, its goal.
Shape work_view() {
  return Shape::open_object({required("sessionId", Shape::of(kString)), required("pending", Shape::of(kArray)),
                             required("queuedRequestIds", string_list()),
                             required("goal", Shape::of(kObject | kNull))});
}

Shape turn_start_params() {
  return Shape::object({
      required("sessionId", Shape::of(kString)),
      optional("text", Shape::of(kString)),
      optional("requestId", Shape::of(kString)),
      optional("timeZone", Shape::of(kString)),
      optional("utcOffsetMinutes", Shape::of(kInteger)),
      optional("images", string_list()),
      optional("audioPaths", string_list()),
      optional("attachmentClaims", Shape::array_of(Shape::object({required("id", Shape::of(kString)),
                                                                  required("claimToken", Shape::of(kString))}))),
      optional("mode", Shape::of(kString)),
      optional("idleOnly", Shape::of(kBoolean)),
      optional("references", Shape::of(kArray | kNull)),
  });
}

}  // namespace

void bind_session_methods(Rows& rows) {
  rows.bind<InitializeParams, Dispatch>("initialize", initialize)
      .served(rpc::Lane::All)
      .answers(Shape::object({required("version", Shape::of(kString)), required("dataHome", Shape::of(kString)),
                              required("tools", Shape::of(kArray))}));
  rows.bind<turn::StartParams, Dispatch>(
          "turn/start", [](const Call& c, turn::StartParams&& p) { return c.rt.turns().start(c.id, std::move(p)); })
      .takes(turn_start_params())
      .answers(Shape::object({required("turnId", Shape::of(kString)), optional("queued", Shape::of(kBoolean))}));
  rows.bind<InterruptParams, Dispatch>(
          "turn/interrupt",
          [](const Call& c, const InterruptParams& p) { return c.rt.turns().interrupt(c.id, p.session_id, p.turn_id); })
      .answers(Shape::object({required("interrupted", Shape::of(kBoolean))}));
  rows.bind<SessionIdParams, Json>("session/work", session_work).answers(work_view());
  rows.bind<rpc::NoParams, Dispatch>("session/list", session_list)
      .answers(Shape::object({required("sessions", Shape::of(kArray))}));
  rows.bind<RecoverParams, Dispatch>(
          "session/recover", [](const Call& c, const RecoverParams& p) { return c.rt.turns().recover(c.id, p); })
      .answers(Shape::any());
  rows.bind<queue::EditParams, Dispatch>("session/queueEdit", queue_edit)
      .takes(Shape::object({required("sessionId", Shape::of(kString)), required("requestId", Shape::of(kString)),
                            required("text", Shape::of(kString)), required("expectedText", Shape::of(kString))}))
      .answers(Shape::object({required("edited", Shape::of(kBoolean))}));
  rows.bind<SessionIdParams, DeleteResult>("session/delete", session_delete);
  rows.bind<ArchiveParams, ArchiveResult>("session/archive", session_archive);
  rows.bind<ResumeParams, Dispatch>("session/resume", session_resume).answers(session_object());
  rows.bind<session::fork::ForkParams, session::fork::ForkReply>("session/fork", session_fork)
      .takes(Shape::object({required("sessionId", Shape::of(kString)), optional("itemId", Shape::of(kString | kNull)),
                            optional("model", Shape::of(kObject | kNull))}))
      .answers(Shape::object({required("sessionId", Shape::of(kString))}));
  rows.bind<session_search::SearchParams, Json>("session/search", session_search)
      .takes(Shape::object(
          {optional("requestId", Shape::of(kString | kNull)), optional("keyword", Shape::of(kString | kNull))}))
      .answers(Shape::object({required("sessions", Shape::of(kArray))}));
  rows.bind<session_search::CancelParams, session_search::CancelReply>(
          "session/search/cancel",
          [](const Call& c, const session_search::CancelParams& p) -> Answer<session_search::CancelReply> {
            return session_search::cancel_request(c.rt.stores().searches(), p);
          })
      .served(rpc::Lane::None)
      .takes(Shape::object({required("requestId", Shape::of(kString))}))
      .answers(Shape::object({required("cancelled", Shape::of(kBoolean))}));
  rows.bind<SessionParams, Json>("session/context",
                                 [](const Call& c, const SessionParams& p) {
                                   return turn_answer(context::session_context(c.rt.home(), c.rt.database(),
                                                                               c.rt.turn_services(), p.session_id));
                                 })
      .answers(Shape::of(kObject));
}

namespace {

void bind_all(Rows& rows) {
  bind_session_methods(rows);
  bind_goal_methods(rows);
  bind_page_answer_methods(rows);
  bind_workspace_methods(rows);
  bind_provider_methods(rows);
  bind_configuration_methods(rows);
  bind_skill_methods(rows);
  bind_plugin_methods(rows);
  bind_channel_methods(rows);
  bind_schedule_methods(rows);
  bind_mcp_methods(rows);
  bind_mcp_oauth_methods(rows);
  bind_search_methods(rows);
}

const rpc::Methods<Call>& methods() {
  static const rpc::Methods<Call> table(bind_all);
  return table;
}

// Only the object form of a request is this table's; the front reads the others.
const rpc::Method<Call>* row_of(const rpc::Frame& frame) {
  if (frame.kind != rpc::FrameKind::Request || frame.request->positional) return nullptr;
  return methods().find(frame.request->method);
}

}  // namespace

Dispatch HostRequests::dispatch_frame(const rpc::Frame& frame) const {
  if (auto answered = host_request_frame(frame)) return std::move(*answered);
  const rpc::Method<Call>* row = row_of(frame);
  if (!row) return front(frame);
  const rpc::Request& request = *frame.request;
  const Json id = request.id_json();
  Call call{rt_, frame, id, request.params, request.repeated_keys, request.session_id()};
  if (row->offered && !row->offered(call)) return front(frame);
  return row->run(call);
}

Serving HostRequests::serving(const rpc::Frame& frame) {
  if (frame.kind == rpc::FrameKind::Response) return Serving{rpc::Lane::None, {}};
  if (frame.kind != rpc::FrameKind::Request) return Serving{rpc::Lane::Session, {}};
  const rpc::Request& request = *frame.request;
  const rpc::Method<Call>* row = row_of(frame);
  rpc::Lane lane = row ? row->lane : app_server::lane_of(request.method);
  return Serving{lane, lane == rpc::Lane::Session ? std::string(request.session_id()) : std::string()};
}

bool HostRequests::answers_later(const rpc::Frame& frame) {
  const rpc::Method<Call>* row = row_of(frame);
  return row && row->later;
}

std::vector<std::string_view> HostRequests::method_names() {
  std::vector<std::string_view> names = methods().names();
  for (std::string_view name : app_server::method_names())
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  return names;
}

Json HostRequests::method_shapes() {
  Json out = Json::object();
  auto add = [&out](std::string_view name, const rpc::Shape& params, const rpc::Shape& result) {
    if (out.contains(std::string(name))) return;
    out[std::string(name)] = Json::object({{"params", params.to_json()}, {"result", result.to_json()}});
  };
  for (const auto* row : methods().rows()) add(row->name, row->params, row->result);
  for (const auto& [name, params, result] : app_server::method_shapes()) add(name, params, result);
  return out;
}

}  // namespace tovira_app_server::runtime
