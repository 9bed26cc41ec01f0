/*
 * Creates, changes and resumes sessions, each kept as a row of the "sessions" table whose `config`
 * column holds the whole configuration as JSON, with the title, workdir and model name repeated in
 * columns of their own. The `read` methods turn request params into typed structs, and the
 * functions that take those structs do the disk and database work; the overloads taking plain Json
 * chain the two. A start makes the database if needed and inserts a row. Configure and resume open
 * an existing database, begin an immediate transaction, load the row through read_active_config,
 * edit the JSON in memory and commit. Model references pass through parse_model on all three
 * paths, so a model without a name is refused everywhere.
 */
#include "agent_server/session/session.hpp"

#include <algorithm>
#include <array>

#include "agent_server/chat_model/prepare.hpp"
#include "agent_server/providers/resolve.hpp"
#include "agent_server/session/config.hpp"
#include "agent_server/session/texts.hpp"
#include "agent_server/session_store/store.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/fs/fs.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"
#include "agent_server/common/stores.hpp"

namespace tovira_app_server::session {
namespace {

namespace json = tovira::platform::json;
namespace sqlite = tovira::platform::sqlite;
namespace text = tovira::platform::text;
namespace pfs = tovira::platform::fs;

// A member missing from this list is dropped without an error when a session starts. The array
// size is explicit: a name added without raising it does not compile, and a size raised without a
// name leaves an empty key in the list. config_keys() hands out a view of this array, which lives
// as long as the program.
constexpr std::array<std::string_view, 28> kConfigKeys = {
    "model",           "title",           "workdir",           "approvalPolicy", "codeMode",    "locale",
    "roles",           "modelSeesImages", "reasoningSummary",  "disableSandbox", "mcpServers",  "skillDirs",
    "enableAppConfig", "instructions",    "parentId",          "forkSourceId",   "forkItemId",  "agentPath",
    "enabledBuiltins", "memoryFile",      "enableComputerUse", "enableBrowser",  "enableEmail", "enableAttachments",
    "mailboxAddress",  "enableSchedule",  "protectedPaths",    "sandboxNetwork"};

// Strict parse_model keeps these members and drops the rest. A new model member that must survive
// a start, a configure or a recovery model has to be listed here.
constexpr std::array<std::string_view, 13> kModelKeys = {
    "model",         "providerId",  "baseUrl",      "apiProtocol",   "reasoningEffort",         "reasoningExplicit",
    "maxTokens",     "temperature", "capabilities", "contextWindow", "configuredContextWindow", "protocolSource",
    "serviceProfile"};

// A full refresh replaces these members as a set: one that the refresh leaves out or gives as null
// is erased from the stored configuration. `enabledBuiltins` and `approvalPolicy` stay out of the
// list because their absence must leave the stored value alone.
constexpr std::array<std::string_view, 15> kRefreshKeys = {
    "mcpServers",     "skillDirs",      "memoryFile",      "enableComputerUse", "enableBrowser", "enableEmail",
    "mailboxAddress", "enableSchedule", "enableAppConfig", "enableAttachments", "locale",        "disableSandbox",
    "codeMode",       "roles",          "modelSeesImages"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// A missing member passes as well, so this rejects only a value of the wrong type.
bool string_or_null(const Json& object, std::string_view key) {
  const Json* v = json::get(object, key);
  return !v || v->is_null() || v->is_string();
}

// Makes a missing member and an explicit null look the same, which the member comparisons in
// configure() rely on.
Json member_or_null(const Json& object, std::string_view key) {
  const Json* v = json::get(object, key);
  return v ? *v : Json();
}

// Missing, null, wrongly typed and empty all come back as "". Where a wrong type must be an error,
// string_or_null has to be checked as well.
std::string text_member(const Json& object, std::string_view key) {
  auto s = json::get_str(object, key);
  return s ? std::string(*s) : std::string();
}

// erase() hands back the iterator after the removed member, so the loop advances by itself only
// when a member is kept.
void retain_keys(Json& object, auto&& keep) {
  for (auto it = object.begin(); it != object.end();) {
    if (keep(it.key()))
      ++it;
    else
      it = object.erase(it);
  }
}

// Inherited from the current model when the new one leaves it blank.
bool blank_member(const Json& object, std::string_view key) {
  const Json* v = json::get(object, key);
  if (!v || v->is_null()) return true;
  if (v->is_string() && v->get_ref<const std::string&>().empty()) return true;
  // Zero counts as blank because a provider id of 0 names no provider: {"providerId": 0} inherits
  // the current id just as a missing member does.
  if (v->is_number_integer() && json::as_i64(*v) == 0) return true;
  if (v->is_number_unsigned() && v->get<uint64_t>() == 0) return true;
  return false;
}

// Opens with the create flag, unlike configure() and resume(), which report the session as
// unavailable when there is no database. The directory must exist before SQLite can create a file
// in it, and mode 0700 keeps it to its owner.
SessionResult<sqlite::Connection> create_database(const Path& home) {
  TRY(pfs::create_dir_all(home, 0700));
  auto conn = TRY(
      sqlite::open_store(common::stores::kSessions, session_store::database_path(home), sqlite::Open::ReadWriteCreate));
  // The log mode is stored in the file, so it is set with the schema: once per file.
  static const std::string kCreate = std::string("PRAGMA journal_mode=WAL;") + common::stores::kSessionsTables;
  TRY(conn.ensure_schema(kCreate));
  return conn;
}

}  // namespace

std::string string(const Json& config) { return text_member(config, "title"); }

// Works on a copy and returns it, leaving the caller's value untouched. Unknown members are
// removed before the checks, and the name is trimmed only for the emptiness test: " m " is
// accepted and returned with its spaces.
SessionResult<Json> parse_model(const Json& value, bool strict) {
  if (!value.is_object()) return std::unexpected(SessionError::invalid(texts::kInvalidModel));
  Json model = value;
  if (strict) retain_keys(model, [](const std::string& k) { return contains(kModelKeys, k); });
  for (auto key : {"model", "baseUrl", "apiProtocol", "reasoningEffort"})
    if (!string_or_null(model, key)) return std::unexpected(SessionError::invalid(texts::kInvalidParams));
  if (text::trim(text_member(model, "model")).empty())
    return std::unexpected(SessionError::invalid(texts::kModelMissing));
  // Missing, null and 0 all pass and mean that no provider is named; a negative or non-integer id
  // is refused. Callers that need a real provider, such as the recovery model, check for at least
  // 1 themselves.
  if (const Json* id = json::get(model, "providerId"); id && !id->is_null()) {
    auto v = json::as_i64(*id);
    if (!v || *v < 0) return std::unexpected(SessionError::invalid(texts::kInvalidProviderId));
  }
  return model;
}

// Edits `config` in place: a missing, null or empty policy becomes "on-write", and any other text
// must be one of the five names below. The type test comes first because get_ref on a value that
// is not a string throws.
SessionResult<void> apply_approval_default(Json& config) {
  const Json* policy = json::get(config, "approvalPolicy");
  if (policy && !policy->is_null() && !policy->is_string())
    return std::unexpected(SessionError::invalid(texts::kInvalidParams));
  if (!policy || policy->is_null() || policy->get_ref<const std::string&>().empty()) {
    config["approvalPolicy"] = "on-write";
    return {};
  }
  const auto& name = policy->get_ref<const std::string&>();
  for (auto allowed : {"auto", "never", "always", "bypass", "on-write"})
    if (name == allowed) return {};
  return std::unexpected(SessionError::invalid(texts::kInvalidApproval));
}

// Builds the reply from the configuration alone, without the row's columns, so a caller must have
// put `workdir` into `config` beforehand.
SessionReply SessionReply::of(std::string_view session_id, const Json& config) {
  const Json model = member_or_null(config, "model");
  SessionReply out{std::string(session_id)};
  if (const Json* name = json::get(model, "model")) out.model = *name;
  out.reasoning_effort = std::string(json::get_str(model, "reasoningEffort").value_or(""));
  // Settings that cannot be read do not fail the reply; code mode then stays false and the tool
  // list is empty.
  if (auto settings = SessionConfig::from_json(config); settings) out.code_mode = settings->code_mode;
  // An id of 0 or below is left out of the reply, so `providerId` appears there only when it names
  // a provider.
  if (const Json* id = json::get(model, "providerId"))
    if (auto v = json::as_i64(*id); v && *v > 0) out.provider_id = *v;
  if (auto dir = json::get_str(config, "workdir"); dir && !dir->empty()) out.workspace = std::string(*dir);
  return out;
}

// `tools` is present even when empty, while `providerId` and `workspace` are omitted when unset. A
// missing model name is sent as null.
Json SessionReply::to_json() const {
  Json out = Json::object();
  out["sessionId"] = session_id;
  out["model"] = model;
  out["reasoningEffort"] = reasoning_effort;
  Json tools = Json::array();
  if (code_mode)
    tools = Json::array({"exec", "wait", "tool_search", "tool_describe", "read_tool_output", "context_archive"});
  out["tools"] = std::move(tools);
  if (provider_id) out["providerId"] = *provider_id;
  if (workspace) out["workspace"] = *workspace;
  return out;
}

Json session_result(std::string_view session_id, const Json& config) {
  return SessionReply::of(session_id, config).to_json();
}

std::span<const std::string_view> config_keys() { return kConfigKeys; }

// Filters a copy of the params, then takes the model out, checks it and puts the checked version
// back. Because a missing model becomes null, which is not an object, a start without a model is
// refused. Model errors are reported ahead of wrongly typed `workdir` or `title` members.
SessionResult<StartParams> StartParams::read(const Json& params) {
  if (!params.is_object()) return std::unexpected(SessionError::invalid(texts::kInvalidParams));
  StartParams p{params};
  Json& config = p.config;
  retain_keys(config, [](const std::string& k) { return contains(kConfigKeys, k); });
  Json model = member_or_null(config, "model");
  config.erase("model");
  config["model"] = TRY(parse_model(model, true));
  if (!string_or_null(config, "workdir") || !string_or_null(config, "title"))
    return std::unexpected(SessionError::invalid(texts::kInvalidParams));
  TRY(apply_approval_default(config));
  p.workdir = text_member(config, "workdir");
  p.title = string(config);
  return p;
}

rpc::Answer<StartParams> StartParams::from_json(const Json& params) {
  auto p = read(params);
  if (!p) return std::unexpected(rpc::error_of(p.error()));
  return std::move(*p);
}

namespace {

// Expects params made by StartParams::read: `model` is looked up in a const object below, which
// cannot add a missing member. The directory is created before the database is touched, so a path
// that cannot be made leaves no row behind.
SessionResult<SessionReply> start_as(const Path& home, const StartParams& params, const std::string& id) {
  const std::string& workdir = params.workdir;
  if (auto trimmed = text::trim(workdir); !trimmed.empty()) TRY(pfs::create_dir_all(Path(std::string(trimmed)), 0777));
  auto conn = TRY(create_database(home));

  int64_t now = tovira::platform::time::system_clock().now_ms();
  std::string title(text::trim(params.title));
  // ?3 is used twice, so a new session has equal creation and update times. The title column gets
  // the trimmed title, while the JSON keeps it as given.
  TRY(
      conn.execute("INSERT INTO sessions (id, title, created_at, updated_at, workdir, model, config) VALUES (?1, ?2, "
                   "?3, ?3, ?4, ?5, ?6)",
                   id, title, now, workdir, text_member(params.config["model"], "model"), json::dump(params.config)));
  return SessionReply::of(id, params.config);
}

}  // namespace

SessionResult<SessionReply> start_with_prefix(const Path& home, const StartParams& params, std::string_view prefix) {
  return start_as(home, params, std::string(prefix) + tovira::platform::crypto::uuid_v4_simple());
}

SessionResult<Json> start_with_prefix(const Path& home, const Json& params, std::string_view prefix) {
  auto p = TRY(StartParams::read(params));
  return TRY(start_with_prefix(home, p, prefix)).to_json();
}

SessionResult<Json> start_with_id(const Path& home, const Json& params, const std::string& id) {
  auto p = TRY(StartParams::read(params));
  return TRY(start_as(home, p, id)).to_json();
}

// Checks the `model` member alone. ConfigureParams::read uses it to tell a blank name, which means
// no new model, from a name of the wrong type, which is an error.
SessionResult<void> validate_optional_string(const Json& object) {
  if (!string_or_null(object, "model")) return std::unexpected(SessionError::invalid(texts::kInvalidParams));
  return {};
}

// Run it inside the caller's transaction when the configuration will be written back, or another
// connection could change the row in between.
SessionResult<std::pair<Json, std::string>> read_active_config(sqlite::Connection& conn, std::string_view session_id) {
  // A table without the `archived_at` column is still readable: the filter is then left out, since
  // naming an absent column would make the statement fail to prepare. An archived session and an
  // unknown id give the same answer.
  bool has_archive = TRY(session_store::has_column(conn, "archived_at"));
  auto st = TRY(conn.prepare(has_archive ? "SELECT config, workdir FROM sessions WHERE id = ? AND archived_at = 0"
                                         : "SELECT config, workdir FROM sessions WHERE id = ?"));
  TRY(st.bind(1, session_id));
  if (!TRY(st.step())) return std::unexpected(SessionError::invalid(texts::kUnavailable));
  std::string config_text = TRY(st.get_text(0));
  std::string workdir = TRY(st.get_text(1));
  // Unreadable stored JSON is reported as an internal error, because the request itself is not at
  // fault.
  auto config = json::parse(config_text);
  if (!config) return std::unexpected(SessionError::internal(config.error().message));
  if (!config->is_object()) return std::unexpected(SessionError::internal(json::invalid_type(*config, "a map")));
  return std::pair<Json, std::string>(std::move(*config), std::move(workdir));
}

// Changes `config` step by step and can fail after some of them, so on an error the caller must
// drop the object instead of storing it.
SessionResult<void> apply_refresh(Json& config, const Json& refresh) {
  if (const Json* recovery = json::get(refresh, "recoveryModel"); recovery && !recovery->is_null()) {
    Json model = TRY(parse_model(*recovery, true));
    auto id = json::as_i64(member_or_null(model, "providerId"));
    if (!id || *id < 1) return std::unexpected(SessionError::invalid(texts::kRecoveryModel));
    config["model"] = std::move(model);
  }
  // A refresh holding nothing but `recoveryModel` swaps the model and stops here; going on would
  // erase all of kRefreshKeys. An empty refresh {} does go on, and does erase them.
  if (refresh.size() == 1 && refresh.contains("recoveryModel")) return {};
  for (auto key : kRefreshKeys) {
    const Json* v = json::get(refresh, key);
    if (v && !v->is_null())
      config[std::string(key)] = *v;
    else
      config.erase(std::string(key));
  }
  if (const Json* v = json::get(refresh, "enabledBuiltins"); v && !v->is_null()) config["enabledBuiltins"] = *v;
  // An empty or null policy keeps the stored one. The name itself is not checked here; resume()
  // does that afterwards through apply_approval_default.
  if (const Json* v = json::get(refresh, "approvalPolicy")) {
    if (!v->is_null() && !v->is_string()) return std::unexpected(SessionError::invalid(texts::kInvalidParams));
    if (v->is_string() && !v->get_ref<const std::string&>().empty()) config["approvalPolicy"] = *v;
  }
  return {};
}

SessionResult<ConfigureParams> ConfigureParams::read(const Json& params) {
  if (!params.is_object()) return std::unexpected(SessionError::invalid(texts::kInvalidParams));
  for (auto key : {"sessionId", "workspace", "reasoningEffort", "approvalPolicy"})
    if (!string_or_null(params, key)) return std::unexpected(SessionError::invalid(texts::kInvalidParams));
  ConfigureParams p{text_member(params, "sessionId")};
  if (p.session_id.empty()) return std::unexpected(SessionError::invalid(texts::kInvalidParams));

  if (const Json* m = json::get(params, "model"); m && !m->is_null()) {
    // {"model": {"model": ""}} counts as no model change, while {"model": {"model": 5}} is an
    // error. A value that is not an object goes to parse_model, which refuses it.
    if (m->is_object() && text::trim(text_member(*m, "model")).empty()) {
      TRY(validate_optional_string(*m));
    } else {
      p.model = TRY(parse_model(*m, true));
    }
  }

  // An effort of "" is still a change, since the optional is set, whereas a policy of "" means no
  // change.
  if (const Json* effort = json::get(params, "reasoningEffort"); effort && effort->is_string())
    p.reasoning_effort = effort->get<std::string>();
  p.approval_policy = text_member(params, "approvalPolicy");
  const Json* workspace_value = json::get(params, "workspace");
  bool workspace_given = workspace_value && workspace_value->is_string();

  if (p.reasoning_effort || !p.approval_policy.empty()) {
    // An effort or policy change must come by itself: not both together, with no model or
    // workspace beside it, and not for an id starting with "c_". A model and a workspace may be
    // changed in one request.
    bool alone = !(p.reasoning_effort && !p.approval_policy.empty()) && !p.model && !workspace_given &&
                 !p.session_id.starts_with("c_");
    if (!alone) return std::unexpected(SessionError::invalid(texts::kSeparateUpdate));
  } else if (workspace_given) {
    // Text of spaces alone trims to "", which configure() takes as clearing the workspace.
    p.workspace = std::string(text::trim(workspace_value->get_ref<const std::string&>()));
  }
  return p;
}

rpc::Answer<ConfigureParams> ConfigureParams::from_json(const Json& params) {
  auto p = read(params);
  if (!p) return std::unexpected(rpc::error_of(p.error()));
  return std::move(*p);
}

SessionResult<Json> configure(const Path& home, const std::optional<Path>& database, const Json& params) {
  auto p = TRY(ConfigureParams::read(params));
  return TRY(configure(home, database, p)).to_json();
}

SessionResult<ConfigureReply> configure(const Path& home, const std::optional<Path>& database,
                                        const ConfigureParams& params) {
  const std::string& session_id = params.session_id;
  const std::optional<Json>& new_model = params.model;
  const std::optional<std::string>& effort = params.reasoning_effort;
  const std::string& policy = params.approval_policy;
  const std::optional<std::string>& workspace = params.workspace;  // set when the workspace is being set
  if (workspace && !workspace->empty() && !pfs::is_directory(*workspace))
    return std::unexpected(SessionError::invalid(texts::kBadWorkspace));

  auto conn = TRY(session_store::open_existing_for_write(home));
  if (!conn) return std::unexpected(SessionError::invalid(texts::kUnavailable));
  // Immediate takes the write lock before the read. The whole JSON is read, edited and written
  // back, so a writer slipping in between would have its change overwritten.
  auto tx = TRY(sqlite::Transaction::begin(*conn, sqlite::Begin::Immediate));
  auto [config, workdir_column] = TRY(read_active_config(*conn, session_id));
  const Json current = member_or_null(config, "model");

  Json model;
  bool check_model = false;
  if (new_model) {
    model = *new_model;
    auto id = json::as_i64(member_or_null(model, "providerId"));
    bool names_provider = id && *id != 0;
    // A model that names neither a provider nor a base URL is taken as another model at the
    // current provider. With {"providerId": 3, "model": "a"} stored, a request for {"model": "b"}
    // ends up with provider 3 and model "b". Had the request given its own base URL, nothing would
    // be inherited.
    if (!names_provider && text::trim(text_member(model, "baseUrl")).empty()) {
      for (auto key : {"providerId", "baseUrl", "apiProtocol"})
        if (blank_member(model, key)) model[key] = member_or_null(current, key);
    }
    // Keeps the mark that the effort was chosen explicitly when the new model carries the same
    // effort; two missing efforts compare equal too. With a different effort, the flag stays as
    // the request gave it.
    if (member_or_null(model, "reasoningEffort") == member_or_null(current, "reasoningEffort") &&
        member_or_null(current, "reasoningExplicit") == Json(true))
      model["reasoningExplicit"] = true;
    check_model = true;
  } else {
    model = current;
    // A change of workspace or policy alone skips the provider check, so it still works while the
    // stored model's provider cannot be resolved.
    check_model = effort.has_value();
  }

  if (check_model) {
    auto resolved = providers::resolve(database, model);
    if (!resolved) return std::unexpected(SessionError::refused(resolved.error().message));
    // The effort goes into both objects: `model` is what gets stored, and `resolved->spec` is what
    // check_prepare examines. Setting just the first would test the old effort and store the new
    // one.
    if (effort) {
      model["reasoningEffort"] = *effort;
      model["reasoningExplicit"] = true;
      resolved->spec["reasoningEffort"] = *effort;
      resolved->spec["reasoningExplicit"] = true;
    }
    auto prepared = chat_model::check_prepare(*resolved, Json::array(), Json::array());
    if (!prepared) return std::unexpected(SessionError::refused(prepared.error().message));
  }

  if (!policy.empty()) {
    // "never" is refused here, though apply_approval_default accepts it at start and resume.
    bool ok = policy == "auto" || policy == "always" || policy == "bypass" || policy == "on-write";
    if (!ok) return std::unexpected(SessionError::invalid(texts::kInvalidDesktopApproval));
    config["approvalPolicy"] = policy;
  }

  std::string stored_workdir = workspace ? *workspace : workdir_column;
  // Strict parsing gives an answer with known members only, while the row stores `model` itself.
  // It also refuses any change, even of the workspace alone, when the stored model has no name.
  Json answer = TRY(parse_model(model, true));

  config["workdir"] = stored_workdir;
  config["model"] = model;
  if (new_model) {
    // The stored usage belongs to the previous model. `modelSeesImages` goes only when the name,
    // provider, address or protocol differs, so a request that alters just `maxTokens` keeps it.
    config.erase("contextUsage");
    for (auto key : {"providerId", "model", "baseUrl", "apiProtocol"}) {
      if (member_or_null(current, key) != member_or_null(model, key)) {
        config.erase("modelSeesImages");
        break;
      }
    }
  }

  std::string model_name = text_member(model, "model");
  // A new workspace or model moves `updated_at`; an effort or policy change leaves it as it was.
  // Both statements write the JSON and the columns together so that they stay in step.
  if (workspace || new_model) {
    int64_t now = tovira::platform::time::system_clock().now_ms();
    TRY(conn->execute("UPDATE sessions SET config = ?, model = ?, workdir = ?, updated_at = ? WHERE id = ?",
                      json::dump(config), model_name, stored_workdir, now, session_id));
  } else {
    TRY(conn->execute("UPDATE sessions SET config = ?, model = ?, workdir = ? WHERE id = ?", json::dump(config),
                      model_name, stored_workdir, session_id));
  }
  TRY(tx.commit());
  return ConfigureReply{std::move(answer)};
}

// A null `refresh` is treated like a missing one. The result points into `params`, so the params
// must outlive it.
SessionResult<ResumeParams> ResumeParams::read(const Json& params) {
  auto session_id = json::get_str(params, "sessionId");
  if (!session_id || session_id->empty()) return std::unexpected(SessionError::invalid(texts::kInvalidParams));
  const Json* refresh = json::get(params, "refresh");
  if (refresh && !refresh->is_null() && !refresh->is_object())
    return std::unexpected(SessionError::invalid(texts::kInvalidParams));
  return ResumeParams{std::string(*session_id), refresh && refresh->is_object() ? refresh : nullptr};
}

rpc::Answer<ResumeParams> ResumeParams::from_json(const Json& params) {
  auto p = read(params);
  if (!p) return std::unexpected(rpc::error_of(p.error()));
  return std::move(*p);
}

SessionResult<Json> resume(const Path& home, const Json& params) {
  auto p = TRY(ResumeParams::read(params));
  return TRY(resume(home, p)).to_json();
}

// The row is written only when a refresh was given. Otherwise the filled-in workdir and approval
// policy shape the reply and the stored configuration stays as it is.
SessionResult<SessionReply> resume(const Path& home, const ResumeParams& params) {
  const std::string& id = params.session_id;
  const Json* refresh = params.refresh;
  bool refreshing = refresh != nullptr;

  auto conn = TRY(session_store::open_existing_for_write(home));
  if (!conn) return std::unexpected(SessionError::invalid(texts::kUnavailable));
  auto tx = TRY(sqlite::Transaction::begin(*conn, sqlite::Begin::Immediate));
  auto [config, workdir_column] = TRY(read_active_config(*conn, id));
  if (refreshing) TRY(apply_refresh(config, *refresh));
  // The column fills in a configuration that lacks `workdir`, so that SessionReply::of can report
  // the workspace.
  if (!config.contains("workdir")) config["workdir"] = workdir_column;
  Json model = member_or_null(config, "model");
  config.erase("model");
  // Non-strict parsing lets stored model members outside kModelKeys survive a resume. A failure
  // here or in the policy check returns before the update, so a refresh that does not fit changes
  // nothing in the row.
  config["model"] = TRY(parse_model(model, false));
  TRY(apply_approval_default(config));
  if (refreshing) {
    auto name = json::get_str(config["model"], "model");
    std::optional<std::string> model_column;
    if (name) model_column = std::string(*name);
    TRY(conn->execute("UPDATE sessions SET config = ?1, model = ?2 WHERE id = ?3", json::dump(config), model_column,
                      id));
  }
  TRY(tx.commit());
  return SessionReply::of(id, config);
}

}  // namespace tovira_app_server::session
