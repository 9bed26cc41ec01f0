// The desktop request bridge: the page's JSON-RPC calls through the command desktop_rpc.
// Order of the layers: window check (done by the command table before this runs), the
// allow-list, the requests the bridge answers itself, the local requests, then the
// runtime's dispatch on the blocking pool, queue notification, and the admitted turn.
#include <thread>
#include <algorithm>
#include <array>
#include <iostream>
#include <memory>

#include "agent_server/providers/catalog.hpp"
#include "agent_server/providers/chatgpt_signin.hpp"
#include "agent_server/runtime/pending_turn.hpp"
#include "agent_server/session_search/searches.hpp"
#include "desktop/host/groups.hpp"
#include "desktop/host/host.hpp"
#include "desktop/host/texts.hpp"
#include "platform/async/runtime.hpp"

namespace tovira_desktop {

namespace rt = tovira_app_server::runtime;
namespace json = tovira::platform::json;

namespace {

// Where the user enters the device code of a Copilot sign-in.
constexpr const char* kCopilotDevicePage = "https://github.com/login/device";

constexpr std::array<std::string_view, 83> kAllowed = {
    "initialize",
    "approval/pending",
    "approval/respond",
    "changes/list",
    "changes/undo",
    "channel/authorize",
    "channel/bindings",
    "channel/connectionCreate",
    "channel/connectionDelete",
    "channel/connectionRename",
    "channel/revoke",
    "channel/status",
    "configuration/pending",
    "configuration/respond",
    "files/browse",
    "files/existingOutputs",
    "files/listAttachments",
    "files/media",
    "files/preview",
    "goal/set",
    "goal/update",
    "mcp/oauth/login",
    "mcp/oauth/logout",
    "mcp/oauth/status",
    "mcp/probe",
    "mcp/read",
    "mcp/write",
    "memory/read",
    "memory/save",
    "plugin/config",
    "plugin/contributions",
    "plugin/delete",
    "plugin/emailTest",
    "plugin/install",
    "plugin/list",
    "plugin/saveEmail",
    "plugin/setConfig",
    "plugin/toggle",
    "provider/autoMark",
    "provider/chatgpt/connect",
    "provider/chatgpt/disconnect",
    "provider/copilot/connect",
    "provider/create",
    "provider/delete",
    "provider/discover",
    "provider/list",
    "provider/models",
    "provider/update",
    "question/pending",
    "question/respond",
    "schedule/delete",
    "schedule/list",
    "schedule/save",
    "schedule/toggle",
    "search/create",
    "search/delete",
    "search/list",
    "search/test",
    "search/update",
    "session/archive",
    "session/configure",
    "session/context",
    "session/delete",
    "session/fork",
    "session/history",
    "session/list",
    "session/listArchived",
    "session/queueEdit",
    "session/recover",
    "session/rename",
    "session/resume",
    "session/search",
    "session/search/cancel",
    "session/start",
    "session/work",
    "skills/list",
    "skills/remove",
    "skills/toggle",
    "turn/interrupt",
    "turn/start",
    "usage/summary",
    "wechat/loginPoll",
    "wechat/loginStart",
};

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; });
}

rt::EventSink agent_events(const shell::Window& window) {
  return [window](const tovira_app_server::timeline::Notice& notice) {
    if (auto printed = notice.printed())
      window.emit_printed("tovira://agent-event", *printed);
    else
      window.emit("tovira://agent-event", notice.json());
  };
}

rt::Json run_catalog_job(tovira_app_server::providers::catalog::CatalogJob job) { return job.run(); }

struct Dispatched {
  rt::Dispatch dispatch;
};

// The blocking half: dispatch, then the queue view before the command answers.
std::shared_ptr<Dispatched> dispatch_blocking(DesktopHost* host, rt::Runtime runtime, shell::Window window,
                                              std::string frame, std::string method, std::string session_id) {
  auto out = std::make_shared<Dispatched>();
  out->dispatch = runtime.dispatch(frame);
  // Forks join their source's group and deleted sessions leave theirs; the request itself
  // succeeds whatever becomes of that.
  if ((method == "session/fork" || method == "session/delete") && out->dispatch.response)
    if (const Json* result = json::get(*out->dispatch.response, "result"))
      if (auto kept = groups::update_session_groups(*host, method, session_id, *result); !kept) {
        std::string line = texts::kGroupsUpdateFailed;
        line.replace(line.find("{}"), 2, kept.error());
        std::cerr << line;
      }
  if (out->dispatch.queue) runtime.notify_queue(*out->dispatch.queue, agent_events(window));
  return out;
}

std::expected<Json, std::string> start_in_project(DesktopHost* host, Json params) {
  return groups::start_project_session(*host, std::move(params));
}

tovira::platform::async::Task<void> answer_project_session(DesktopHost* host, Json params, shell::Responder responder) {
  std::expected<Json, std::string> result = std::unexpected(std::string(texts::kProjectSessionFailed));
  try {
    result = co_await host->executor->spawn_blocking(&start_in_project, host, std::move(params));
  } catch (const std::exception&) {
    result = std::unexpected(std::string(texts::kProjectSessionFailed));
  }
  if (result)
    responder.resolve(*result);
  else
    responder.reject(result.error());
}

tovira::platform::async::Task<void> answer_catalog(tovira::platform::async::Runtime& executor,
                                                   tovira_app_server::providers::catalog::CatalogJob job,
                                                   shell::Responder responder) {
  auto reply = co_await executor.spawn_blocking(&run_catalog_job, std::move(job));
  auto decoded = decode_rpc_response(std::move(reply));
  if (decoded)
    responder.resolve(*decoded);
  else
    responder.reject(decoded.error());
}

tovira::platform::async::Task<void> answer_account(tovira::platform::async::Runtime& executor,
                                                   tovira_app_server::providers::chatgpt::AccountJob job,
                                                   shell::Responder responder) {
  // Named first: a temporary in the same full-expression as a co_await is destroyed twice by g++ 12.
  auto open = tovira_app_server::providers::chatgpt::system_opener();
  tovira_app_server::providers::chatgpt::Service service;
  auto reply = co_await job.run(executor, std::move(open), std::move(service));
  auto decoded = decode_rpc_response(std::move(reply));
  if (decoded)
    responder.resolve(*decoded);
  else
    responder.reject(decoded.error());
}

// A search streams its partial results as agent events while it scans, then answers.
tovira::platform::async::Task<void> answer_search(tovira::platform::async::Runtime& executor,
                                                  tovira_app_server::session_search::Accepted search,
                                                  shell::Responder responder) {
  auto reply = co_await tovira_app_server::session_search::answer(std::move(search), executor);
  auto decoded = decode_rpc_response(std::move(reply));
  if (decoded)
    responder.resolve(*decoded);
  else
    responder.reject(decoded.error());
}

tovira::platform::async::Task<void> answer_mcp(tovira::platform::async::Task<Json> job, shell::Responder responder) {
  auto reply = co_await std::move(job);
  auto decoded = decode_rpc_response(std::move(reply));
  if (decoded)
    responder.resolve(*decoded);
  else
    responder.reject(decoded.error());
}

tovira::platform::async::Task<void> answer_dispatch(tovira::platform::async::Runtime& executor, DesktopHost* host,
                                                    rt::Runtime runtime, shell::Window window, std::string frame,
                                                    std::string method, std::string session_id,
                                                    shell::Responder responder) {
  std::shared_ptr<Dispatched> done;
  try {
    done = co_await executor.spawn_blocking(&dispatch_blocking, host, runtime, window, std::move(frame),
                                            std::move(method), std::move(session_id));
  } catch (const std::exception& e) {
    responder.reject(e.what());
    co_return;
  }
  rt::Dispatch& d = done->dispatch;
  if (!d.response) {
    d.pending.reset();  // dropping an unrun turn gives it up
    responder.reject(texts::kNoKernelResponse);
    co_return;
  }
  auto decoded = decode_rpc_response(std::move(*d.response));
  if (!decoded) {
    d.pending.reset();
    responder.reject(decoded.error());
    co_return;
  }
  // The turn task starts before the answer, so its first events may reach the page first.
  if (d.pending) executor.spawn(rt::run_pending_turn(std::move(*d.pending), agent_events(window)));
  d.pending.reset();
  responder.resolve(*decoded);
}

// The Copilot sign-in is answered here, without a JSON-RPC envelope. "browser" only opens
// GitHub's device-login page; the other phases wait for the Copilot agent.
void copilot_connect(DesktopHost& host, Json params, shell::Responder responder) {
  if (json::get_str(params, "phase") == std::optional<std::string_view>("browser")) {
    if (auto err = shell::Shell::open_uri(kCopilotDevicePage))
      responder.reject(*err);
    else
      responder.resolve(nullptr);
    return;
  }
  // A "finish" waits for the user for up to a quarter of an hour: it gets a thread of its
  // own rather than one of the few threads of the blocking pool.
  auto runtime = host.runtime;
  std::thread([runtime, params = std::move(params), responder] {
    try {
      auto result = runtime.connect_copilot_provider(params);
      if (result)
        responder.resolve(*result);
      else
        responder.reject(result.error());
    } catch (const std::exception&) {
      responder.reject(texts::kJobLost);
    }
  }).detach();
}

}  // namespace

bool method_allowed(std::string_view method) {
  return std::find(kAllowed.begin(), kAllowed.end(), method) != kAllowed.end();
}

std::expected<Json, std::string> decode_rpc_response(Json response) {
  if (response.is_object()) {
    if (auto it = response.find("error"); it != response.end()) {
      // Any error object is a failure, whatever its message holds.
      const Json& error = *it;
      if (const Json* message = json::get(error, "message"); message && message->is_string())
        return std::unexpected(message->get<std::string>());
      if (!error.is_null()) return std::unexpected(json::dump(error));
    }
    if (auto it = response.find("result"); it != response.end()) return std::move(*it);
  }
  return Json(nullptr);
}

void desktop_rpc(DesktopHost& host, const shell::Window& window, std::string method, Json params,
                 shell::Responder responder) {
  if (!method_allowed(method)) {
    responder.reject(texts::kMethodNotMoved);
    return;
  }
  if (method == "provider/copilot/connect") {
    copilot_connect(host, std::move(params), responder);
    return;
  }
  if (method == "session/start") {
    const Json* project = json::get(params, "projectId");
    if (project && !project->is_null()) {
      host.executor->spawn(answer_project_session(&host, std::move(params), responder));
      return;
    }
    if (params.is_object()) {
      auto it = params.find("workdir");
      bool fill = it == params.end() || it->is_null() || (it->is_string() && blank(it->get<std::string>()));
      if (fill) params["workdir"] = host.projects_root.string();
    }
  }
  Json frame = Json::object();
  frame["jsonrpc"] = "2.0";
  frame["id"] = 1;
  frame["method"] = method;
  frame["params"] = std::move(params);
  std::string text = json::dump(frame);

  // Local requests, in their fixed order; the first that takes the frame answers it.
  if (auto job = tovira_app_server::providers::catalog::model_catalog_request(text, host.runtime.database())) {
    host.executor->spawn(answer_catalog(*host.executor, std::move(*job), responder));
    return;
  }
  if (auto job = tovira_app_server::providers::chatgpt::account_request(text, host.runtime.database())) {
    host.executor->spawn(answer_account(*host.executor, std::move(*job), responder));
    return;
  }
  if (auto search = host.runtime.session_search_request(text, agent_events(window))) {
    host.executor->spawn(answer_search(*host.executor, std::move(*search), responder));
    return;
  }
  if (auto job = host.runtime.mcp_request(tovira_app_server::rpc::decode(text))) {
    host.executor->spawn(answer_mcp(std::move(*job), responder));
    return;
  }
  if (auto job = host.runtime.search_request(tovira_app_server::rpc::decode(text))) {
    host.executor->spawn(answer_mcp(std::move(*job), responder));
    return;
  }
  std::string session_id;
  if (auto s = json::get_str(frame["params"], "sessionId")) session_id = std::string(*s);
  host.executor->spawn(answer_dispatch(*host.executor, &host, host.runtime, window, std::move(text), std::move(method),
                                       std::move(session_id), responder));
}

}  // namespace tovira_desktop
