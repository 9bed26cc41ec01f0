#include "agent_server/app_server/server.hpp"

#include "agent_server/history/render.hpp"
#include "agent_server/providers/list.hpp"
#include "agent_server/providers/mutations.hpp"
#include "agent_server/providers/texts.hpp"
#include "agent_server/runtime/dispatch.hpp"
#include "agent_server/session/session.hpp"
#include "agent_server/session_store/store.hpp"
#include "agent_server/usage/usage.hpp"

namespace tovira_app_server::app_server {
namespace {

namespace json = tovira::platform::json;

Outcome answer(const Json& id, Json result) { return Outcome{runtime::reply(id, std::move(result)), false}; }
Outcome refuse(const Json& id, int32_t code, std::string_view message) { return Outcome{error(id, code, message), false}; }
Outcome session_failure(const Json& id, const session::SessionError& e) { return refuse(id, e.code(), e.message()); }

Outcome rename(const Json& id, const Json& params, const Path& home) {
  if (!params.is_object()) return refuse(id, -32602, texts::kInvalidParams);
  const Json* sid = json::get(params, "sessionId");
  const Json* title = json::get(params, "title");
  if (!sid || !sid->is_string() || (title && !title->is_null() && !title->is_string()))
    return refuse(id, -32602, texts::kInvalidParams);
  const auto& session_id = sid->get_ref<const std::string&>();
  if (session_id.empty()) return refuse(id, -32602, texts::kInvalidParams);
  std::string raw = title && title->is_string() ? title->get<std::string>() : std::string();
  auto normalized = session_store::normalize_title(raw);
  if (!normalized) return refuse(id, -32602, normalized.error());
  auto changed = session_store::rename(home, session_id, *normalized);
  if (!changed) return refuse(id, -32603, changed.error().text());
  if (!*changed) return refuse(id, -32602, texts::kNoSuchSession);
  Json result = Json::object();
  result["sessionId"] = session_id;
  result["title"] = std::string(*normalized);
  return answer(id, std::move(result));
}

Outcome list(const Json& id, const Path& home, bool archived) {
  auto sessions = session_store::list_sessions(home, archived);
  if (!sessions) return refuse(id, -32603, sessions.error().text());
  Json result = Json::object();
  result["sessions"] = session_store::to_json(*sessions);
  return answer(id, std::move(result));
}

Outcome history(const Json& id, const Json& params, const Path& home) {
  auto sid = json::get_str(params, "sessionId");
  if (!sid) return refuse(id, -32602, texts::kInvalidParams);
  auto items = history::stored_history(home, *sid);
  if (!items) return refuse(id, -32603, items.error().text());
  if (!*items) return refuse(id, -32603, texts::kNoSuchSession);
  Json result = Json::object();
  // The page reads an empty history as null, not as an empty list.
  result["items"] = (*items)->empty() ? Json() : std::move(**items);
  return answer(id, std::move(result));
}

Outcome usage_summary(const Json& id, const Json& params, const Path& home) {
  if (!params.is_object() && !params.is_null()) return refuse(id, -32602, texts::kBadUsageParams);
  uint64_t days = usage::kDefaultDays;
  if (const Json* d = json::get(params, "days"); d && !d->is_null()) {
    // A negative, fractional or non-numeric count is refused; the module maps the rest.
    auto v = json::as_u64(*d);
    if (!v) return refuse(id, -32602, texts::kBadUsageParams);
    days = *v;
  }
  auto summary = usage::query(home, days);
  if (!summary) return refuse(id, -32603, summary.error());
  return answer(id, std::move(*summary));
}

Outcome provider_list(const Json& id, const std::optional<Path>& database) {
  auto views = providers::list(database);
  if (!views) return refuse(id, -32603, views.error());
  Json result = Json::object();
  result["providers"] = Json(std::move(*views));
  return answer(id, std::move(result));
}

Outcome provider_save(const Json& id, const Json& params, const std::optional<Path>& database, bool update) {
  auto view = providers::mutations::save(database, params, update, false);
  return view ? answer(id, std::move(*view)) : refuse(id, -32602, view.error());
}

Outcome provider_delete(const Json& id, const Json& params, const std::optional<Path>& database) {
  auto done = providers::mutations::delete_provider(database, params);
  return done ? answer(id, Json::object()) : refuse(id, -32602, done.error());
}

}  // namespace

Json error(const Json& id, int32_t code, std::string_view message) { return runtime::failure(id, code, message); }

Outcome handle_frame(std::string_view bytes, const Path& home, const std::optional<Path>& database) {
  auto parsed = json::parse(bytes);
  if (!parsed) return Outcome{error(Json(), -32700, texts::kInvalidJson), false};
  const Json& frame = *parsed;
  Json id;
  const Json* method = nullptr;
  Json params;
  bool has_id = false;
  if (frame.is_object()) {
    method = json::get(frame, "method");
    if (const Json* i = json::get(frame, "id")) {
      id = *i;
      has_id = true;
    }
    if (const Json* p = json::get(frame, "params")) params = *p;
  } else if (frame.is_array() && (frame.size() == 2 || frame.size() == 3)) {
    id = frame[0];
    has_id = true;
    method = &frame[1];
    if (frame.size() == 3) params = frame[2];
  }
  if (!method || !method->is_string()) return Outcome{error(Json(), -32600, texts::kInvalidRequest), false};
  if (!has_id || id.is_null()) return Outcome{};
  if (!runtime::valid_request_id(id)) return Outcome{error(Json(), -32600, texts::kInvalidRequest), false};
  // Provider changes refuse a key given twice, which the lenient frame reader would merge.
  const std::string& name = method->get_ref<const std::string&>();
  if ((name == "provider/create" || name == "provider/update") && !json::parse_strict(bytes))
    return refuse(id, -32602, providers::texts::kBadChanges);
  return dispatch(id, name, params, home, database);
}

Outcome dispatch(const Json& id, std::string_view method, const Json& params, const Path& home,
                 const std::optional<Path>& database) {
  if (method == "initialize") {
    Json result = Json::object();
    result["version"] = texts::kVersion;
    result["dataHome"] = home.string();
    result["tools"] = Json::array();
    return answer(id, std::move(result));
  }
  if (method == "shutdown") return Outcome{runtime::reply(id, Json::object()), true};
  if (method == "session/start") {
    auto r = session::start_with_prefix(home, params, "s_");
    return r ? answer(id, std::move(*r)) : session_failure(id, r.error());
  }
  if (method == "session/configure") {
    auto r = session::configure(home, database, params);
    return r ? answer(id, std::move(*r)) : session_failure(id, r.error());
  }
  if (method == "session/resume") {
    auto r = session::resume(home, params);
    return r ? answer(id, std::move(*r)) : session_failure(id, r.error());
  }
  if (method == "session/list") return list(id, home, false);
  if (method == "session/listArchived") return list(id, home, true);
  if (method == "session/rename") return rename(id, params, home);
  if (method == "session/history") return history(id, params, home);
  if (method == "usage/summary") return usage_summary(id, params, home);
  if (method == "provider/list") return provider_list(id, database);
  if (method == "provider/create") return provider_save(id, params, database, false);
  if (method == "provider/update") return provider_save(id, params, database, true);
  if (method == "provider/delete") return provider_delete(id, params, database);
  return refuse(id, -32601, texts::kMethodNotFound);
}

}  // namespace tovira_app_server::app_server
