// Host requests: the frame entry every host calls, the page's answers to the requests the
// server put to it (approvals, questions, the phone's attachment reads), and the request
// entries of the skills, the installed plugins and the session search. (The listings of what
// is still waiting, and the page's respond requests, are rows of the runtime's method table.)
#include "agent_server/runtime/internal/shared.hpp"
#include "agent_server/runtime/runtime.hpp"

#include "agent_server/app_server/server.hpp"
#include "agent_server/desktop_plugins/desktop_plugins.hpp"
#include "agent_server/mcp/config.hpp"
#include "agent_server/session_search/searches.hpp"
#include "agent_server/session_store/store.hpp"
#include "agent_server/skills/skills.hpp"
#include "agent_server/skills/texts.hpp"

namespace tovira_app_server::runtime {

namespace json = tovira::platform::json;

namespace {

template <typename T>
using Msg = std::expected<T, std::string>;

std::unexpected<std::string> fail(const char* text) { return std::unexpected(std::string(text)); }

bool has_prefix(const Json& id, std::string_view prefix, std::size_t min_size) {
  if (!id.is_string()) return false;
  const auto& s = id.get_ref<const std::string&>();
  return s.size() >= min_size && s.starts_with(prefix);
}

Json member(const Json& object, std::string_view key) {
  const Json* v = json::get(object, key);
  return v ? *v : Json();
}

Dispatch of_outcome(app_server::Outcome outcome) {
  Dispatch d;
  d.response = std::move(outcome.response);
  d.shutdown = outcome.shutdown;
  return d;
}

}  // namespace

Dispatch HostRequests::dispatch(std::string_view frame) const { return dispatch_frame(rpc::decode(frame)); }

Dispatch HostRequests::dispatch(const rpc::Frame& frame) const { return dispatch_frame(frame); }

Dispatch HostRequests::dispatch_base(std::string_view frame) const {
  return of_outcome(app_server::handle_frame(frame, rt_.home(), rt_.database()));
}

Dispatch HostRequests::front(const rpc::Frame& frame) const {
  return of_outcome(app_server::handle_decoded(frame, rt_.home(), rt_.database()));
}

Dispatch HostRequests::dispatch_front(const Json& id, std::string_view method, const Json& params) const {
  return of_outcome(app_server::dispatch(id, method, params, rt_.home(), rt_.database()));
}

// A request the server sends to itself runs through the whole entry as the page's would,
// without being written out and read back: its id is always 1.
Dispatch HostRequests::dispatch_local_request(std::string_view method, const Json& params) const {
  rpc::Frame frame;
  frame.kind = rpc::FrameKind::Request;
  frame.request = rpc::Request{int64_t{1}, std::string(method), params};
  return dispatch_frame(frame);
}

std::expected<Json, std::string> HostRequests::configuration_plugin(std::string_view method, const Json& params) const {
  Dispatch d = dispatch_local_request(method, params);
  return local_result(d);
}

std::optional<Dispatch> HostRequests::host_request_frame(const rpc::Frame& frame) const {
  if (frame.kind != rpc::FrameKind::Response) return std::nullopt;
  const Json& id = frame.response_id;
  // An answer frame is consumed whatever became of it: it never gets a reply.
  if (has_prefix(id, "question_", 9)) {
    std::optional<question::Answer> answer;
    if (frame.response_result) answer = question::Answer::read(*frame.response_result);
    shared_->questions.respond(id.get_ref<const std::string&>(), std::move(answer));
    return Dispatch{};
  }
  if (has_prefix(id, "approval_", 9)) {
    Json result = frame.response_result ? *frame.response_result : Json();
    const Json* approved = json::get(result, "approved");
    bool yes = approved && approved->is_boolean() && approved->get<bool>();
    shared_->approvals.respond(id.get_ref<const std::string&>(), yes, member(result, "scope"));
    return Dispatch{};
  }
  if (shared_->mobile && has_prefix(id, "attachment_", 11)) {
    // The whole frame: the phone's answer is a result text or an error message.
    Json whole = Json::object();
    if (auto parsed = frame.bytes.empty() ? std::nullopt : std::optional(json::parse(frame.bytes));
        parsed && *parsed && (*parsed)->is_object())
      whole = **parsed;
    else if (frame.response_result)
      whole["result"] = *frame.response_result;
    shared_->mobile->respond(id.get_ref<const std::string&>(), whole);
    return Dispatch{};
  }
  return std::nullopt;
}

Dispatch HostRequests::skills_request(const Json& id, std::string_view method, const Json& params) const {
  auto answer = [&]() -> Msg<Json> {
    if (!rt_.skills()) return fail(skills::texts::kNoSkillStore);
    std::optional<std::string> workspace;
    if (auto sid = json::get_str(params, "sessionId"); sid && !sid->empty()) {
      auto dir = session_store::workdir(rt_.home(), *sid);
      if (!dir) return fail(skills::texts::kCannotReadWorkspace);
      workspace = std::move(*dir);
    }
    return skills::handle_request(rt_.skills().get(), method, params, workspace);
  }();
  if (!answer) return Dispatch{failure(id, rpc::ErrorCode::InvalidParams, answer.error())};
  return Dispatch{reply(id, std::move(*answer))};
}

std::optional<Dispatch> HostRequests::plugins_request(const Json& id, std::string_view method, const Json& params,
                                                      std::optional<Dispatch> others) const {
  bool gathered = method == "plugin/list" || method == "plugin/contributions";
  // Another owner's failure stands; its answer is the start of a gathered one.
  if (others && (!gathered || !others->response || !others->response->contains("result"))) return others;
  auto answer = [&]() -> Msg<std::optional<Json>> {
    if (!gathered) {
      if (!rt_.database()) return std::optional<Json>();
      auto owned = [&] { return desktop_plugins::owned_request(*rt_.database(), method, params); };
      // A toggle or a removal changes the servers plugins contribute: it runs under the MCP
      // configuration lock and the pooled connections of the changed rows are retired.
      if (shared_->mcp && (method == "plugin/toggle" || method == "plugin/delete"))
        return shared_->mcp->change_plugins(owned);
      return owned();
    }
    Json out = others ? (*others->response)["result"] : Json::object();
    if (!rt_.database()) return std::optional<Json>(std::move(out));
    Json installed = TRY(desktop_plugins::handle_request(*rt_.database(), method, params));
    if (method == "plugin/contributions") {
      for (auto& [key, value] : installed.items())
        if (key != "computerUse" || !out.contains(key)) out[key] = value;
      return std::optional<Json>(std::move(out));
    }
    if (!out.contains("plugins") || !out["plugins"].is_array()) out["plugins"] = Json::array();
    for (Json& p : installed["plugins"]) out["plugins"].push_back(std::move(p));
    return std::optional<Json>(std::move(out));
  }();
  if (!answer) return Dispatch{failure(id, rpc::ErrorCode::InvalidParams, answer.error())};
  if (!*answer) return std::nullopt;
  return Dispatch{reply(id, std::move(**answer))};
}

std::optional<session_search::Accepted> HostRequests::session_search_request(std::string_view frame,
                                                                             EventSink events) const {
  return session_search::take_frame(rt_.searches(), rt_.home(), frame, std::move(events));
}

}  // namespace tovira_app_server::runtime
