// The write path of the providers table: create, update, delete, and the table upgrade.
#include "agent_server/providers/mutations.hpp"

#include <chrono>
#include <ctime>

#include "agent_server/credentials/credentials.hpp"
#include "agent_server/providers/endpoint_url.hpp"
#include "agent_server/providers/list.hpp"
#include "agent_server/providers/routes.hpp"
#include "agent_server/providers/texts.hpp"
#include "platform/fs/fs.hpp"
#include "platform/text/text.hpp"
#include "agent_server/common/stores.hpp"
#include "agent_server/common/store_failure.hpp"

namespace tovira_app_server::providers::mutations {

using tovira::platform::Result;
namespace {

namespace json = tovira::platform::json;
namespace sqlite = tovira::platform::sqlite;
namespace text = tovira::platform::text;

std::unexpected<std::string> failure(const char* message) { return std::unexpected(std::string(message)); }

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS providers ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "name TEXT NOT NULL, "
    "type TEXT NOT NULL, "
    "base_url TEXT NOT NULL, "
    "api_key TEXT, "
    "models TEXT, "
    "enabled INTEGER NOT NULL DEFAULT 1, "
    "revision INTEGER NOT NULL DEFAULT 1, "
    "routing_mode TEXT NOT NULL DEFAULT 'auto', "
    "api_protocol TEXT NOT NULL DEFAULT 'chat-completions', "
    "model_overrides TEXT, "
    "capability_overrides TEXT, "
    "model_metadata TEXT, "
    "created_at DATETIME, "
    "updated_at DATETIME)";

constexpr const char* kUpgrades[][2] = {
    {"revision", "INTEGER NOT NULL DEFAULT 1"},
    {"routing_mode", "TEXT NOT NULL DEFAULT 'auto'"},
    {"api_protocol", "TEXT NOT NULL DEFAULT 'chat-completions'"},
    {"model_overrides", "TEXT"},
    {"capability_overrides", "TEXT"},
    {"model_metadata", "TEXT"},
    {"created_at", "DATETIME"},
    {"updated_at", "DATETIME"},
};

// The page's change record; every member optional.
struct Changes {
  std::optional<int64_t> id;
  std::optional<std::string> name, type, base_url, api_key;
  std::optional<bool> enabled;
  std::optional<std::string> api_protocol, routing_mode;
  std::optional<std::vector<std::string>> models;
  std::optional<Json> model_overrides, capability_overrides;
};

std::optional<Changes> read_changes(const Json& params) {
  auto fields = json::Fields::of(params, "struct Changes",
                                 {"id", "name", "type", "baseUrl", "apiKey", "enabled", "apiProtocol", "routingMode",
                                  "models", "modelOverrides", "capabilityOverrides"});
  if (!fields) return std::nullopt;
  Changes c;
  auto id = fields->opt_i64("id");
  auto name = fields->opt_string("name");
  auto type = fields->opt_string("type");
  auto base = fields->opt_string("baseUrl");
  auto key = fields->opt_string("apiKey");
  auto enabled = fields->opt_bool("enabled");
  auto protocol = fields->opt_string("apiProtocol");
  auto mode = fields->opt_string("routingMode");
  if (!id || !name || !type || !base || !key || !enabled || !protocol || !mode) return std::nullopt;
  c.id = *id;
  c.name = std::move(*name);
  c.type = std::move(*type);
  c.base_url = std::move(*base);
  c.api_key = std::move(*key);
  c.enabled = *enabled;
  c.api_protocol = std::move(*protocol);
  c.routing_mode = std::move(*mode);

  auto models = fields->get("models");
  if (!models) return std::nullopt;
  if (*models && !(*models)->is_null()) {
    if (!(*models)->is_array()) return std::nullopt;
    std::vector<std::string> list;
    for (const Json& entry : **models) {
      if (!entry.is_string()) return std::nullopt;
      list.push_back(entry.get<std::string>());
    }
    c.models = std::move(list);
  }
  for (auto [key_name, slot] : {std::pair<const char*, std::optional<Json>*>{"modelOverrides", &c.model_overrides},
                                {"capabilityOverrides", &c.capability_overrides}}) {
    auto value = fields->get(key_name);
    if (!value) return std::nullopt;
    if (!*value || (*value)->is_null()) continue;
    if (!(*value)->is_object()) return std::nullopt;
    *slot = **value;
  }
  return c;
}

bool subscription(std::string_view type) { return type == types::kChatgptPlan || type == types::kGithubCopilot; }

std::string trim_base_url(std::string_view raw) {
  std::string_view s = text::trim(raw);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// UTC now as RFC 3339 with "+00:00", with as many fraction digits as the value needs
// (none, 3, 6 or 9).
std::string rfc3339_now() {
  auto now = std::chrono::system_clock::now();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char head[32];
  std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = head;
  char digits[16];
  if (frac == 0) {
  } else if (frac % 1000000 == 0) {
    std::snprintf(digits, sizeof digits, ".%03ld", frac / 1000000);
    out += digits;
  } else if (frac % 1000 == 0) {
    std::snprintf(digits, sizeof digits, ".%06ld", frac / 1000);
    out += digits;
  } else {
    std::snprintf(digits, sizeof digits, ".%09ld", frac);
    out += digits;
  }
  return out + "+00:00";
}

Result<bool> column_exists(sqlite::Connection& conn, const char* column) {
  auto st = conn.prepare("SELECT EXISTS(SELECT 1 FROM pragma_table_info('providers') WHERE name=?)");
  if (!st || !st->bind(1, column)) return failure(texts::kWriteFailed);
  auto row = st->step();
  if (!row || !*row) return failure(texts::kWriteFailed);
  return st->i64(0) != 0;
}

Result<void> check_overrides(const Changes& c) {
  if (c.model_overrides)
    for (const auto& [name, protocol] : c.model_overrides->items()) {
      TRY(valid_name(name));
      if (!protocol.is_string() || !valid_protocol(protocol.get_ref<const std::string&>()))
        return failure(texts::kBadProtocolOverride);
    }
  if (c.capability_overrides)
    for (const auto& [name, caps] : c.capability_overrides->items()) {
      TRY(valid_name(name));
      TRY(validate_capabilities(caps));
    }
  return {};
}

// The routing mode and the protocol a save leaves: each as asked, or as stored.
Result<std::pair<std::string, std::string>> routing_of(const Changes& c, const std::optional<Provider>& stored,
                                                       bool update) {
  std::string mode;
  if (c.routing_mode && (!c.routing_mode->empty() || update)) {
    if (*c.routing_mode != "manual" && *c.routing_mode != "auto") return failure(texts::kBadRoutingMode);
    mode = *c.routing_mode;
  } else if (c.api_protocol && (update || !c.api_protocol->empty())) {
    mode = "manual";
  } else {
    mode = stored && stored->manual_routing ? "manual" : "auto";
  }

  std::string protocol;
  if (c.api_protocol)
    protocol = c.api_protocol->empty() ? std::string(protocols::kChat) : *c.api_protocol;
  else
    protocol = stored && !stored->api_protocol.empty() ? stored->api_protocol : std::string(protocols::kChat);
  if (!valid_protocol(protocol)) return failure(texts::kBadProtocol);
  return std::pair{std::move(mode), std::move(protocol)};
}

// Steps after BEGIN IMMEDIATE; any failure leaves through the caller's rollback.
Result<Json> save_in(sqlite::Connection& conn, const Path& database, const Changes& c, bool update, bool account) {
  if (!conn.exec(kCreateTable)) return failure(texts::kWriteFailed);
  std::optional<Provider> stored;
  if (update) {
    auto found = find(conn, *c.id, "SELECT * FROM providers WHERE id=?");
    if (!found) return failure(texts::kWriteFailed);
    if (!*found) return failure(texts::kNoSuchProvider);
    stored = std::move(**found);
  }

  std::string name;
  if (c.name) {
    name = std::string(text::trim(*c.name));
    if (name.empty()) return failure(texts::kNameRequired);
  } else if (stored) {
    name = stored->name;
  }
  if (name.empty()) return failure(texts::kNameRequired);

  std::string type;
  if (c.type)
    type = std::string(text::trim(*c.type));
  else if (stored)
    type = stored->type;
  if (type.empty()) type = types::kOpenaiCompatible;

  if (!account && (subscription(type) || (stored && subscription(stored->type)))) {
    bool connection_change = c.type || c.base_url || c.api_key || c.api_protocol || c.routing_mode || c.model_overrides;
    if (!stored || connection_change) return failure(texts::kSubscriptionManaged);
  }

  std::string base_url = c.base_url ? trim_base_url(*c.base_url) : stored ? stored->base_url : std::string();
  if (!base_url.empty() && (!update || c.type || c.base_url)) TRY(validate_endpoint(base_url, local(type)));

  if (stored) {
    bool moved = type != stored->type || base_url != stored->base_url;
    bool old_key = !stored->api_key.empty() && !c.api_key;
    if ((local(stored->type) || local(type)) && moved && old_key) return failure(texts::kLocalKeyClear);
    if ((stored->type == types::kQwenTokenPlan || type == types::kQwenTokenPlan) && moved && old_key)
      return failure(texts::kTokenPlanKeyClear);
  }

  std::optional<std::string> trimmed_key;
  if (c.api_key) trimmed_key = std::string(text::trim(*c.api_key));
  if (vertex::uses_adc(type)) {
    auto url = parse_endpoint(base_url);
    if (!url) return failure(texts::kVertexProject);
    TRY(vertex::validate_base(type, *url));
    bool keeps_key = trimmed_key ? !trimmed_key->empty() : stored && !stored->api_key.empty();
    if (keeps_key) return failure(texts::kVertexKey);
  }
  TRY(validate_bailian(type, base_url, trimmed_key));

  auto [mode, protocol] = TRY(routing_of(c, stored, update));

  TRY(check_overrides(c));

  bool enabled = c.enabled ? *c.enabled : stored ? stored->enabled : true;
  std::vector<std::string> models = c.models ? merge_models(*c.models)
                                    : stored ? stored->models
                                             : std::vector<std::string>();
  Json model_overrides = c.model_overrides ? *c.model_overrides : stored ? stored->model_overrides : Json::object();

  if (vertex::uses_adc(type)) {
    std::string_view required = type == types::kVertexClaude ? protocols::kAnthropic : protocols::kChat;
    bool ok = mode != "manual" || protocol == required;
    if (model_overrides.is_object())
      for (const auto& [model, value] : model_overrides.items())
        if (!value.is_string() || value.get_ref<const std::string&>() != required) ok = false;
    if (!ok) return failure(texts::kVertexProtocol);
  }

  Json capability_overrides = c.capability_overrides ? *c.capability_overrides
                              : stored               ? stored->capability_overrides
                                                     : Json::object();

  std::string api_key;
  if (trimmed_key) {
    if (!trimmed_key->empty()) {
      bool may_create = TRY(credentials::may_create_key(conn, database));
      api_key = TRY(credentials::seal_credential(database, *trimmed_key, may_create));
    }
  } else if (stored) {
    // Written back as stored: neither opened nor resealed, so a save that does not touch
    // the key works even while the master key is lost.
    api_key = stored->api_key;
  }

  TRY(ensure_columns(conn));
  std::string now = rfc3339_now();
  Json models_json = models;
  int64_t row_id;
  if (update) {
    auto changed = conn.execute(
        "UPDATE providers SET name=?1, type=?2, base_url=?3, api_key=?4, models=?5, enabled=?6, api_protocol=?7, "
        "routing_mode=?8, model_overrides=?9, capability_overrides=?10, updated_at=?11, "
        "revision=COALESCE(revision,1)+1 WHERE id=?12",
        name, type, base_url, api_key, json::dump(models_json), enabled ? 1 : 0, protocol, mode,
        json::dump(model_overrides), json::dump(capability_overrides), now, *c.id);
    if (!changed) return failure(texts::kWriteFailed);
    row_id = *c.id;
  } else {
    auto inserted = conn.execute(
        "INSERT INTO providers (name, type, base_url, api_key, models, enabled, api_protocol, routing_mode, "
        "model_overrides, capability_overrides, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?11)",
        name, type, base_url, api_key, json::dump(models_json), enabled ? 1 : 0, protocol, mode,
        json::dump(model_overrides), json::dump(capability_overrides), now);
    if (!inserted) return failure(texts::kWriteFailed);
    row_id = conn.last_insert_rowid();
  }
  auto saved = find(conn, row_id, "SELECT * FROM providers WHERE id=?");
  if (!saved || !*saved) return failure(texts::kWriteFailed);
  return (*saved)->public_view(database);
}

}  // namespace

std::string sql_error() { return texts::kWriteFailed; }

Result<sqlite::Connection> open_write(const Path& database, bool create) {
  if (create) {
    Path parent = database.parent_path();
    if (!parent.empty() && !tovira::platform::fs::create_dir_all(parent, 0700)) return failure(texts::kCreateDirectory);
  }
  auto conn = sqlite::open_store(common::stores::kApplication, database,
                                 create ? sqlite::Open::ReadWriteCreate : sqlite::Open::ReadWrite);
  // A file that cannot be opened at all is named with what stands in the way.
  if (!conn)
    return std::unexpected(conn.error().fault == sqlite::Fault::None ? std::string(texts::kWriteFailed)
                                                                     : common::store_failure(conn.error()));
  return std::move(*conn);
}

Result<void> ensure_columns(sqlite::Connection& conn) {
  bool added_routing = false;
  for (const auto& [column, declaration] : kUpgrades) {
    if (TRY(column_exists(conn, column))) continue;
    std::string sql = std::string("ALTER TABLE providers ADD COLUMN ") + column + " " + declaration;
    if (!conn.exec(sql)) return failure(texts::kWriteFailed);
    if (std::string_view(column) == "routing_mode") added_routing = true;
  }
  // Before routing modes a chosen protocol, or a vendor protocol, meant manual routing; an
  // empty protocol means chat completions, as the record reader treats it.
  if (added_routing &&
      !conn.exec("UPDATE providers SET routing_mode='manual' WHERE COALESCE(api_protocol,'') NOT IN ('', "
                 "'chat-completions') OR type IN ('claude','gemini')"))
    return failure(texts::kWriteFailed);
  return {};
}

Result<Json> save(const std::optional<Path>& database, const Json& params, bool update, bool account) {
  if (!database) return failure(texts::kNoDatabase);
  auto changes = read_changes(params);
  if (!changes) return failure(texts::kBadChanges);
  if (update && !(changes->id && *changes->id > 0)) return failure(texts::kBadId);
  auto conn = TRY(open_write(*database, !update));
  auto tx = sqlite::Transaction::begin(conn, sqlite::Begin::Immediate);
  if (!tx) return failure(texts::kWriteFailed);
  auto view = TRY(save_in(conn, *database, *changes, update, account));
  if (!tx->commit()) return failure(texts::kWriteFailed);
  return view;
}

Result<Json> save_account_provider(const std::optional<Path>& database, const Json& params, bool update) {
  return save(database, params, update, true);
}

Result<void> delete_provider(const std::optional<Path>& database, const Json& params) {
  if (!database) return failure(texts::kNoDatabase);
  const Json* id = json::get(params, "id");
  auto value = id ? json::as_i64(*id) : std::nullopt;
  if (!value || *value < 1) return failure(texts::kBadId);
  std::error_code ec;
  bool present = std::filesystem::exists(*database, ec);
  if (!ec && !present) return {};
  auto conn = TRY(open_write(*database, false));
  auto exists = conn.prepare("SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type='table' AND name='providers')");
  if (!exists) return failure(texts::kWriteFailed);
  auto row = exists->step();
  if (!row || !*row) return failure(texts::kWriteFailed);
  if (exists->i64(0) == 0) return {};
  if (!conn.execute("DELETE FROM providers WHERE id=?", *value)) return failure(texts::kWriteFailed);
  return {};
}

}  // namespace tovira_app_server::providers::mutations
