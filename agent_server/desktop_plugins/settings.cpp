// Plugin settings: the stored values of one scope, shown to the page without ever
// revealing a secret, checked and written (secret ones sealed), and handed to an
// executable skill before it runs.
#include "agent_server/credentials/credentials.hpp"
#include "agent_server/desktop_plugins/desktop_plugins.hpp"
#include "agent_server/desktop_plugins/texts.hpp"
#include "agent_server/plugin_configs/plugin_configs.hpp"
#include "platform/text/text.hpp"
#include "platform/result/discard.hpp"

namespace tovira_app_server::desktop_plugins::settings {

namespace sqlite = tovira::platform::sqlite;
namespace text = tovira::platform::text;
using tovira::platform::Result;

namespace {

std::unexpected<std::string> fail(const char* message) { return std::unexpected(std::string(message)); }

constexpr std::size_t kMaxValue = 65'536;

struct Rollback {
  Connection& conn;
  ~Rollback() {
    // Refused, the transaction still ends with the connection.
    if (conn.in_transaction()) tovira::platform::discard(conn.exec("ROLLBACK"));
  }
};

}  // namespace

sqlite::Expected<Values> Values::read_scope(Connection& conn, std::string_view plugin_uuid,
                                            std::string_view connection_id, const Definitions& definitions) {
  Values out;
  if (definitions.empty() || !conn.has_table("plugin_configs")) return out;
  auto column = TRY(plugin_configs::connection_column(conn));
  std::string sql =
      "SELECT key, COALESCE(value,''), secret FROM plugin_configs\n             WHERE plugin_uuid=?1 AND ";
  sql += column ? "connection_id" : "''";
  sql += "=?2";
  auto st = TRY(conn.prepare(sql));
  TRY(st.bind_all(plugin_uuid, connection_id));
  while (TRY(st.step())) {
    std::string key = st.text(0);
    if (!definitions.count(key)) continue;
    Stored s{st.text(1), st.i64(2) != 0};
    s.secret = s.secret || s.value.starts_with("enc:");
    out.values_[key] = std::move(s);
  }
  return out;
}

const Stored* Values::stored(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() ? nullptr : &it->second;
}

std::optional<std::string> Values::value(const Path& database, std::string_view name) const {
  const Stored* s = stored(name);
  if (!s) return std::nullopt;
  std::string v = s->value;
  if (v.starts_with("enc:")) {
    auto opened = credentials::open_credential(database, v);
    if (!opened) return std::nullopt;
    v = std::move(*opened);
  }
  if (text::trim(v).empty()) return std::nullopt;
  return v;
}

Json Values::fields(const Path& database, const Definitions& definitions) const {
  Json list = Json::array();
  for (const auto& [name, field] : definitions) {
    const Stored* s = stored(name);
    bool secret = field.secret || (s && s->secret);
    auto v = value(database, name);
    Json f = Json::object();
    f["key"] = name;
    f["type"] = field.type;
    f["description"] = field.description;
    f["required"] = field.required;
    f["secret"] = secret;
    f["isSet"] = v.has_value();
    // A secret never leaves the server: the page learns only whether it is set.
    if (v && !secret) f["value"] = *v;
    list.push_back(std::move(f));
  }
  Json out = Json::object();
  out["fields"] = std::move(list);
  return out;
}

std::vector<std::string> Values::missing(const Path& database, const Definitions& definitions) const {
  std::vector<std::string> out;
  for (const auto& [name, field] : definitions)
    if (field.required && !value(database, name)) out.push_back(name);
  return out;
}

Result<void> write_scope(const Path& database, Connection& conn, std::string_view plugin_uuid,
                         std::string_view connection_id, std::string_view key, std::string_view value,
                         const Definitions& definitions, bool enabled) {
  std::string_view v = text::trim(value);
  auto field = definitions.find(std::string(key));
  if (field == definitions.end()) return fail(texts::kUndeclaredKey);
  if (v.size() > kMaxValue || v.find('\0') != std::string_view::npos) return fail(texts::kBadValue);
  if (v.empty() && connection_id.empty() && enabled && field->second.required) return fail(texts::kDisableFirst);
  auto current = Values::read_scope(conn, plugin_uuid, connection_id, definitions);
  if (!current) return fail(texts::kDatabase);
  TRY(plugin_configs::ensure_schema(conn));
  plugin_configs::FieldKey address{plugin_uuid, connection_id, field->first};
  if (v.empty()) return plugin_configs::remove(conn, address);
  const Stored* stored = current->stored(field->first);
  // A key once stored sealed stays sealed, even when the manifest stops saying so.
  bool secret = field->second.secret || (stored && stored->secret);
  return plugin_configs::write_field(database, conn, address, v, secret);
}

Result<std::optional<Plugin>> plugin(Connection& conn, std::string_view uuid) {
  auto all = plugins(conn);
  if (!all) return fail(texts::kDatabase);
  for (Plugin& p : *all)
    if (p.uuid == uuid && Plugin::supported(p)) return std::optional<Plugin>(std::move(p));
  return std::optional<Plugin>();
}

Result<std::optional<Json>> read(const Path& database, std::string_view uuid, std::string_view connection_id) {
  auto conn = TRY(open(database, Access::ReadOnly));
  if (!conn) return std::optional<Json>();
  if (!conn->exec("BEGIN DEFERRED")) return fail(texts::kDatabase);
  Rollback end{*conn};
  auto p = TRY(plugin(*conn, uuid));
  if (!p) return std::optional<Json>();
  if (!connection_id.empty()) return fail(texts::kPluginLevelOnly);
  Definitions definitions = TRY(settings::definitions(p->manifest));
  auto values = Values::read_scope(*conn, p->uuid, "", definitions);
  if (!values) return fail(texts::kDatabase);
  return std::optional<Json>(values->fields(database, definitions));
}

Result<void> set_many(const Path& database, std::string_view uuid, std::string_view connection_id,
                      const std::vector<std::pair<std::string, std::string>>& entries) {
  if (!connection_id.empty()) return fail(texts::kPluginLevelOnly);
  auto conn = TRY(open(database, Access::ReadWrite));
  if (!conn) return fail(texts::kNoLocalPlugin);
  if (!conn->exec("BEGIN IMMEDIATE")) return fail(texts::kDatabase);
  Rollback end{*conn};
  auto p = TRY(plugin(*conn, uuid));
  if (!p) return fail(texts::kNoLocalPlugin);
  Definitions definitions = TRY(settings::definitions(p->manifest));
  for (const auto& [key, value] : entries)
    TRY(write_scope(database, *conn, p->uuid, "", text::trim(key), value, definitions, p->enabled));
  if (!conn->exec("COMMIT")) return fail(texts::kDatabase);
  return {};
}

Result<skills::SkillValues> skill_values(const Path& database, std::string_view plugin_uuid, const Json& config) {
  Definitions own = TRY(definitions(Json::object({{"config", config}})));
  skills::SkillValues out;
  if (own.empty()) return out;
  auto conn = TRY(open(database, Access::ReadOnly));
  if (!conn) return fail(texts::kDatabase);
  if (!conn->exec("BEGIN DEFERRED")) return fail(texts::kDatabase);
  Rollback end{*conn};
  auto p = TRY(plugin(*conn, plugin_uuid));
  if (!p || !p->enabled) return fail(texts::kPluginDisabled);
  Definitions declared = TRY(definitions(p->manifest));
  auto values = Values::read_scope(*conn, p->uuid, "", declared);
  if (!values) return fail(texts::kDatabase);
  if (!values->missing(database, declared).empty()) return fail(texts::kPluginMissingConfig);
  for (const auto& [name, field] : own) {
    auto v = values->value(database, name);
    if (!v) {
      if (field.required) return fail(texts::kSkillMissingConfig);
      continue;
    }
    const Stored* stored = values->stored(name);
    auto plugin_field = declared.find(name);
    bool secret =
        field.secret || (stored && stored->secret) || (plugin_field != declared.end() && plugin_field->second.secret);
    if (secret) {
      out.secrets.push_back(*v);
      out.secret_names.insert(name);
    }
    out.values.emplace_back(name, std::move(*v));
  }
  return out;
}

}  // namespace tovira_app_server::desktop_plugins::settings
