#include "agent_server/app_server/server.hpp"

#include "agent_server/history/render.hpp"
#include "agent_server/providers/list.hpp"
#include "agent_server/providers/mutations.hpp"
#include "agent_server/providers/texts.hpp"
#include "agent_server/rpc/bind.hpp"
#include "agent_server/session/session.hpp"
#include "agent_server/session_store/store.hpp"
#include "agent_server/usage/usage.hpp"

namespace tovira_app_server::app_server {
namespace {

namespace json = tovira::platform::json;

using rpc::Answer;
using rpc::Error;

// What a handler of this table is given.
struct Call {
  using Out = Outcome;
  const Json& id;
  const Json& params;
  std::string_view bytes;
  const Path& home;
  const std::optional<Path>& database;
};

template <typename P, typename R, typename F>
rpc::Method<Call> bind(std::string_view name, F handler, rpc::Options options = {}) {
  return rpc::bind_row<P, R, Call>(name, std::move(handler), options);
}

// A session id given as a non-empty string.
struct RenameParams {
  std::string_view session_id;
  std::string title;  // empty when missing or null
  static Answer<RenameParams> from_json(const Json& params) {
    if (!params.is_object()) return std::unexpected(Error::invalid_params(texts::kInvalidParams));
    const Json* sid = json::get(params, "sessionId");
    const Json* title = json::get(params, "title");
    if (!sid || !sid->is_string() || (title && !title->is_null() && !title->is_string()))
      return std::unexpected(Error::invalid_params(texts::kInvalidParams));
    RenameParams p{sid->get_ref<const std::string&>(), {}};
    if (p.session_id.empty()) return std::unexpected(Error::invalid_params(texts::kInvalidParams));
    if (title && title->is_string()) p.title = title->get<std::string>();
    return p;
  }
};

struct RenameResult {
  std::string_view session_id;
  std::string title;
  Json to_json() const {
    Json result = Json::object();
    result["sessionId"] = session_id;
    result["title"] = title;
    return result;
  }
};

Answer<RenameResult> rename(const Call& c, const RenameParams& p) {
  auto normalized = session_store::normalize_title(p.title);
  if (!normalized) return std::unexpected(Error::invalid_params(normalized.error()));
  auto changed = session_store::rename(c.home, p.session_id, *normalized);
  if (!changed) return std::unexpected(rpc::error_of(changed.error()));
  if (!*changed) return std::unexpected(Error::invalid_params(texts::kNoSuchSession));
  return RenameResult{p.session_id, std::string(*normalized)};
}

// {"sessions": [...]}: the listing as the store renders it.
struct SessionsResult {
  Json sessions;
  Json to_json() && {
    Json result = Json::object();
    result["sessions"] = std::move(sessions);
    return result;
  }
};

Answer<SessionsResult> list(const Call& c, bool archived) {
  auto sessions = session_store::list_sessions_json(c.home, archived);
  if (!sessions) return std::unexpected(rpc::error_of(sessions.error()));
  return SessionsResult{std::move(*sessions)};
}

struct HistoryParams {
  std::string_view session_id;
  static Answer<HistoryParams> from_json(const Json& params) {
    auto sid = json::get_str(params, "sessionId");
    if (!sid) return std::unexpected(Error::invalid_params(texts::kInvalidParams));
    return HistoryParams{*sid};
  }
};

struct HistoryResult {
  Json items;  // null for an empty history: the page reads it so, not as an empty list
  Json to_json() && {
    Json result = Json::object();
    result["items"] = std::move(items);
    return result;
  }
};

Answer<HistoryResult> history(const Call& c, const HistoryParams& p) {
  auto items = history::stored_history(c.home, p.session_id);
  if (!items) return std::unexpected(rpc::error_of(items.error()));
  if (!*items) return std::unexpected(Error::internal(texts::kNoSuchSession));
  return HistoryResult{(*items)->empty() ? Json() : std::move(**items)};
}

struct UsageParams {
  uint64_t days = usage::kDefaultDays;
  static Answer<UsageParams> from_json(const Json& params) {
    if (!params.is_object() && !params.is_null()) return std::unexpected(Error::invalid_params(texts::kBadUsageParams));
    UsageParams p;
    if (const Json* d = json::get(params, "days"); d && !d->is_null()) {
      // A negative, fractional or non-numeric count is refused; the module maps the rest.
      auto v = json::as_u64(*d);
      if (!v) return std::unexpected(Error::invalid_params(texts::kBadUsageParams));
      p.days = *v;
    }
    return p;
  }
};

Answer<Json> usage_summary(const Call& c, const UsageParams& p) {
  auto summary = usage::query(c.home, p.days);
  if (!summary) return std::unexpected(Error::internal(summary.error()));
  return std::move(*summary);
}

// {"providers": [...]}: every provider's view, in the store's order.
struct ProvidersResult {
  std::vector<Json> providers;
  Json to_json() && {
    Json result = Json::object();
    result["providers"] = Json(std::move(providers));
    return result;
  }
};

Answer<ProvidersResult> provider_list(const Call& c, const rpc::NoParams&) {
  auto views = providers::list(c.database);
  if (!views) return std::unexpected(Error::internal(views.error()));
  return ProvidersResult{std::move(*views)};
}

Answer<Json> provider_save(const Call& c, const rpc::Params& p, bool update) {
  auto view = providers::mutations::save(c.database, p.json(), update, false);
  if (!view) return std::unexpected(Error::invalid_params(view.error()));
  return std::move(*view);
}

Answer<rpc::EmptyResult> provider_delete(const Call& c, const rpc::Params& p) {
  auto done = providers::mutations::delete_provider(c.database, p.json());
  if (!done) return std::unexpected(Error::invalid_params(done.error()));
  return rpc::EmptyResult{};
}

struct InitializeResult {
  const Path& home;
  Json to_json() const {
    Json result = Json::object();
    result["version"] = texts::kVersion;
    result["dataHome"] = home.string();
    result["tools"] = Json::array();
    return result;
  }
};

template <typename T>
Answer<T> session_answer(session::SessionResult<T> r) {
  if (!r) return std::unexpected(rpc::error_of(r.error()));
  return std::move(*r);
}

const rpc::Methods<Call>& methods() {
  // One row per method; see agent_server/rpc/bind.hpp for how to add one.
  static const rpc::Methods<Call> table{
      bind<rpc::NoParams, InitializeResult>(
          "initialize",
          [](const Call& c, const rpc::NoParams&) -> Answer<InitializeResult> { return InitializeResult{c.home}; }),
      bind<rpc::NoParams, Outcome>("shutdown",
                                   [](const Call& c, const rpc::NoParams&) {
                                     return Outcome{rpc::reply(c.id, Json::object()), true};
                                   }),
      bind<session::StartParams, session::SessionReply>("session/start",
                                                        [](const Call& c, const session::StartParams& p) {
                                                          return session_answer(
                                                              session::start_with_prefix(c.home, p, "s_"));
                                                        }),
      bind<session::ConfigureParams, session::ConfigureReply>("session/configure",
                                                              [](const Call& c, const session::ConfigureParams& p) {
                                                                return session_answer(
                                                                    session::configure(c.home, c.database, p));
                                                              }),
      bind<session::ResumeParams, session::SessionReply>(
          "session/resume",
          [](const Call& c, const session::ResumeParams& p) { return session_answer(session::resume(c.home, p)); }),
      bind<rpc::NoParams, SessionsResult>("session/list",
                                          [](const Call& c, const rpc::NoParams&) { return list(c, false); }),
      bind<rpc::NoParams, SessionsResult>("session/listArchived",
                                          [](const Call& c, const rpc::NoParams&) { return list(c, true); }),
      bind<RenameParams, RenameResult>("session/rename", rename),
      bind<HistoryParams, HistoryResult>("session/history", history),
      bind<UsageParams, Json>("usage/summary", usage_summary),
      bind<rpc::NoParams, ProvidersResult>("provider/list", provider_list),
      // Provider changes refuse a key given twice, which the lenient frame reader merges.
      bind<rpc::Params, Json>("provider/create",
                              [](const Call& c, const rpc::Params& p) { return provider_save(c, p, false); },
                              {.repeated_keys = providers::texts::kBadChanges}),
      bind<rpc::Params, Json>("provider/update",
                              [](const Call& c, const rpc::Params& p) { return provider_save(c, p, true); },
                              {.repeated_keys = providers::texts::kBadChanges}),
      bind<rpc::Params, rpc::EmptyResult>("provider/delete", provider_delete),
  };
  return table;
}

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
  const rpc::Method<Call>* row = methods().find(method);
  if (!row)
    return Outcome::of_envelope(error(id, rpc::code_value(rpc::ErrorCode::MethodNotFound), texts::kMethodNotFound));
  return row->run(Call{id, params, bytes, home, database});
}

std::vector<std::string_view> method_names() { return methods().names(); }

}  // namespace tovira_app_server::app_server
