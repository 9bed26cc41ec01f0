// The MCP server card: the form turned into a server row, the revision, the listing and
// the card made from a proposal.
#include "agent_server/app_config/mcp_card.hpp"

#include <charconv>

#include "agent_server/app_config/mcp_texts.hpp"
#include "agent_server/app_config/texts.hpp"
#include "platform/base64/base64.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/text/text.hpp"
#include "platform/url/url.hpp"

namespace tovira_app_server::app_config::mcp_card {

namespace json = tovira::platform::json;
namespace text = tovira::platform::text;
namespace texts = mcp_texts;
using tovira::platform::Result;

namespace {

std::unexpected<std::string> fail(const char* m) { return std::unexpected(std::string(m)); }

constexpr const char* kTextKeys[] = {
    "label",  "transport",     "url",        "command",          "args", "env", "headers",
    "import", "oauthClientId", "oauthScope", "oauthRedirectPort"};
constexpr const char* kSwitchKeys[] = {"oauth", "enabled"};

std::string trimmed(const Json& values, const char* key) {
  return std::string(text::trim(values[key].get_ref<const std::string&>()));
}

bool string_array(const Json& v) {
  if (!v.is_array()) return false;
  for (const Json& e : v)
    if (!e.is_string()) return false;
  return true;
}

bool non_empty_object(const Json* v) { return v && v->is_object() && !v->empty(); }

Json member_or(const Json& row, const char* key, Json fallback) {
  const Json* v = json::get(row, key);
  return v ? *v : std::move(fallback);
}

// A decimal port with an optional leading plus sign.
std::optional<uint16_t> port_of(std::string_view t) {
  if (t.starts_with('+')) t.remove_prefix(1);
  uint32_t port = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), port);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

bool usable_url(const std::string& address) {
  auto url = tovira::platform::url::parse(address);
  if (!url) return false;
  if (url->scheme() != "http" && url->scheme() != "https") return false;
  return !url->host().empty() && url->username().empty() && url->password().empty() && !url->fragment();
}

// Applies an imported server definition onto the row and the credential map.
Result<void> apply_import(std::string_view source, Json& row, Json& credentials) {
  auto parsed = json::parse(source);
  if (!parsed) return fail(texts::kBadImport);
  Json definition = std::move(*parsed);
  if (definition.is_object() && definition.contains("mcpServers")) {
    const Json& servers = definition["mcpServers"];
    if (!servers.is_object() || servers.size() != 1) return fail(texts::kOneImport);
    auto entry = servers.items().begin();
    row["label"] = entry.key();
    Json inner = entry.value();
    definition = std::move(inner);
  }
  if (!definition.is_object()) return fail(texts::kBadImport);
  for (const char* key : {"url", "command"}) {
    const Json* v = json::get(definition, key);
    if (v && !v->is_string()) return fail(texts::kBadEndpoint);
    row[key] = v ? std::string(text::trim(v->get_ref<const std::string&>())) : std::string();
  }
  row["transport"] = row["url"].get_ref<const std::string&>().empty() ? "stdio" : "http";
  if (const Json* args = json::get(definition, "args")) {
    if (!string_array(*args)) return fail(texts::kBadArgs);
    row["args"] = *args;
  } else {
    row["args"] = Json::array();
  }
  for (const char* key : {"env", "headers"})
    if (const Json* v = json::get(definition, key)) {
      auto map = string_map(*v);
      if (!map) return std::unexpected(map.error());
      credentials[key] = std::move(*map);
    }
  if (const Json* v = json::get(definition, "oauth")) {
    if (!v->is_boolean()) return fail(texts::kBadImportOauth);
    row["oauth"] = *v;
  }
  for (const char* key : {"oauthClientId", "oauthScope"})
    if (const Json* v = json::get(definition, key)) {
      if (!v->is_string()) return fail(texts::kBadImportOauth);
      row[key] = *v;
    }
  if (const Json* v = json::get(definition, "oauthRedirectPort")) {
    auto port = json::is_integer(*v) ? json::as_u64(*v) : std::nullopt;
    if (!port || *port > 65535) return fail(texts::kBadImportOauth);
    row["oauthRedirectPort"] = *port;
  }
  return {};
}

bool endpoint_unchanged(const Json& row, const Json& stored) {
  std::string transport = row["transport"].get<std::string>();
  if (member_or(stored, "transport", Json()) != Json(transport)) return false;
  if (transport == "http") return member_or(stored, "url", Json()) == row["url"];
  return member_or(stored, "command", Json()) == row["command"] &&
         member_or(stored, "args", Json::array()) == row["args"];
}

}  // namespace

Result<Json> string_map(const Json& value) {
  if (!value.is_object()) return fail(texts::kBadStringMap);
  for (const auto& [key, v] : value.items())
    if (!v.is_string()) return fail(texts::kBadStringMap);
  return value;
}

Result<Json> draft(const std::optional<Json>& stored, const Json& answer, std::string_view id) {
  const Json* values = json::get(answer, "values");
  if (!values || !values->is_object() || values->size() != std::size(kTextKeys) + std::size(kSwitchKeys))
    return fail(texts::kBadForm);
  for (const char* key : kTextKeys)
    if (!json::get_str(*values, key)) return fail(texts::kBadForm);
  for (const char* key : kSwitchKeys)
    if (const Json* v = json::get(*values, key); !v || !v->is_boolean()) return fail(texts::kBadForm);

  Json row = stored && stored->is_object() ? *stored : Json::object();
  row["id"] = std::string(id);
  for (const char* key : {"label", "transport", "url", "command"}) row[key] = trimmed(*values, key);
  auto args = json::parse(trimmed(*values, "args"));
  if (!args || !string_array(*args)) return fail(texts::kBadArgs);
  row["args"] = std::move(*args);
  row["oauth"] = (*values)["oauth"];
  row["oauthClientId"] = trimmed(*values, "oauthClientId");
  row["oauthScope"] = trimmed(*values, "oauthScope");
  std::string port_text = trimmed(*values, "oauthRedirectPort");
  if (port_text.empty()) {
    row["oauthRedirectPort"] = 0;
  } else {
    auto port = port_of(port_text);
    if (!port) return fail(texts::kBadPort);
    row["oauthRedirectPort"] = *port;
  }
  row["enabled"] = (*values)["enabled"];

  Json credentials = Json::object();
  for (const char* key : {"env", "headers"}) {
    std::string typed = trimmed(*values, key);
    if (typed.empty()) continue;
    auto parsed = json::parse(typed);
    if (!parsed) return fail(texts::kBadCredentialJson);
    auto map = string_map(*parsed);
    if (!map) return std::unexpected(map.error());
    credentials[key] = std::move(*map);
  }
  if (std::string imported = trimmed(*values, "import"); !imported.empty())
    if (auto ok = apply_import(imported, row, credentials); !ok) return std::unexpected(ok.error());

  const std::string transport = row["transport"].get<std::string>();
  if (transport == "stdio" && !row["command"].get_ref<const std::string&>().empty()) {
    if (row["oauth"].is_boolean() && row["oauth"].get<bool>()) return fail(texts::kOauthHttpOnly);
  } else if (transport == "http") {
    if (!usable_url(row["url"].get<std::string>())) return fail(texts::kBadUrl);
  } else {
    return fail(texts::kNoTransport);
  }
  if (row["label"].get_ref<const std::string&>().empty()) return fail(texts::kNoName);

  // Stored credentials never follow a server to a new address or program unseen.
  const char* own = transport == "http" ? "headers" : "env";
  const char* other = transport == "http" ? "env" : "headers";
  if (stored && stored->is_object() && non_empty_object(json::get(*stored, own)) && !credentials.contains(own) &&
      !endpoint_unchanged(row, *stored))
    return fail(texts::kRetypeCredentials);
  row[other] = Json::object();
  if (credentials.contains(own)) row[own] = credentials[own];
  return row;
}

std::string revision(const Json& value) {
  auto digest = tovira::platform::crypto::sha256(json::dump(value));
  return tovira::platform::base64::encode_url(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()), false);
}

Result<Json> find(const std::vector<Json>& rows, std::string_view target) {
  for (const Json& row : rows)
    if (json::get_str(row, "id") == std::optional<std::string_view>(target)) return row;
  return fail(texts::kNotFound);
}

Json list(const std::vector<Json>& rows) {
  Json out = Json::array();
  for (const Json& row : rows) {
    Json entry = Json::object();
    entry["id"] = member_or(row, "id", Json());
    entry["name"] = member_or(row, "label", Json());
    entry["transport"] = member_or(row, "transport", Json());
    entry["enabled"] = member_or(row, "enabled", Json());
    const Json* oauth = json::get(row, "oauth");
    entry["oauth"] = oauth && oauth->is_boolean() && oauth->get<bool>();
    entry["credentialsSet"] = non_empty_object(json::get(row, "headers")) || non_empty_object(json::get(row, "env"));
    out.push_back(std::move(entry));
  }
  return out;
}

namespace {

const char* operation_label(std::string_view op) {
  if (op == "save") return app_config::texts::kSaveLabel;
  if (op == "test") return texts::kTestLabel;
  if (op == "login") return texts::kLoginLabel;
  if (op == "enable") return app_config::texts::kEnableLabel;
  if (op == "disable") return app_config::texts::kDisableLabel;
  if (op == "delete") return app_config::texts::kDeleteLabel;
  return nullptr;
}

// What the model may propose: these keys with these types, nothing else.
bool proposable(const std::string& key, const Json& v) {
  if (key == "label" || key == "transport" || key == "url" || key == "command") return v.is_string();
  if (key == "args") return string_array(v);
  if (key == "oauth") return v.is_boolean();
  return false;
}

Json field(const char* key, const char* label, const char* kind, Json value) {
  Json f = Json::object();
  f["key"] = key;
  f["label"] = label;
  f["kind"] = kind;
  f["value"] = std::move(value);
  return f;
}

// The proposal's value when present and not null, else the stored one, else the fallback.
Json pick(const Json& values, const std::optional<Json>& row, const char* key, Json fallback) {
  if (const Json* v = json::get(values, key); v && !v->is_null()) return *v;
  if (row)
    if (const Json* v = json::get(*row, key); v && !v->is_null()) return *v;
  return fallback;
}

Json save_fields(const Json& values, const std::optional<Json>& row) {
  const Json none = Json::object();
  const Json& stored = row ? *row : none;
  Json fields = Json::array();
  fields.push_back(field("label", app_config::texts::kFieldName, "text", pick(values, row, "label", "")));
  Json transport = field("transport", texts::kFieldTransport, "select", pick(values, row, "transport", "http"));
  transport["choices"] = Json::array({"http", "stdio"});
  fields.push_back(std::move(transport));
  fields.push_back(field("url", texts::kFieldUrl, "text", pick(values, row, "url", "")));
  fields.push_back(field("command", texts::kFieldCommand, "text", pick(values, row, "command", "")));
  fields.push_back(field("args", texts::kFieldArgs, "json", json::dump(pick(values, row, "args", Json::array()))));
  for (auto [key, label] : {std::pair{"env", texts::kFieldEnv}, std::pair{"headers", texts::kFieldHeaders}}) {
    Json f = field(key, label, "json", "");
    f["secret"] = true;
    f["isSet"] = non_empty_object(json::get(stored, key));
    fields.push_back(std::move(f));
  }
  fields.push_back(field("oauth", "OAuth", "boolean", pick(values, row, "oauth", false)));
  auto stored_text = [&](const char* key) {
    auto v = json::get_str(stored, key);
    return Json(v ? std::string(*v) : std::string());
  };
  fields.push_back(field("oauthClientId", texts::kFieldClientId, "text", stored_text("oauthClientId")));
  fields.push_back(field("oauthScope", texts::kFieldScope, "text", stored_text("oauthScope")));
  std::string port;
  if (const Json* v = json::get(stored, "oauthRedirectPort"); v && json::is_integer(*v))
    if (auto n = json::as_u64(*v); n && *n != 0) port = std::to_string(*n);
  fields.push_back(field("oauthRedirectPort", texts::kFieldRedirectPort, "text", port));
  Json import = field("import", texts::kFieldImport, "json", "");
  import["secret"] = true;
  fields.push_back(std::move(import));
  const Json* enabled = json::get(stored, "enabled");
  fields.push_back(
      field("enabled", texts::kFieldEnabled, "boolean", enabled && enabled->is_boolean() ? *enabled : Json(false)));
  return fields;
}

// A stdio server runs its command on test and enable: the card shows what would run, as
// stored, so the user confirms the very program, arguments and environment names. The
// environment's values are credentials and stay on the agent side.
Json runs_of(const Json& row) {
  Json runs = Json::object();
  runs["command"] = member_or(row, "command", "");
  runs["args"] = member_or(row, "args", Json::array());
  Json names = Json::array();
  if (const Json* env = json::get(row, "env"); env && env->is_object())
    for (const auto& [name, v] : env->items()) names.push_back(name);
  runs["env"] = std::move(names);
  return runs;
}

}  // namespace

Result<Json> prepare(const std::vector<Json>& rows, std::string_view operation,
                     const std::optional<std::string>& target, const Json& values, std::string_view session_id,
                     std::string_view turn_id, int64_t now_ms) {
  const char* label = operation_label(operation);
  if (!label) return fail(texts::kBadOperation);
  std::optional<Json> row;
  if (!target) {
    if (operation != "save") return fail(texts::kMissingId);
  } else {
    auto found = find(rows, *target);
    if (!found) return std::unexpected(found.error());
    row = std::move(*found);
  }
  for (const auto& [key, v] : values.items())
    if (!proposable(key, v)) return fail(texts::kUnknownField);
  if (operation != "save" && !values.empty()) return fail(texts::kUnknownField);
  Json fields = Json::array();
  if (operation == "save") {
    fields = save_fields(values, row);
  } else if (operation == "login") {
    Json secret = field("clientSecret", texts::kFieldClientSecret, "password", "");
    secret["secret"] = true;
    fields.push_back(std::move(secret));
  }
  Json card = Json::object();
  card["sessionId"] = session_id;
  card["turnId"] = turn_id;
  card["targetId"] = row ? member_or(*row, "id", Json()) : Json();
  card["targetName"] = row ? member_or(*row, "label", Json()) : Json();
  card["category"] = "mcp";
  card["categoryLabel"] = texts::kCategoryLabel;
  card["operation"] = operation;
  card["operationLabel"] = label;
  card["title"] = app_config::texts::kTitle;
  card["note"] = texts::kNote;
  card["fields"] = std::move(fields);
  card["revision"] = revision(row ? *row : Json());
  card["expiresAt"] = now_ms + kCardLifetimeMs;
  if (row && (operation == "test" || operation == "enable") &&
      json::get_str(*row, "transport") == std::optional<std::string_view>("stdio"))
    card["runs"] = runs_of(*row);
  return card;
}

}  // namespace tovira_app_server::app_config::mcp_card
