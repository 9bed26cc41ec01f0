#include "agent_server/app_server/server.hpp"

#include "agent_server/history/render.hpp"
#include "agent_server/providers/list.hpp"
#include "agent_server/providers/mutations.hpp"
#include "agent_server/providers/texts.hpp"
#include "agent_server/session/session.hpp"
#include "agent_server/session_store/store.hpp"
#include "agent_server/usage/usage.hpp"

namespace tovira_app_server::app_server {
namespace {

namespace json = tovira::platform::json;

Outcome answer(const Json& id, Json result) { return Outcome{rpc::reply(id, std::move(result)), false}; }
Outcome refuse(const Json& id, int32_t code, std::string_view message) {
  return Outcome{error(id, code, message), false};
}
Outcome refuse(const Json& id, rpc::ErrorCode code, std::string_view message) {
  return refuse(id, rpc::code_value(code), message);
}
Outcome session_failure(const Json& id, const session::SessionError& e) {
  return Outcome{rpc::failure_of(id, e), false};
}

Outcome rename(const Json& id, const Json& params, const Path& home) {
  if (!params.is_object()) return refuse(id, rpc::ErrorCode::InvalidParams, texts::kInvalidParams);
  const Json* sid = json::get(params, "sessionId");
  const Json* title = json::get(params, "title");
  if (!sid || !sid->is_string() || (title && !title->is_null() && !title->is_string()))
    return refuse(id, rpc::ErrorCode::InvalidParams, texts::kInvalidParams);
  const auto& session_id = sid->get_ref<const std::string&>();
  if (session_id.empty()) return refuse(id, rpc::ErrorCode::InvalidParams, texts::kInvalidParams);
  std::string raw = title && title->is_string() ? title->get<std::string>() : std::string();
  auto normalized = session_store::normalize_title(raw);
  if (!normalized) return refuse(id, rpc::ErrorCode::InvalidParams, normalized.error());
  auto changed = session_store::rename(home, session_id, *normalized);
  if (!changed) return refuse(id, rpc::ErrorCode::Internal, changed.error().text());
  if (!*changed) return refuse(id, rpc::ErrorCode::InvalidParams, texts::kNoSuchSession);
  Json result = Json::object();
  result["sessionId"] = session_id;
  result["title"] = std::string(*normalized);
  return answer(id, std::move(result));
}

Outcome list(const Json& id, const Path& home, bool archived) {
  auto sessions = session_store::list_sessions_json(home, archived);
  if (!sessions) return refuse(id, rpc::ErrorCode::Internal, sessions.error().text());
  Json result = Json::object();
  result["sessions"] = std::move(*sessions);
  return answer(id, std::move(result));
}

Outcome history(const Json& id, const Json& params, const Path& home) {
  auto sid = json::get_str(params, "sessionId");
  if (!sid) return refuse(id, rpc::ErrorCode::InvalidParams, texts::kInvalidParams);
  auto items = history::stored_history(home, *sid);
  if (!items) return refuse(id, rpc::ErrorCode::Internal, items.error().text());
  if (!*items) return refuse(id, rpc::ErrorCode::Internal, texts::kNoSuchSession);
  Json result = Json::object();
  // The page reads an empty history as null, not as an empty list.
  result["items"] = (*items)->empty() ? Json() : std::move(**items);
  return answer(id, std::move(result));
}

Outcome usage_summary(const Json& id, const Json& params, const Path& home) {
  if (!params.is_object() && !params.is_null())
    return refuse(id, rpc::ErrorCode::InvalidParams, texts::kBadUsageParams);
  uint64_t days = usage::kDefaultDays;
  if (const Json* d = json::get(params, "days"); d && !d->is_null()) {
    // A negative, fractional or non-numeric count is refused; the module maps the rest.
    auto v = json::as_u64(*d);
    if (!v) return refuse(id, rpc::ErrorCode::InvalidParams, texts::kBadUsageParams);
    days = *v;
  }
  auto summary = usage::query(home, days);
  if (!summary) return refuse(id, rpc::ErrorCode::Internal, summary.error());
  return answer(id, std::move(*summary));
}

Outcome provider_list(const Json& id, const std::optional<Path>& database) {
  auto views = providers::list(database);
  if (!views) return refuse(id, rpc::ErrorCode::Internal, views.error());
  Json result = Json::object();
  result["providers"] = Json(std::move(*views));
  return answer(id, std::move(result));
}

Outcome provider_save(const Json& id, const Json& params, const std::optional<Path>& database, bool update) {
  auto view = providers::mutations::save(database, params, update, false);
  return view ? answer(id, std::move(*view)) : refuse(id, rpc::ErrorCode::InvalidParams, view.error());
}

Outcome provider_delete(const Json& id, const Json& params, const std::optional<Path>& database) {
  auto done = providers::mutations::delete_provider(database, params);
  return done ? answer(id, Json::object()) : refuse(id, rpc::ErrorCode::InvalidParams, done.error());
}

// One row per method; the name is compared exactly.
struct Call {
  const Json& id;
  const Json& params;
  const Path& home;
  const std::optional<Path>& database;
  std::string_view bytes;
};
using Handler = Outcome (*)(const Call&);
struct Method {
  std::string_view name;
  Handler handler;
};

Outcome initialize(const Call& c) {
  Json result = Json::object();
  result["version"] = texts::kVersion;
  result["dataHome"] = c.home.string();
  result["tools"] = Json::array();
  return answer(c.id, std::move(result));
}

template <typename R>
Outcome session_answer(const Call& c, R r) {
  return r ? answer(c.id, std::move(*r)) : session_failure(c.id, r.error());
}

// Provider changes refuse a key given twice, which the lenient frame reader merges.
Outcome provider_change(const Call& c, bool update) {
  if (!c.bytes.empty() && !json::parse_strict(c.bytes))
    return refuse(c.id, rpc::ErrorCode::InvalidParams, providers::texts::kBadChanges);
  return provider_save(c.id, c.params, c.database, update);
}

constexpr Method kMethods[] = {
    {"initialize", initialize},
    {"shutdown",
     [](const Call& c) {
       return Outcome{rpc::reply(c.id, Json::object()), true};
     }},
    {"session/start",
     [](const Call& c) { return session_answer(c, session::start_with_prefix(c.home, c.params, "s_")); }},
    {"session/configure",
     [](const Call& c) { return session_answer(c, session::configure(c.home, c.database, c.params)); }},
    {"session/resume", [](const Call& c) { return session_answer(c, session::resume(c.home, c.params)); }},
    {"session/list", [](const Call& c) { return list(c.id, c.home, false); }},
    {"session/listArchived", [](const Call& c) { return list(c.id, c.home, true); }},
    {"session/rename", [](const Call& c) { return rename(c.id, c.params, c.home); }},
    {"session/history", [](const Call& c) { return history(c.id, c.params, c.home); }},
    {"usage/summary", [](const Call& c) { return usage_summary(c.id, c.params, c.home); }},
    {"provider/list", [](const Call& c) { return provider_list(c.id, c.database); }},
    {"provider/create", [](const Call& c) { return provider_change(c, false); }},
    {"provider/update", [](const Call& c) { return provider_change(c, true); }},
    {"provider/delete", [](const Call& c) { return provider_delete(c.id, c.params, c.database); }},
};

}  // namespace

Json error(const Json& id, int32_t code, std::string_view message) { return rpc::failure(id, code, message); }

Outcome handle_frame(std::string_view bytes, const Path& home, const std::optional<Path>& database) {
  return handle_decoded(rpc::decode(bytes), home, database);
}

Outcome handle_decoded(const rpc::Frame& frame, const Path& home, const std::optional<Path>& database) {
  switch (frame.kind) {
    case rpc::FrameKind::NotJson:
      return Outcome{error(Json(), rpc::code_value(rpc::ErrorCode::ParseError), texts::kInvalidJson), false};
    case rpc::FrameKind::Notification: return Outcome{};
    case rpc::FrameKind::NotRequest:
    case rpc::FrameKind::BadId:
    case rpc::FrameKind::Response:
      return Outcome{error(Json(), rpc::code_value(rpc::ErrorCode::InvalidRequest), texts::kInvalidRequest), false};
    case rpc::FrameKind::Request: break;
  }
  const rpc::Request& r = *frame.request;
  return dispatch(r.id_json(), r.method, r.params, home, database, frame.bytes);
}

Outcome dispatch(const Json& id, std::string_view method, const Json& params, const Path& home,
                 const std::optional<Path>& database, std::string_view bytes) {
  const Call call{id, params, home, database, bytes};
  for (const Method& m : kMethods)
    if (m.name == method) return m.handler(call);
  return refuse(id, rpc::ErrorCode::MethodNotFound, texts::kMethodNotFound);
}

}  // namespace tovira_app_server::app_server
