// The desktop request bridge: the page's JSON-RPC calls through the command desktop_rpc.
// Order of the layers: window check (done by the command table before this runs), the
// allow-list, the requests the bridge answers itself, the local requests, then the
// runtime's dispatch on the blocking pool, queue notification, and the admitted turn.
#include <algorithm>
#include <array>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "agent_server/providers/chatgpt_signin.hpp"
#include "agent_server/runtime/serve.hpp"
#include "desktop/host/groups.hpp"
#include "desktop/host/host.hpp"
#include "desktop/host/overlay.hpp"
#include "desktop/host/texts.hpp"
#include "platform/async/runtime.hpp"
#include "platform/text/text.hpp"

namespace tovira_desktop {

namespace rt = tovira_app_server::runtime;
namespace json = tovira::platform::json;
using tovira::platform::Result;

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

rt::EventSink agent_events(const shell::Window& window, DesktopHost* host) {
  std::shared_ptr<computer_overlay::Controls> overlay = host ? host->overlay_controls : nullptr;
  return [window, overlay](const tovira_app_server::timeline::Notice& notice) {
    if (auto printed = notice.printed()) return window.emit_printed("tovira://agent-event", *printed);
    const Json& value = notice.json();
    // The overlay learns of an action as it begins, however short it is.
    if (overlay && json::get_str(value, "method") == "computer/status")
      if (const Json* params = json::get(value, "params")) computer_overlay::note_status(*overlay, *params);
    window.emit("tovira://agent-event", value);
  };
}

Result<Json> start_in_project(DesktopHost* host, Json params) {
  return groups::start_project_session(*host, std::move(params));
}

tovira::platform::async::Task<void> answer_project_session(DesktopHost* host, Json params, shell::Responder responder) {
  Result<Json> result = std::unexpected(std::string(texts::kProjectSessionFailed));
  try {
    result = co_await host->executor->spawn_blocking(&start_in_project, host, std::move(params));
  } catch (const std::exception&) {
    result = std::unexpected(std::string(texts::kProjectSessionFailed));
  }
  if (result)
    responder.resolve(*result);
  else
    responder.reject(result.error().message);
}

// The page gets the result, or the error's text; the envelope stays here.
rt::Reply to_page(shell::Responder responder) {
  return [responder](Json envelope) {
    auto decoded = decode_rpc_response(std::move(envelope));
    if (decoded)
      responder.resolve(*decoded);
    else
      responder.reject(decoded.error().message);
  };
}

// An MCP sign-in: the authorization address goes to the system browser, never to the page;
// a browser that cannot be opened withdraws the sign-in.
rt::Reply oauth_to_page(shell::Responder responder, rt::Runtime runtime, std::optional<std::string> url) {
  return [responder, runtime, url](Json envelope) {
    auto decoded = decode_rpc_response(std::move(envelope));
    if (!decoded) {
      responder.reject(decoded.error().message);
      return;
    }
    Json result = std::move(*decoded);
    if (result.is_object() && result.contains("authorizationUrl")) {
      Json address = std::move(result["authorizationUrl"]);
      result.erase("authorizationUrl");
      if (address.is_string()) {
        auto open = tovira_app_server::providers::chatgpt::system_opener();
        if (!open(address.get<std::string>())) {
          if (url) runtime.sign_in().cancel_mcp_oauth(*url);
          responder.reject(texts::kMcpBrowser);
          return;
        }
      }
    }
    responder.resolve(result);
  };
}

// The Copilot sign-in is answered here, without a JSON-RPC envelope. "browser" only opens
// GitHub's device-login page; the other phases wait for the Copilot agent.
void copilot_connect(DesktopHost& host, const shell::Window&, Json params, shell::Responder responder) {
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
      auto result = runtime.sign_in().connect_copilot_provider(params);
      if (result)
        responder.resolve(*result);
      else
        responder.reject(result.error().message);
    } catch (const std::exception&) {
      responder.reject(texts::kJobLost);
    }
  }).detach();
}

// A session started in a project is the project-session job's; any other gets the default
// project root when it names no working directory. True when the job answers the call.
bool start_session(DesktopHost& host, Json& params, shell::Responder& responder) {
  const Json* project = json::get(params, "projectId");
  if (project && !project->is_null()) {
    host.executor->spawn(answer_project_session(&host, std::move(params), responder));
    return true;
  }
  if (params.is_object()) {
    auto it = params.find("workdir");
    bool fill = it == params.end() || it->is_null() || (it->is_string() && blank(it->get<std::string>()));
    if (fill) params["workdir"] = host.projects_root.string();
  }
  return false;
}

// What the bridge itself does for a method, beyond handing its frame to the runtime.
struct BridgeRow {
  // Answered by the bridge alone, before any frame is built.
  void (*answer)(DesktopHost&, const shell::Window&, Json params, shell::Responder responder) = nullptr;
  // Amends the params before the frame is built, or answers itself (true).
  bool (*amend)(DesktopHost&, Json& params, shell::Responder& responder) = nullptr;
  // The session groups follow the answer of a fork or a delete.
  std::optional<groups::Change> groups;
  // The answer's authorization address is opened here, never handed to the page.
  bool opens_authorization = false;
};

const std::map<std::string_view, BridgeRow>& bridge_rows() {
  static const std::map<std::string_view, BridgeRow> rows = {
      {"provider/copilot/connect", {.answer = copilot_connect}}, {"session/start", {.amend = start_session}},
      {"session/fork", {.groups = groups::Change::Fork}},        {"session/delete", {.groups = groups::Change::Delete}},
      {"mcp/oauth/login", {.opens_authorization = true}},        {"mcp/oauth/status", {.opens_authorization = true}},
      {"mcp/oauth/logout", {.opens_authorization = true}},
  };
  return rows;
}

const BridgeRow* bridge_row(std::string_view method) {
  auto it = bridge_rows().find(method);
  return it == bridge_rows().end() ? nullptr : &it->second;
}

// The names the bridge answers alone.
std::vector<std::string_view> answered_by_bridge() {
  std::vector<std::string_view> out;
  for (const auto& [name, row] : bridge_rows())
    if (row.answer) out.push_back(name);
  return out;
}

tovira::platform::async::Task<void> run_now(tovira::platform::async::Runtime& executor, std::function<void()> serve) {
  co_await executor.spawn_blocking(std::move(serve));
}

rt::Lanes& request_lanes(DesktopHost& host) {
  if (!host.request_lanes) host.request_lanes = std::make_shared<rt::Lanes>(*host.executor);
  return *host.request_lanes;
}

}  // namespace

bool method_allowed(std::string_view method) {
  return std::find(kAllowed.begin(), kAllowed.end(), method) != kAllowed.end();
}

std::span<const std::string_view> allowed_methods() { return kAllowed; }
std::span<const std::string_view> bridge_methods() {
  static const std::vector<std::string_view> names = answered_by_bridge();
  return names;
}

Result<Json> decode_rpc_response(Json response) {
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
  const BridgeRow* row = bridge_row(method);
  if (row && row->answer) {
    row->answer(host, window, std::move(params), responder);
    return;
  }
  if (row && row->amend && row->amend(host, params, responder)) return;
  std::optional<std::string> url;
  if (row && row->opens_authorization)
    if (auto u = json::get_str(params, "url")) url = std::string(*u);
  // The shell has parsed the call; its method and params are the request as they are.
  auto frame = std::make_shared<const tovira_app_server::rpc::Frame>(
      tovira_app_server::rpc::request_frame(int64_t{1}, std::move(method), std::move(params)));
  rt::HostSide side;
  side.events = agent_events(window, &host);
  side.reply =
      row && row->opens_authorization ? oauth_to_page(responder, host.runtime, std::move(url)) : to_page(responder);
  side.unanswered = [responder] { responder.reject(texts::kNoKernelResponse); };
  if (row && row->groups) {
    // Forks join their source's group and deleted sessions leave theirs; the request itself
    // succeeds whatever becomes of that.
    side.dispatched = [host = &host, change = *row->groups, frame](rt::Dispatch& d) {
      if (!d.response) return;
      if (const Json* result = json::get(*d.response, "result"))
        if (auto kept = groups::update_session_groups(*host, change, frame->request->session_id(), *result); !kept)
          std::cerr << tovira::platform::text::fill(texts::kGroupsUpdateFailed, kept.error().message);
    };
  }
  // Every step of the request's own work runs on the blocking pool, in the lane its method
  // declares: a session's requests in the order the page sent them.
  auto serve = [executor = host.executor, runtime = host.runtime, frame, side = std::move(side)] {
    rt::serve_frame(*executor, runtime, *frame, side);
  };
  rt::Serving where = rt::HostRequests::serving(*frame);
  switch (where.lane) {
    case tovira_app_server::rpc::Lane::Session: request_lanes(host).push(std::move(where.session), serve); return;
    case tovira_app_server::rpc::Lane::All: request_lanes(host).push_barrier(serve); return;
    case tovira_app_server::rpc::Lane::None: host.executor->spawn(run_now(*host.executor, std::move(serve))); return;
  }
}

}  // namespace tovira_desktop
