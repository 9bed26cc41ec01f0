#include "agent_server/app_server/server.hpp"

#include "agent_server/common/store_failure.hpp"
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
  bool repeated_keys = false;
  const Path& home;
  const std::optional<Path>& database;
};

using rpc::kArray;
using rpc::kBoolean;
using rpc::kInteger;
using rpc::kNull;
using rpc::kObject;
using rpc::kString;
using rpc::optional;
using rpc::required;
using rpc::Shape;

// A session id given as a non-empty string.
struct RenameParams {
  std::string_view session_id;
  std::string title;  // empty when missing or null
  static Answer<RenameParams> read(rpc::Reader& r) {
    const Json* sid = r.member("sessionId", Shape::of(kString), true);
    const Json* title = r.member("title", Shape::of(kString | kNull));
    if (!r.describing() && !r.value().is_object()) return std::unexpected(Error::invalid_params(texts::kInvalidParams));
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
  static Shape shape() {
    return Shape::object({required("sessionId", Shape::of(kString)), required("title", Shape::of(kString))});
  }
};

Answer<RenameResult> rename(const Call& c, const RenameParams& p) {
  auto normalized = session_store::normalize_title(p.title);
  if (!normalized) return std::unexpected(Error::invalid_params(normalized.error().message));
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
  static Shape shape() { return Shape::object({required("sessions", Shape::of(kArray))}); }
};

Answer<SessionsResult> list(const Call& c, bool archived) {
  auto sessions = session_store::list_sessions_json(c.home, archived);
  if (!sessions) return std::unexpected(rpc::error_of(sessions.error()));
  return SessionsResult{std::move(*sessions)};
}

struct HistoryParams {
  std::string_view session_id;
  static Answer<HistoryParams> read(rpc::Reader& r) {
    // Only an id that is not text is malformed: an empty one names no session, which the
    // lookup answers as any unknown id.
    return HistoryParams{TRY(r.text("sessionId", texts::kInvalidParams))};
  }
};

struct HistoryResult {
  Json items;  // null for an empty history: the page reads it so, not as an empty list
  Json to_json() && {
    Json result = Json::object();
    result["items"] = std::move(items);
    return result;
  }
  static Shape shape() { return Shape::object({required("items", Shape::of(kArray | kNull))}); }
};

Answer<HistoryResult> history(const Call& c, const HistoryParams& p) {
  auto items = history::stored_history(c.home, p.session_id);
  if (!items) return std::unexpected(rpc::error_of(items.error()));
  if (!*items) return std::unexpected(Error::internal(texts::kNoSuchSession));
  return HistoryResult{(*items)->empty() ? Json() : std::move(**items)};
}

struct UsageParams {
  uint64_t days = usage::kDefaultDays;
  static Answer<UsageParams> read(rpc::Reader& r) {
    const Json* d = r.member("days", Shape::of(kInteger | kNull));
    const Json& params = r.value();
    if (!params.is_object() && !params.is_null()) return std::unexpected(Error::invalid_params(texts::kBadUsageParams));
    UsageParams p;
    if (d && !d->is_null()) {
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
  if (!summary) return std::unexpected(Error::internal(summary.error().message));
  return std::move(*summary);
}

// A provider as the page sees it: its key only as set or not.
Shape provider_view() {
  return Shape::open_object({required("id", Shape::of(kInteger)), required("name", Shape::of(kString)),
                             required("type", Shape::of(kString)), required("baseUrl", Shape::of(kString)),
                             required("apiKeySet", Shape::of(kBoolean)), required("enabled", Shape::of(kBoolean)),
                             required("models", Shape::array_of(Shape::of(kString)))});
}

// {"providers": [...]}: every provider's view, in the store's order.
struct ProvidersResult {
  std::vector<Json> providers;
  Json to_json() && {
    Json result = Json::object();
    result["providers"] = Json(std::move(providers));
    return result;
  }
  static Shape shape() { return Shape::object({required("providers", Shape::array_of(provider_view()))}); }
};

Answer<ProvidersResult> provider_list(const Call& c, const rpc::NoParams&) {
  auto views = providers::list(c.database);
  if (!views) return std::unexpected(Error::internal(views.error().message));
  return ProvidersResult{std::move(*views)};
}

// A provider's changes, read by the provider store: absent members keep what is stored.
Shape provider_changes() {
  return Shape::object({
      optional("id", Shape::of(kInteger)),
      optional("name", Shape::of(kString | kNull)),
      optional("type", Shape::of(kString | kNull)),
      optional("baseUrl", Shape::of(kString | kNull)),
      optional("apiKey", Shape::of(kString | kNull)),
      optional("enabled", Shape::of(kBoolean | kNull)),
      optional("apiProtocol", Shape::of(kString | kNull)),
      optional("routingMode", Shape::of(kString | kNull)),
      optional("models", Shape::array_of(Shape::of(kString)).or_null()),
      optional("capabilityOverrides", Shape::of(kObject | kNull)),
      optional("modelOverrides", Shape::of(kObject | kNull)),
  });
}

struct ChangesParams {
  const Json* changes = nullptr;
  static Answer<ChangesParams> read(rpc::Reader& r) { return ChangesParams{&r.whole(provider_changes())}; }
};

// The provider to delete, read by the provider store.
struct DeleteParams {
  const Json* params = nullptr;
  static Answer<DeleteParams> read(rpc::Reader& r) {
    return DeleteParams{&r.whole(Shape::object({required("id", Shape::of(kInteger))}))};
  }
};

Answer<Json> provider_save(const Call& c, const ChangesParams& p, bool update) {
  auto view = providers::mutations::save(c.database, *p.changes, update, false);
  // A store that cannot be opened fails the request whatever its parameters.
  if (!view && common::is_unopenable_store(view.error().message))
    return std::unexpected(Error::internal(view.error().message));
  if (!view) return std::unexpected(Error::invalid_params(view.error().message));
  return std::move(*view);
}

Answer<rpc::EmptyResult> provider_delete(const Call& c, const DeleteParams& p) {
  auto done = providers::mutations::delete_provider(c.database, *p.params);
  if (!done) return std::unexpected(Error::invalid_params(done.error().message));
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
  static Shape shape() {
    return Shape::object({required("version", Shape::of(kString)), required("dataHome", Shape::of(kString)),
                          required("tools", Shape::of(kArray))});
  }
};

template <typename T>
Answer<T> session_answer(session::SessionResult<T> r) {
  if (!r) return std::unexpected(rpc::error_of(r.error()));
  return std::move(*r);
}

// The session object a start, a resume or a configuration answers.
Shape session_object() {
  return Shape::open_object({required("sessionId", Shape::of(kString)), required("model", Shape::of(kString | kNull)),
                             required("reasoningEffort", Shape::of(kString)),
                             required("tools", Shape::array_of(Shape::of(kString)))});
}

// The session's configuration as "session/start" takes it: the known keys, each passed on.
Shape session_config() {
  Shape s = Shape::object({optional("model", Shape::of(kObject | kNull)), optional("title", Shape::of(kString | kNull)),
                           optional("workdir", Shape::of(kString | kNull)),
                           optional("approvalPolicy", Shape::of(kString | kNull))});
  for (std::string_view key : session::config_keys()) s.member(key);
  for (auto& m : s.members)
    if (m.shape.kinds == 0) m.shape = Shape::any();
  return s;
}

void bind_all(rpc::Rows<Call>& rows) {
  rows.bind<rpc::NoParams, InitializeResult>(
          "initialize",
          [](const Call& c, const rpc::NoParams&) -> Answer<InitializeResult> { return InitializeResult{c.home}; })
      .served(rpc::Lane::All);
  rows.bind<rpc::NoParams, rpc::EmptyResult>("shutdown",
                                             [](const Call& c, const rpc::NoParams&) {
                                               Outcome out = Outcome::of_answer(c.id, Json::object());
                                               out.shutdown = true;
                                               return out;
                                             })
      .served(rpc::Lane::All);
  rows.bind<session::StartParams, session::SessionReply>(
          "session/start",
          [](const Call& c, const session::StartParams& p) {
            return session_answer(session::start_with_prefix(c.home, p, "s_"));
          })
      .takes(session_config())
      // The desktop starts a session of a project itself, before the table sees the request.
      .also_reads(optional("projectId", Shape::of(kString | kNull)))
      .answers(session_object());
  rows.bind<session::ConfigureParams, session::ConfigureReply>(
          "session/configure",
          [](const Call& c, const session::ConfigureParams& p) {
            return session_answer(session::configure(c.home, c.database, p));
          })
      .takes(Shape::object({required("sessionId", Shape::of(kString)), optional("model", Shape::of(kObject | kNull)),
                            optional("approvalPolicy", Shape::of(kString | kNull)),
                            optional("workspace", Shape::of(kString | kNull)),
                            optional("reasoningEffort", Shape::of(kString | kNull))}))
      .answers(session_object());
  rows.bind<session::ResumeParams, session::SessionReply>(
          "session/resume",
          [](const Call& c, const session::ResumeParams& p) { return session_answer(session::resume(c.home, p)); })
      .takes(
          Shape::object({required("sessionId", Shape::of(kString)), optional("refresh", Shape::of(kObject | kNull))}))
      .answers(session_object());
  rows.bind<rpc::NoParams, SessionsResult>("session/list",
                                           [](const Call& c, const rpc::NoParams&) { return list(c, false); });
  rows.bind<rpc::NoParams, SessionsResult>("session/listArchived",
                                           [](const Call& c, const rpc::NoParams&) { return list(c, true); });
  rows.bind<RenameParams, RenameResult>("session/rename", rename);
  rows.bind<HistoryParams, HistoryResult>("session/history", history);
  rows.bind<UsageParams, Json>("usage/summary", usage_summary).answers(Shape::of(kObject));
  rows.bind<rpc::NoParams, ProvidersResult>("provider/list", provider_list);
  // Provider changes name their own refusal of a key given twice.
  rows.bind<ChangesParams, Json>("provider/create",
                                 [](const Call& c, const ChangesParams& p) { return provider_save(c, p, false); })
      .repeats(providers::texts::kBadChanges)
      .answers(provider_view());
  rows.bind<ChangesParams, Json>("provider/update",
                                 [](const Call& c, const ChangesParams& p) { return provider_save(c, p, true); })
      .repeats(providers::texts::kBadChanges)
      .answers(provider_view());
  rows.bind<DeleteParams, rpc::EmptyResult>("provider/delete", provider_delete);
}

const rpc::Methods<Call>& methods() {
  static const rpc::Methods<Call> table(bind_all);
  return table;
}

Outcome run(const Json& id, std::string_view method, const Json& params, bool repeated_keys, const Path& home,
            const std::optional<Path>& database) {
  const rpc::Method<Call>* row = methods().find(method);
  if (!row) return Outcome::of_envelope(rpc::failure(id, rpc::ErrorCode::MethodNotFound, texts::kMethodNotFound));
  return row->run(Call{id, params, repeated_keys, home, database});
}

}  // namespace

Outcome handle_decoded(const rpc::Frame& frame, const Path& home, const std::optional<Path>& database) {
  switch (frame.kind) {
    case rpc::FrameKind::NotJson:
      return Outcome::of_envelope(rpc::failure(Json(), rpc::ErrorCode::ParseError, texts::kInvalidJson));
    case rpc::FrameKind::Notification: return Outcome{};
    case rpc::FrameKind::NotRequest:
    case rpc::FrameKind::BadId:
    case rpc::FrameKind::Response:
      return Outcome::of_envelope(rpc::failure(Json(), rpc::ErrorCode::InvalidRequest, texts::kInvalidRequest));
    case rpc::FrameKind::Request: break;
  }
  const rpc::Request& r = *frame.request;
  return run(r.id_json(), r.method, r.params, r.repeated_keys, home, database);
}

Outcome dispatch(const Json& id, std::string_view method, const Json& params, const Path& home,
                 const std::optional<Path>& database) {
  return run(id, method, params, false, home, database);
}

Outcome too_large() {
  return Outcome::of_envelope(rpc::failure(Json(), rpc::ErrorCode::InvalidRequest, texts::kFrameTooLarge));
}

std::vector<std::string_view> method_names() { return methods().names(); }

rpc::Lane lane_of(std::string_view method) {
  const rpc::Method<Call>* row = methods().find(method);
  return row ? row->lane : rpc::Lane::Session;
}

std::vector<std::tuple<std::string_view, rpc::Shape, rpc::Shape>> method_shapes() {
  std::vector<std::tuple<std::string_view, rpc::Shape, rpc::Shape>> out;
  for (const auto* row : methods().rows()) out.emplace_back(row->name, row->params, row->result);
  return out;
}

}  // namespace tovira_app_server::app_server
