// The runtime's own method table: everything that needs the live runtime state. Frames
// it does not take go to the server front, already decoded.
#include <algorithm>
#include <iostream>

#include "agent_server/agent_tools/files.hpp"
#include "agent_server/app_server/server.hpp"
#include "agent_server/browser/browser.hpp"
#include "agent_server/changes/changes.hpp"
#include "agent_server/changes/texts.hpp"
#include "agent_server/context_requests/requests.hpp"
#include "agent_server/memory/requests.hpp"
#include "agent_server/providers/catalog.hpp"
#include "agent_server/providers/chatgpt_signin.hpp"
#include "agent_server/queue/queue.hpp"
#include "agent_server/rpc/bind.hpp"
#include "agent_server/runtime/internal/shared.hpp"
#include "agent_server/runtime/runtime.hpp"
#include "agent_server/runtime/params.hpp"
#include "agent_server/schedule/texts.hpp"
#include "agent_server/session/fork.hpp"
#include "agent_server/session_search/searches.hpp"
#include "agent_server/session_store/store.hpp"
#include "agent_server/turn/admission.hpp"
#include "platform/async/runtime.hpp"

namespace tovira_app_server::runtime {

namespace json = tovira::platform::json;
namespace async = tovira::platform::async;

// The built-in e-mail plugin's requests (mail_requests.cpp); nothing when the runtime has
// no application database.
std::optional<Dispatch> mail_plugin_request(const Runtime& rt, const Json& id, const rpc::Request& request);
// "plugin/list": the other built-in plugins' answer with the e-mail plugin's entry added.
std::optional<Dispatch> mail_plugin_list(const Runtime& rt, const Json& id, const rpc::Request& request,
                                         std::optional<Dispatch> others);
// The chat channels' requests (channel_requests.cpp); nothing without a channel store.
std::optional<Dispatch> channel_request(const Runtime& rt, const Json& id, std::string_view method, const Json& params);
std::optional<Dispatch> channel_plugin_request(const Runtime& rt, const Json& id, std::string_view method,
                                               const Json& params);
std::optional<Dispatch> channel_plugin_list(const Runtime& rt, const Json& id, std::optional<Dispatch> others);
std::optional<Dispatch> wechat_login_request(const Runtime& rt, const Json& id, std::string_view method,
                                             const Json& params);

namespace {

using rpc::Answer;
using rpc::Error;
using turn::TurnError;

// What a handler of this table is given.
struct Call {
  using Out = Dispatch;
  const Runtime& rt;
  const rpc::Frame& frame;
  const Json& id;
  const Json& params;
  std::string_view bytes;
  std::string_view session_id;
  const std::string& method() const { return frame.request->method; }
};

template <typename P, typename R, typename F>
rpc::Method<Call> bind(std::string_view name, F handler, rpc::Options options = {}) {
  return rpc::bind_row<P, R, Call>(name, std::move(handler), options);
}

Dispatch invalid(const Json& id, const char* message) {
  return queue_result(id, std::unexpected<TurnError>(TurnError::invalid(message)));
}

Error of_turn(const TurnError& e) { return rpc::error_of(e); }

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
// shows children under their parent with that state.
Dispatch session_list(const Call& c, const rpc::NoParams&) {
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
  if (!turn_id) return c.rt.requests().dispatch_front(c.id, "session/resume", c.params);
  if (p.recovery_model) return invalid(c.id, texts::kAlreadyActive);
  // While the turn runs the session is only read: every other parameter is dropped.
  Dispatch d = c.rt.requests().dispatch_front(c.id, "session/resume", Json::object({{"sessionId", p.session_id}}));
  if (d.response)
    if (auto it = d.response->find("result"); it != d.response->end() && it->is_object()) (*it)["turnId"] = *turn_id;
  return d;
}

// A deleted or archived session's browser windows and extension session end with it.
void close_browsers(const Runtime& rt, const std::vector<std::string>& ids) {
  if (const auto& browser = rt.browser())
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
  if (const auto& store = c.rt.attachments())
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

// Only a runtime with an attachment store takes this request; others leave it to the front.
Dispatch list_attachments(const Call& c, const AttachmentListParams& p) {
  const auto& store = c.rt.attachments();
  if (!store) return c.rt.requests().dispatch_front(c.id, c.method(), c.params);
  if (auto ok = DesktopServices::require_attachment_session(c.rt.home(), p.session_id); !ok)
    return invalid(c.id, ok.error().c_str());
  auto listed = store->list(p.session_id, p.offset, 100);
  if (!listed) return invalid(c.id, listed.error().c_str());
  return queue_result(c.id, std::move(*listed));
}

Answer<session::fork::ForkReply> session_fork(const Call& c, const session::fork::ForkParams& p) {
  std::lock_guard queue(shared_state(c.rt).queue_lock);
  if (c.rt.turns().session_live(p.session_id)) return std::unexpected(Error::invalid_params(texts::kWaitBeforeFork));
  const auto& store = c.rt.attachments();
  auto out = session::fork::fork(c.rt.home(), p, store ? &*store : nullptr);
  if (!out) return std::unexpected(rpc::error_of(out.error()));
  return std::move(*out);
}

// A module's refusal text answered as invalid params.
Answer<Json> refused_as_invalid(std::expected<Json, std::string> out) {
  if (!out) return std::unexpected(Error::invalid_params(std::move(out.error())));
  return std::move(*out);
}

Answer<Json> turn_answer(std::expected<Json, TurnError> out) {
  if (!out) return std::unexpected(of_turn(out.error()));
  return std::move(*out);
}

// The queue view is the runtime's own picture, the same the queue notifications carry.
Answer<Json> session_work(const Call& c, const SessionIdParams& p) {
  // A turn that finishes meanwhile changes the queue; the picture is taken under its lock.
  std::lock_guard queue(shared_state(c.rt).queue_lock);
  return turn_answer(c.rt.turns().queue_snapshot(p.session_id));
}

Answer<Json> memory_request(const Call& c, const rpc::Params& p) {
  return refused_as_invalid(memory::handle_request(c.rt.home(), c.rt.database(), c.method(), p.json()));
}

Answer<Json> files_request(const Call& c, const rpc::Params& p) {
  return refused_as_invalid(
      agent_tools::files::dispatch(c.rt.home(), c.rt.database(), c.rt.protected_paths(), c.method(), p.json()));
}

Answer<Json> changes_undo(const Call& c, const ChangeUndoParams& p) {
  auto& shared = shared_state(c.rt);
  // No turn starts while an undo runs, and an undo never overlaps its session's turn.
  std::lock_guard start(shared.queue_lock);
  if (c.rt.turns().session_live(p.session_id))
    return std::unexpected(Error::invalid_params(changes::texts::kWaitForTurn));
  return turn_answer(changes::undo(c.rt.home(), c.rt.database(), c.rt.protected_paths(), p.session_id, p.change_id));
}

Answer<AcceptedResult> approval_respond(const Call& c, const ApprovalRespondParams& p) {
  return AcceptedResult{shared_state(c.rt).approvals.respond(p.id, p.approved, p.scope ? *p.scope : Json())};
}

Answer<AcceptedResult> question_respond(const Call& c, const QuestionRespondParams& p) {
  return AcceptedResult{shared_state(c.rt).questions.respond(p.id, p.answer)};
}

// The rows that reach outside services hand out their job; the host runs it off its loop.
Json run_catalog_job(providers::catalog::CatalogJob job) { return job.run(); }

async::Task<Json> answer_catalog(async::Runtime& executor, providers::catalog::CatalogJob job) {
  co_return co_await executor.spawn_blocking(&run_catalog_job, std::move(job));
}

async::Task<Json> answer_account(async::Runtime& executor, providers::chatgpt::AccountJob job) {
  // Named first: a temporary in the same full-expression as a co_await is destroyed twice by g++ 12.
  auto open = providers::chatgpt::system_opener();
  providers::chatgpt::Service service;
  co_return co_await job.run(executor, std::move(open), std::move(service));
}

Dispatch later(Later job) {
  Dispatch d;
  d.later = std::move(job);
  return d;
}

Dispatch catalog(const Call& c, const rpc::Params&) {
  auto job = providers::catalog::model_catalog_request(c.frame, c.rt.database());
  if (!job) tovira::platform::fatal("the catalog refused a frame its row took");
  return later([job = std::move(*job)](async::Runtime& executor, EventSink) { return answer_catalog(executor, job); });
}

Dispatch account(const Call& c, const rpc::Params&) {
  auto job = providers::chatgpt::account_request(c.frame, c.rt.database());
  if (!job) tovira::platform::fatal("the account service refused a frame its row took");
  return later([job = std::move(*job)](async::Runtime& executor, EventSink) { return answer_account(executor, job); });
}

// The search registers at once, so a cancel sent right after it finds it; it scans later.
// Params that do not fit are refused by the binder before anything registers.
Dispatch session_search(const Call& c, session_search::SearchParams&& p) {
  // The search is the job's alone (it leaves the registry when dropped); the job runs once.
  auto taken = std::make_shared<session_search::Accepted>(
      session_search::accept(c.rt.searches(), c.rt.home(), c.id, std::move(p), {}));
  return later([taken](async::Runtime& executor, EventSink events) {
    session_search::Accepted search = std::move(*taken);
    search.events = std::move(events);
    return session_search::answer(std::move(search), executor);
  });
}

// The configuration cards' answers; without cards the front refuses the method. A search
// card is tested with a live search before it is saved, so its answer comes later.
Dispatch configuration(const Call& c, const rpc::Params&) {
  if (auto job = c.rt.requests().search_request(c.frame)) {
    auto taken = std::make_shared<async::Task<Json>>(std::move(*job));
    return later([taken](async::Runtime&, EventSink) { return std::move(*taken); });
  }
  if (auto handled = c.rt.requests().configuration_method(c.id, c.method(), c.params)) return std::move(*handled);
  return c.rt.requests().dispatch_front(c.id, c.method(), c.params);
}

Dispatch skills(const Call& c, const rpc::Params&) {
  return c.rt.requests().skills_request(c.id, c.method(), c.params);
}

// Appends the plugins of `more` to the listing gathered so far; the first failure stands.
std::optional<Dispatch> append_plugins(const Json& id, std::optional<Dispatch> listed, std::optional<Dispatch> more) {
  auto failed = [](const std::optional<Dispatch>& d) { return d && d->response && !d->response->contains("result"); };
  if (!more || failed(listed)) return listed;
  if (failed(more) || !listed || !listed->response) return more;
  Json all = (*listed->response)["result"];
  if (!all.is_object()) all = Json::object();
  if (!all.contains("plugins") || !all["plugins"].is_array()) all["plugins"] = Json::array();
  const Json& extra = (*more->response)["result"];
  if (extra.contains("plugins") && extra["plugins"].is_array())
    for (const Json& p : extra["plugins"]) all["plugins"].push_back(p);
  Dispatch d;
  d.response = reply(id, std::move(all));
  return d;
}

// The plugins' owners in turn: Computer Use, the chat channels, the installed plugins, then
// the e-mail plugin; the contributions gather every owner's part, and the listing shows the
// e-mail plugin, the chat channels, Computer Use, then the installed plugins.
Dispatch plugin(const Call& c, const rpc::Params&) {
  std::string_view method = c.method();
  auto computer = c.rt.requests().computer_plugin_request(c.id, method, c.params);
  if (method == "plugin/list") {
    auto listed = mail_plugin_list(c.rt, c.id, *c.frame.request, std::nullopt);
    listed = channel_plugin_list(c.rt, c.id, std::move(listed));
    listed = append_plugins(c.id, std::move(listed), std::move(computer));
    if (auto all = c.rt.requests().plugins_request(c.id, method, c.params, std::move(listed))) return std::move(*all);
    return c.rt.requests().dispatch_front(c.id, method, c.params);
  }
  if (method == "plugin/contributions")
    if (auto all = c.rt.requests().plugins_request(c.id, method, c.params, std::move(computer))) return std::move(*all);
  if (computer) return std::move(*computer);
  if (auto channel = channel_plugin_request(c.rt, c.id, method, c.params)) return std::move(*channel);
  if (method != "plugin/saveEmail" && method != "plugin/emailTest")
    if (auto installed = c.rt.requests().plugins_request(c.id, method, c.params)) return std::move(*installed);
  if (auto mail = mail_plugin_request(c.rt, c.id, *c.frame.request)) return std::move(*mail);
  return c.rt.requests().dispatch_front(c.id, method, c.params);
}

// The chat channels' connections, chats and worker states; without a channel store the
// front refuses them.
Dispatch channel(const Call& c, const rpc::Params&) {
  if (auto handled = channel_request(c.rt, c.id, c.method(), c.params)) return std::move(*handled);
  return c.rt.requests().dispatch_front(c.id, c.method(), c.params);
}

// The WeChat QR sign-in; without a channel store the front refuses it.
Dispatch wechat_login(const Call& c, const rpc::Params&) {
  if (auto handled = wechat_login_request(c.rt, c.id, c.method(), c.params)) return std::move(*handled);
  return c.rt.requests().dispatch_front(c.id, c.method(), c.params);
}

// The MCP server file and probe: read and written on the blocking pool, a probe talks to
// the server itself.
Dispatch mcp_page(const Call& c, const rpc::Params&) {
  auto job = c.rt.requests().mcp_request(c.frame);
  if (!job) return c.rt.requests().dispatch_front(c.id, c.method(), c.params);
  auto taken = std::make_shared<async::Task<Json>>(std::move(*job));
  return later([taken](async::Runtime&, EventSink) { return std::move(*taken); });
}

// The scheduled tasks the page lists and edits; without a task store the front refuses them.
Dispatch schedule(const Call& c, const rpc::Params&) {
  if (auto handled = c.rt.requests().schedule_method(c.method(), c.id, c.params)) return std::move(*handled);
  return c.rt.requests().dispatch_front(c.id, c.method(), c.params);
}

// The search engines: the store on the blocking pool, a test talks to the service itself.
Dispatch search_page(const Call& c, const rpc::Params&) {
  auto job = c.rt.requests().search_request(c.frame);
  if (!job) return c.rt.requests().dispatch_front(c.id, c.method(), c.params);
  auto taken = std::make_shared<async::Task<Json>>(std::move(*job));
  return later([taken](async::Runtime&, EventSink) { return std::move(*taken); });
}

// The MCP sign-ins wait for the authorization server's discovery and registration.
Dispatch mcp_oauth(const Call& c, const rpc::Params&) {
  auto job = c.rt.sign_in().mcp_oauth_request(c.frame);
  if (!job) return c.rt.requests().dispatch_front(c.id, c.method(), c.params);
  auto taken = std::make_shared<async::Task<Json>>(std::move(*job));
  return later([taken](async::Runtime&, EventSink) { return std::move(*taken); });
}

const rpc::Methods<Call>& methods() {
  // One row per method, bound with its params and result types (agent_server/rpc/bind.hpp
  // says how to add one). Names the page may send that wait for a later subsystem are
  // listed in agent_server/runtime/waiting.hpp.
  static const rpc::Methods<Call> table{
      bind<InitializeParams, Dispatch>("initialize", initialize),
      bind<turn::StartParams, Dispatch>(
          "turn/start", [](const Call& c, turn::StartParams&& p) { return c.rt.turns().start(c.id, std::move(p)); }),
      bind<InterruptParams, Dispatch>("turn/interrupt",
                                      [](const Call& c, const InterruptParams& p) {
                                        return c.rt.turns().interrupt(c.id, p.session_id, p.turn_id);
                                      }),
      bind<SessionIdParams, Json>("session/work", session_work),
      bind<rpc::NoParams, Dispatch>("session/list", session_list),
      bind<SessionParams, Dispatch>("goal/set",
                                    [](const Call& c, const SessionParams& p) {
                                      return c.rt.turns().goal_request(c.id, "goal/set", p.session_id, c.params);
                                    }),
      bind<SessionParams, Dispatch>("goal/update",
                                    [](const Call& c, const SessionParams& p) {
                                      return c.rt.turns().goal_request(c.id, "goal/update", p.session_id, c.params);
                                    }),
      bind<RecoverParams, Dispatch>(
          "session/recover", [](const Call& c, const RecoverParams& p) { return c.rt.turns().recover(c.id, p); }),
      bind<queue::EditParams, Dispatch>("session/queueEdit", queue_edit),
      bind<SessionIdParams, DeleteResult>("session/delete", session_delete),
      bind<ArchiveParams, ArchiveResult>("session/archive", session_archive),
      bind<ResumeParams, Dispatch>("session/resume", session_resume),
      bind<session::fork::ForkParams, session::fork::ForkReply>("session/fork", session_fork),
      bind<session_search::SearchParams, Dispatch>("session/search", session_search, {.later = true}),
      bind<session_search::CancelParams, session_search::CancelReply>(
          "session/search/cancel",
          [](const Call& c, const session_search::CancelParams& p) -> Answer<session_search::CancelReply> {
            return session_search::cancel_request(c.rt.searches(), p);
          }),
      bind<SessionParams, Json>("session/context",
                                [](const Call& c, const SessionParams& p) {
                                  return turn_answer(context::session_context(c.rt.home(), c.rt.database(),
                                                                              c.rt.turn_services(), p.session_id));
                                }),
      bind<rpc::Params, Json>("memory/read", memory_request),
      bind<rpc::Params, Json>("memory/save", memory_request),
      bind<rpc::Params, Json>("files/browse", files_request),
      bind<rpc::Params, Json>("files/preview", files_request),
      bind<rpc::Params, Json>("files/media", files_request),
      bind<rpc::Params, Json>("files/existingOutputs", files_request),
      bind<AttachmentListParams, Dispatch>("files/listAttachments", list_attachments),
      bind<SessionParams, Json>("changes/list",
                                [](const Call& c, const SessionParams& p) {
                                  return turn_answer(changes::list(c.rt.home(), c.rt.database(), c.rt.protected_paths(),
                                                                   p.session_id));
                                }),
      bind<ChangeUndoParams, Json>("changes/undo", changes_undo),
      bind<rpc::NoParams, PendingApprovalsResult>(
          "approval/pending",
          [](const Call& c, const rpc::NoParams&) -> Answer<PendingApprovalsResult> {
            return PendingApprovalsResult{shared_state(c.rt).approvals.requests.pending()};
          }),
      bind<ApprovalRespondParams, AcceptedResult>("approval/respond", approval_respond),
      bind<rpc::NoParams, PendingQuestionsResult>(
          "question/pending",
          [](const Call& c, const rpc::NoParams&) -> Answer<PendingQuestionsResult> {
            return PendingQuestionsResult{shared_state(c.rt).questions.pending()};
          }),
      bind<QuestionRespondParams, AcceptedResult>("question/respond", question_respond),
      bind<rpc::Params, Dispatch>("provider/models", catalog, {.later = true}),
      bind<rpc::Params, Dispatch>("provider/discover", catalog, {.later = true}),
      bind<rpc::Params, Dispatch>("provider/autoMark", catalog, {.later = true}),
      bind<rpc::Params, Dispatch>("provider/chatgpt/connect", account, {.later = true}),
      bind<rpc::Params, Dispatch>("provider/chatgpt/disconnect", account, {.later = true}),
      bind<rpc::Params, Dispatch>("configuration/respond", configuration, {.later = true}),
      bind<rpc::Params, Dispatch>("configuration/pending", configuration),
      bind<rpc::Params, Dispatch>("skills/list", skills),
      bind<rpc::Params, Dispatch>("skills/toggle", skills),
      bind<rpc::Params, Dispatch>("skills/remove", skills),
      bind<rpc::Params, Dispatch>("plugin/list", plugin),
      bind<rpc::Params, Dispatch>("plugin/contributions", plugin),
      bind<rpc::Params, Dispatch>("plugin/toggle", plugin),
      bind<rpc::Params, Dispatch>("plugin/config", plugin),
      bind<rpc::Params, Dispatch>("plugin/setConfig", plugin),
      bind<rpc::Params, Dispatch>("plugin/install", plugin),
      bind<rpc::Params, Dispatch>("plugin/delete", plugin),
      bind<rpc::Params, Dispatch>("plugin/saveEmail", plugin),
      bind<rpc::Params, Dispatch>("plugin/emailTest", plugin),
      bind<rpc::Params, Dispatch>("channel/status", channel),
      bind<rpc::Params, Dispatch>("channel/bindings", channel),
      bind<rpc::Params, Dispatch>("channel/authorize", channel),
      bind<rpc::Params, Dispatch>("channel/revoke", channel),
      bind<rpc::Params, Dispatch>("channel/connectionCreate", channel),
      bind<rpc::Params, Dispatch>("channel/connectionRename", channel),
      bind<rpc::Params, Dispatch>("channel/connectionDelete", channel),
      bind<rpc::Params, Dispatch>("wechat/loginStart", wechat_login, {.later = true}),
      bind<rpc::Params, Dispatch>("wechat/loginPoll", wechat_login, {.later = true}),
      bind<rpc::Params, Dispatch>("schedule/list", schedule),
      bind<rpc::Params, Dispatch>("schedule/save", schedule, {.repeated_keys = schedule::texts::kBadInput}),
      bind<rpc::Params, Dispatch>("schedule/toggle", schedule),
      bind<rpc::Params, Dispatch>("schedule/delete", schedule),
      bind<rpc::Params, Dispatch>("mcp/oauth/login", mcp_oauth, {.later = true}),
      bind<rpc::Params, Dispatch>("mcp/oauth/status", mcp_oauth, {.later = true}),
      bind<rpc::Params, Dispatch>("mcp/oauth/logout", mcp_oauth, {.later = true}),
      bind<rpc::Params, Dispatch>("mcp/read", mcp_page, {.later = true}),
      bind<rpc::Params, Dispatch>("mcp/write", mcp_page, {.later = true}),
      bind<rpc::Params, Dispatch>("mcp/probe", mcp_page, {.later = true}),
      bind<rpc::Params, Dispatch>("search/list", search_page, {.later = true}),
      bind<rpc::Params, Dispatch>("search/create", search_page, {.later = true}),
      bind<rpc::Params, Dispatch>("search/update", search_page, {.later = true}),
      bind<rpc::Params, Dispatch>("search/delete", search_page, {.later = true}),
      bind<rpc::Params, Dispatch>("search/test", search_page, {.later = true}),
  };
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
  return row->run(Call{rt_, frame, id, request.params, frame.bytes, request.session_id()});
}

bool HostRequests::answers_later(const rpc::Frame& frame) {
  const rpc::Method<Call>* row = row_of(frame);
  return row && row->options.later;
}

std::vector<std::string_view> HostRequests::method_names() {
  std::vector<std::string_view> names = methods().names();
  for (std::string_view name : app_server::method_names())
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  return names;
}

}  // namespace tovira_app_server::runtime
