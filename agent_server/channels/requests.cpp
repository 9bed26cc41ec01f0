// The page's requests for the five channel plugins (their views, settings and switch) and
// the "channel/…" requests. A plugin request for any other plugin is declined (none or
// false), so the request table asks the plugin's own owner.
#include <algorithm>

#include "agent_server/channels/bindings.hpp"
#include "agent_server/channels/channels.hpp"
#include "agent_server/channels/texts.hpp"
#include "agent_server/desktop_plugins/desktop_plugins.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::channels {

namespace json = tovira::platform::json;
namespace text = tovira::platform::text;
namespace settings = desktop_plugins::settings;
using tovira::platform::Result;

namespace {

std::unexpected<std::string> store_error() { return std::unexpected(std::string(texts::kStoreError)); }
std::unexpected<std::string> fail(const char* message) { return std::unexpected(std::string(message)); }

Result<settings::Values> scope_values(Connection& conn, const ResolvedPlugin& plugin, std::string_view connection,
                                      const settings::Definitions& definitions) {
  auto values = settings::Values::read_scope(conn, plugin.uuid, connection, definitions);
  if (!values) return store_error();
  return std::move(*values);
}

Json view_of(const ResolvedPlugin& plugin, Json connections) {
  const Json& manifest = plugin.bundle->manifest();
  bool usable = false;
  for (const Json& c : connections)
    if (c["missingConfig"].empty()) usable = true;
  Json out = Json::object();
  out["uuid"] = plugin.uuid;
  out["pluginId"] = plugin.bundle->plugin_id();
  out["name"] = plugin.bundle->name();
  out["description"] = manifest.value("description", Json());
  out["version"] = manifest.value("version", Json());
  out["source"] = "builtin";
  out["enabled"] = plugin.enabled;
  out["permissions"] = manifest.value("permissions", Json::array());
  out["connections"] = std::move(connections);
  out["missingConfig"] = usable ? Json::array() : Json::array({texts::kAtLeastOne});
  out["skills"] = 0;
  out["mcp"] = 0;
  out["tools"] = 0;
  out["channels"] = 1;
  out["transportAvailable"] = true;
  out["textOnly"] = true;
  return out;
}

}  // namespace

Result<Json> Store::view_account(Connection& conn, const ResolvedPlugin& plugin, const Account& account) const {
  auto definitions = TRY(settings::definitions(plugin.bundle->manifest()));
  auto values = TRY(scope_values(conn, plugin, account.uuid, definitions));
  Json missing = Json::array();
  for (auto& name : values.missing(path_, definitions)) missing.push_back(name);
  return Json::object({{"uuid", account.uuid}, {"name", account.name}, {"missingConfig", std::move(missing)}});
}

Result<std::vector<Json>> Store::views() const {
  auto snapshot = TRY(begin_read());
  Connection* conn = snapshot ? &snapshot->conn() : nullptr;
  std::vector<Json> out;
  for (const Bundle* bundle : BUNDLES()) {
    auto plugin = TRY(resolve(conn, *bundle));
    Json connections = Json::array();
    if (plugin.installed && conn)
      for (const Account& a : TRY(accounts(*conn, plugin.uuid)))
        connections.push_back(TRY(view_account(*conn, plugin, a)));
    out.push_back(view_of(plugin, std::move(connections)));
  }
  return out;
}

Result<std::optional<Json>> Store::fields(std::string_view plugin_uuid, std::string_view connection_uuid) const {
  auto snapshot = TRY(begin_read());
  if (!snapshot) return std::nullopt;
  Connection& conn = snapshot->conn();
  auto plugin = TRY(lookup(&conn, plugin_uuid));
  if (!plugin) return std::nullopt;
  TRY(account_for(conn, *plugin, connection_uuid));
  auto definitions = TRY(settings::definitions(plugin->bundle->manifest()));
  auto values = TRY(scope_values(conn, *plugin, connection_uuid, definitions));
  // Secret values are never shown: the form says only whether one is set.
  return values.fields(path_, definitions);
}

namespace {

bool is_bundle_uuid(std::string_view uuid) {
  for (const Bundle* bundle : BUNDLES())
    if (bundle->uuid() == uuid) return true;
  return false;
}

}  // namespace

Result<bool> Store::owns(std::string_view plugin_uuid) const {
  auto conn = TRY(open(false));
  if (!conn) return is_bundle_uuid(plugin_uuid);
  return TRY(lookup(&*conn, plugin_uuid)).has_value();
}

Result<bool> Store::toggle(std::string_view plugin_uuid, bool enabled) const {
  {
    auto conn = TRY(open(false));
    if (!conn) {
      if (!is_bundle_uuid(plugin_uuid)) return false;
      if (enabled) return fail(texts::kConfigureFirst);
      return true;
    }
    if (!TRY(lookup(&*conn, plugin_uuid))) return false;
  }
  return write([&](Connection& conn) -> Result<bool> {
    auto plugin = TRY(lookup(&conn, plugin_uuid));
    if (!plugin) return fail(texts::kNotFound);
    if (enabled) {
      auto definitions = TRY(settings::definitions(plugin->bundle->manifest()));
      bool usable = false;
      for (const Account& a : TRY(accounts(conn, plugin->uuid))) {
        auto values = TRY(scope_values(conn, *plugin, a.uuid, definitions));
        if (values.missing(path_, definitions).empty()) {
          usable = true;
          break;
        }
      }
      if (!usable) return fail(texts::kConfigureFirst);
    }
    if (!conn.execute("UPDATE plugins SET enabled=?2, updated_at=?3 WHERE uuid=?1", plugin->uuid,
                      int64_t{enabled ? 1 : 0}, now()))
      return store_error();
    return true;
  });
}

Result<bool> Store::set_many(std::string_view plugin_uuid, std::string_view connection_uuid,
                             const std::vector<std::pair<std::string, std::string>>& entries) const {
  {
    auto conn = TRY(open(false));
    if (!conn || !TRY(lookup(&*conn, plugin_uuid))) return false;
  }
  return write([&](Connection& conn) -> Result<bool> {
    auto plugin = TRY(lookup(&conn, plugin_uuid));
    if (!plugin) return fail(texts::kNotFound);
    TRY(account_for(conn, *plugin, connection_uuid));
    auto definitions = TRY(settings::definitions(plugin->bundle->manifest()));
    for (const auto& [key, value] : entries)
      TRY(settings::write_scope(path_, conn, plugin->uuid, connection_uuid, text::trim(key), value, definitions,
                                plugin->enabled));
    return true;
  });
}

namespace {

Result<Json> create_in(const Store& store, const Json& params) {
  auto plugin_uuid = json::get_str(params, "pluginUuid");
  if (!plugin_uuid || plugin_uuid->empty()) return fail(texts::kMissingParam);
  std::string wanted(text::trim(json::get_str(params, "name").value_or("")));
  return store.write([&](Connection& conn) -> Result<Json> {
    auto plugin = TRY(lookup(&conn, *plugin_uuid));
    if (!plugin) return fail(texts::kNotFound);
    TRY(persist_plugin(store.path(), conn, *plugin));
    std::string name = wanted;
    if (!name.empty())
      TRY(validate_name(name));
    else
      name = default_name(*plugin->bundle, TRY(accounts(conn, plugin->uuid)).size());
    plugin->installed = true;
    auto created = TRY(create_account(conn, plugin->uuid, name));
    return store.view_account(conn, *plugin, created);
  });
}

Result<Json> change_in(const Store& store, const Json& params, bool rename) {
  return store.write([&](Connection& conn) -> Result<Json> {
    auto uuid = json::get_str(params, "uuid");
    if (!uuid || uuid->empty()) return fail(texts::kMissingParam);
    auto found = TRY(account(conn, *uuid));
    if (!found) return fail(texts::kNotFound);
    if (!TRY(lookup(&conn, found->plugin_uuid))) return fail(texts::kNotFound);
    if (rename) {
      auto given = json::get_str(params, "name");
      if (!given || given->empty()) return fail(texts::kMissingParam);
      std::string name(text::trim(*given));
      TRY(validate_name(name));
      if (!conn.execute("UPDATE channel_connections SET name=?2, updated_at=?3 WHERE uuid=?1", *uuid, name, now()))
        return store_error();
      return Json::object();
    }
    const std::string& plugin = found->plugin_uuid;
    const std::string& id = found->uuid;
    // The connection and everything kept for it go together, or nothing does.
    bool done = conn.execute("DELETE FROM plugin_configs WHERE plugin_uuid=?1 AND connection_id=?2", plugin, id) &&
                conn.execute("DELETE FROM channel_bindings WHERE plugin_uuid=?1 AND connection_id=?2", plugin, id) &&
                conn.execute("DELETE FROM kesh_telegram_offsets WHERE connection_id=?1", id) &&
                // Admitted messages whose work is not over belong to the connection too.
                conn.execute("DELETE FROM kesh_channel_pending WHERE connection_id=?1", id) &&
                conn.execute("DELETE FROM kesh_wechat_cursors WHERE connection_id=?1", id) &&
                conn.execute("DELETE FROM kesh_wechat_receipts WHERE connection_id=?1", id) &&
                conn.execute("DELETE FROM kesh_channel_receipts WHERE connection_id=?1", id) &&
                conn.execute("DELETE FROM channel_connections WHERE uuid=?1", id);
    if (!done) return store_error();
    return Json::object();
  });
}

// A worker's last error may quote what the transport sent (a request address that carries
// a bot token, say): every secret setting of the worker's connection is masked before the
// page sees the text. A setting that cannot be read leaves the text as it is.
void mask_secrets(const Store& store, std::vector<Json>& documents) {
  auto has_error = [](const Json& d) {
    auto e = json::get_str(d, "lastError");
    return e && !e->empty();
  };
  if (std::none_of(documents.begin(), documents.end(), has_error)) return;
  auto snapshot = store.begin_read();
  if (!snapshot || !*snapshot) return;
  Connection& conn = (*snapshot)->conn();
  for (Json& doc : documents) {
    if (!has_error(doc)) continue;
    auto plugin_uuid = json::get_str(doc, "pluginUuid");
    auto connection = json::get_str(doc, "connectionId");
    if (!plugin_uuid || !connection) continue;
    auto plugin = lookup(&conn, *plugin_uuid);
    if (!plugin || !*plugin) continue;
    auto definitions = settings::definitions((*plugin)->bundle->manifest());
    if (!definitions) continue;
    auto values = settings::Values::read_scope(conn, (*plugin)->uuid, *connection, *definitions);
    if (!values) continue;
    std::string text = doc["lastError"].get<std::string>();
    for (const auto& [name, field] : *definitions) {
      const settings::Stored* stored = values->stored(name);
      if (!field.secret && !(stored && stored->secret)) continue;
      auto secret = values->value(store.path(), name);
      if (!secret) continue;
      std::string needle(text::trim(*secret));
      if (needle.size() < 4) continue;
      for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 3))
        text.replace(at, needle.size(), "***");
    }
    doc["lastError"] = std::move(text);
  }
}

}  // namespace

Result<Json> Store::status_view() const {
  std::vector<Json> documents = statuses();
  mask_secrets(*this, documents);
  Json list = Json::array();
  for (Json& doc : documents) list.push_back(std::move(doc));
  return Json::object({{"channels", std::move(list)}});
}

Result<Json> Store::bindings_view() const { return bindings::view(*this); }
Result<Json> Store::authorize(const Json& params) const { return bindings::update(*this, params, true); }
Result<Json> Store::revoke(const Json& params) const { return bindings::update(*this, params, false); }
Result<Json> Store::create_connection(const Json& params) const { return create_in(*this, params); }
Result<Json> Store::rename_connection(const Json& params) const { return change_in(*this, params, true); }
Result<Json> Store::delete_connection(const Json& params) const { return change_in(*this, params, false); }

}  // namespace tovira_app_server::channels
