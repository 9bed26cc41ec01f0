#include "agent_server/mail/desktop.hpp"

#include <array>

#include "agent_server/common/shown.hpp"
#include "agent_server/plugin_configs/plugin_configs.hpp"
#include "agent_server/mail/discovery.hpp"
#include "agent_server/mail/smtp.hpp"
#include "agent_server/mail/texts.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::mail::desktop {

namespace fs = std::filesystem;
namespace sqlite = tovira::platform::sqlite;
namespace text = tovira::platform::text;
namespace jsonp = tovira::platform::json;
using tovira::platform::fail;

namespace {

struct FieldSpec {
  std::string_view key;
  bool required;
  bool secret;
  std::string_view description;
};

constexpr std::array<FieldSpec, 8> kFields{{
    {"address", true, false, "邮箱地址"},
    {"password", true, true, "授权码 / 应用密码（多数邮箱不能用登录密码），仅保存在本机数据库"},
    {"name", false, false, "发件人名字，留空只显示地址"},
    {"username", false, false, "登录名，留空用邮箱地址"},
    {"imap_host", false, false, "收信（IMAP）服务器，留空按邮箱自动识别"},
    {"imap_port", false, false, "收信端口，留空为 993"},
    {"smtp_host", false, false, "发信（SMTP）服务器，留空按邮箱自动识别"},
    {"smtp_port", false, false, "发信端口，留空为 465"},
}};

const FieldSpec* spec_of(std::string_view key) {
  for (const auto& f : kFields)
    if (f.key == key) return &f;
  return nullptr;
}

Result<std::uint16_t> port_field(std::string_view v) {
  if (v.empty()) return std::uint16_t{0};
  if (v.front() == '+') v.remove_prefix(1);
  if (v.empty() || v.find_first_not_of("0123456789") != v.npos) return fail(std::string(texts::kInvalidPort));
  unsigned long value = 0;
  for (char c : v) {
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return fail(std::string(texts::kInvalidPort));
  }
  return static_cast<std::uint16_t>(value);
}

// The built-in row and the stored fields, read on an open connection.
Result<Saved> read_from(const fs::path& database, sqlite::Connection& conn) {
  Saved saved;
  if (conn.has_table("plugins")) {
    auto st = conn.prepare(
        "SELECT uuid, enabled FROM plugins WHERE source='builtin' AND (uuid=?1 OR plugin_id=?2) "
        "ORDER BY uuid=?1 DESC, id ASC LIMIT 1");
    if (!st) return fail(std::string(texts::kStoreFailed));
    if (!st->bind_all(kPluginUuid, kPluginId)) return fail(std::string(texts::kStoreFailed));
    auto row = st->step();
    if (!row) return fail(std::string(texts::kStoreFailed));
    if (*row) {
      saved.uuid = st->text(0);
      saved.enabled = st->i64(1) != 0;
    }
  }
  if (!conn.has_table("plugin_configs")) return saved;
  for (const auto& f : kFields) {
    auto value = plugin_configs::read(database, conn, {saved.uuid, "", f.key});
    if (!value) return fail(std::string(texts::kCannotOpenSealed));
    if (*value) saved.fields[std::string(f.key)] = std::move(**value);
  }
  return saved;
}

}  // namespace

const std::string& bundle_text() {
  static const std::string text = [] {
    Json config = Json::object();
    for (const auto& f : kFields) {
      Json field;
      field["type"] = "string";
      if (f.required) field["required"] = true;
      if (f.secret) field["secret"] = true;
      field["description"] = f.description;
      config[std::string(f.key)] = field;
    }
    Json m;
    m["schema_version"] = 1;
    m["id"] = kPluginId;
    m["name"] = "邮件";
    m["version"] = "0.1.0";
    m["description"] =
        "让助手用你的邮箱收发邮件：列信、读信、存附件、发新信、回复。看信不问你；每次发信、回信都会先把收件人和内容摆出"
        "来请你确认。";
    m["author"] = "tovira";
    m["permissions"] = {"network.access", "secrets.read", "filesystem.read", "filesystem.write"};
    m["config"] = config;
    m["contributes"] = {
        {"tools",
         Json::array({{{"provider", "builtin:email"},
                       {"names", {"email_list", "email_read", "email_attachment", "email_send", "email_reply"}}}})}};
    return m.dump(2) + "\n";
  }();
  return text;
}

const Json& bundle() {
  static const Json parsed = [] {
    auto j = jsonp::parse(bundle_text());
    if (!j) tovira::platform::fatal("valid bundled email manifest");
    return *j;
  }();
  return parsed;
}

Result<void> Saved::check_uuid(std::string_view u) const {
  if (u != uuid) return fail(std::string(texts::kPluginNotFound));
  return {};
}

std::string Saved::field(std::string_view name) const {
  auto it = fields.find(std::string(name));
  return it == fields.end() ? std::string() : std::string(text::trim(it->second));
}

Json Saved::fields_view() const {
  Json out = Json::array();
  for (const auto& f : kFields) {
    Json v;
    v["key"] = f.key;
    v["type"] = "string";
    v["description"] = f.description;
    v["required"] = f.required;
    v["secret"] = f.secret;
    std::string value = field(f.key);
    v["isSet"] = !value.empty();
    if (!f.secret) v["value"] = value;  // a secret never leaves the server
    out.push_back(std::move(v));
  }
  return out;
}

Json Saved::missing() const {
  Json out = Json::array();
  for (const auto& f : kFields)
    if (f.required && field(f.key).empty()) out.push_back(f.key);
  return out;
}

Result<Account> Saved::account() const {
  Account a;
  a.name = field("name");
  a.address = field("address");
  a.username = field("username");
  a.password = field("password");
  a.imap_host = field("imap_host");
  a.smtp_host = field("smtp_host");
  a.imap_port = TRY(port_field(field("imap_port")));
  a.smtp_port = TRY(port_field(field("smtp_port")));
  TRY(Account::normalize(a));
  return a;
}

Result<Input> Input::read(const Json& params) {
  auto bad = [] { return fail(std::string(texts::kInvalidParams)); };
  Input in;
  auto take_string = [](const Json& v, std::string& out) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
  };
  auto take_changes = [&](const Json& v) {
    if (!v.is_object()) return false;
    for (const auto& [k, value] : v.items()) {
      if (!value.is_string()) return false;
      in.changes[k] = value.get<std::string>();
    }
    return true;
  };
  if (params.is_null()) return in;
  if (params.is_array()) {
    if (params.size() > 4) return bad();
    if (params.size() > 0 && !take_string(params[0], in.uuid)) return bad();
    if (params.size() > 1 && !take_string(params[1], in.connection_id)) return bad();
    if (params.size() > 2 && !take_changes(params[2])) return bad();
    if (params.size() > 3) {
      if (!params[3].is_boolean()) return bad();
      in.enabled = params[3].get<bool>();
    }
    return in;
  }
  if (!params.is_object()) return bad();
  if (const Json* v = jsonp::get(params, "uuid"); v && !take_string(*v, in.uuid)) return bad();
  if (const Json* v = jsonp::get(params, "connectionId"); v && !take_string(*v, in.connection_id)) return bad();
  if (const Json* v = jsonp::get(params, "changes"); v && !take_changes(*v)) return bad();
  if (const Json* v = jsonp::get(params, "enabled")) {
    if (!v->is_boolean()) return bad();
    in.enabled = v->get<bool>();
  }
  return in;
}

Result<Saved> Desktop::load() const {
  auto opened = plugin_configs::open(database_, false);
  if (!opened) return fail(opened.error().message);
  if (!*opened) return Saved{};
  auto tx = sqlite::Transaction::begin(**opened, sqlite::Begin::Deferred);
  if (!tx) return fail(std::string(texts::kStoreFailed));
  return read_from(database_, **opened);
}

Result<Account> Desktop::selected_account(std::string_view uuid, std::string_view address) const {
  Saved saved = TRY(load());
  TRY(saved.check_uuid(uuid));
  if (!saved.enabled) return fail(std::string(texts::kPluginSwitchedOff));
  Account account = TRY(saved.account());
  if (account.address != address) return fail(std::string(texts::kMailboxChanged));
  return account;
}

Result<Json> Desktop::request_checked(Operation op, const Json& params,
                                      const std::optional<std::map<std::string, std::string>>& expected,
                                      bool from_card) const {
  if (op == Operation::List) {
    Saved saved = TRY(load());
    const Json& m = bundle();
    Json entry;
    entry["uuid"] = saved.uuid;
    entry["pluginId"] = kPluginId;
    entry["source"] = "builtin";
    entry["name"] = m["name"];
    entry["description"] = m["description"];
    entry["version"] = m["version"];
    entry["enabled"] = saved.enabled;
    entry["permissions"] = m["permissions"];
    entry["skills"] = 0;
    entry["mcp"] = 0;
    entry["tools"] = m["contributes"]["tools"][0]["names"].size();
    entry["channels"] = 0;
    entry["connections"] = Json::array();
    entry["missingConfig"] = saved.missing();
    return Json{{"plugins", Json::array({entry})}};
  }
  Input in = TRY(Input::read(params));
  if (!in.connection_id.empty()) return fail(std::string(texts::kPluginLevelOnly));
  Saved current = TRY(load());
  TRY(current.check_uuid(in.uuid));
  if (op == Operation::Config) return Json{{"fields", current.fields_view()}};

  std::error_code ec;
  fs::path dir = database_.parent_path();
  if (dir.empty()) return fail(std::string(texts::kStoreFailed));
  fs::create_directories(dir, ec);
  if (ec) return fail(std::string(texts::kStoreFailed));
  // The settings table, and the plugins table beside it, as every writer of them makes them.
  auto opened = plugin_configs::open(database_, true);
  if (!opened) return fail(opened.error().message);
  if (!*opened) return fail(std::string(texts::kStoreFailed));
  sqlite::Connection* conn = &**opened;
  if (!conn->exec(plugin_configs::kPluginsSchema)) return fail(std::string(texts::kStoreFailed));
  auto tx = sqlite::Transaction::begin(*conn, sqlite::Begin::Immediate);
  if (!tx) return fail(std::string(texts::kStoreFailed));
  Saved saved = TRY(read_from(database_, *conn));
  TRY(saved.check_uuid(in.uuid));
  if (expected && *expected != saved.fields) return fail(std::string(texts::kSettingsChanged));

  bool enabled = saved.enabled;
  if (op == Operation::Toggle) {
    if (in.enabled) TRY(saved.account());
    enabled = in.enabled;
  } else if (op == Operation::SaveEmail) {
    std::map<std::string, std::string> cleaned;
    for (const auto& [key, value] : in.changes) {
      if (!spec_of(key) || value.size() > 4096 || value.find_first_of(std::string_view("\r\n\0", 3)) != value.npos)
        return fail(std::string(texts::kInvalidChange));
      std::string v(text::trim(value));
      if (key == "password" && v.empty()) continue;  // an empty password keeps the stored one
      cleaned[key] = std::move(v);
    }
    if (from_card) {
      bool changed = false;
      for (auto key : {"address", "username", "imap_host", "imap_port", "smtp_host", "smtp_port"})
        if (auto it = cleaned.find(key); it != cleaned.end() && it->second != saved.field(key)) changed = true;
      if (changed && !saved.field("password").empty() && !cleaned.contains("password"))
        return fail(std::string(texts::kPasswordAgain));
      if (auto it = cleaned.find("password"); changed || (it != cleaned.end() && it->second != saved.field("password")))
        enabled = false;
    }
    Saved merged = saved;
    for (const auto& [k, v] : cleaned) merged.fields[k] = v;
    TRY(merged.account());
    for (const auto& [key, value] : cleaned) {
      auto written = plugin_configs::write_field(database_, *conn, {saved.uuid, "", key}, value, spec_of(key)->secret);
      if (!written) return fail(written.error().message);
    }
  } else {
    return fail(std::string(texts::kUnknownOperation));
  }

  std::string now = plugin_configs::now_text();
  const Json& m = bundle();
  std::string install_dir = text::lossy_utf8((dir / "plugins" / "email").string());
  auto updated =
      conn->execute("UPDATE plugins SET enabled=?1, updated_at=?2 WHERE uuid=?3", enabled ? 1 : 0, now, saved.uuid);
  if (!updated) return fail(std::string(texts::kStoreFailed));
  if (*updated == 0) {
    auto inserted = conn->execute(
        "INSERT INTO plugins(uuid,plugin_id,source,name,description,version,install_dir,manifest,enabled,created_at,"
        "updated_at) VALUES(?1,?2,'builtin',?3,?4,?5,?6,?7,?8,?9,?9)",
        saved.uuid, kPluginId, m["name"].get<std::string>(), m["description"].get<std::string>(),
        m["version"].get<std::string>(), install_dir, bundle_text(), enabled ? 1 : 0, now);
    if (!inserted) return fail(std::string(texts::kStoreFailed));
  }
  if (!tx->commit()) return fail(std::string(texts::kStoreFailed));
  return Json::object();
}

Result<Json> probe(const Saved& saved, const std::shared_ptr<const TlsConfig>& tls,
                   const discovery::Resolvers& resolvers) {
  auto built = saved.account();
  if (!built) return Json{{"ok", false}, {"error", built.error().message}};
  // The report names the servers used, so discovered ones are seen with the verdict.
  Account account = TRY(discovery::resolve(*built, resolvers));
  Account defaults = TRY(Account::normalize(*built));
  if (account.imap_host != defaults.imap_host || account.smtp_host != defaults.smtp_host ||
      account.smtp_port != defaults.smtp_port) {
    // Servers that DNS named get no password until the user has seen them and saved them
    // as the account's own; the next test then logs in there.
    Json found;
    found["ok"] = false;
    found["discovered"] = true;
    found["imapHost"] = account.imap_host;
    found["imapPort"] = account.imap_port;
    found["smtpHost"] = account.smtp_host;
    found["smtpPort"] = account.smtp_port;
    common::Shown discovered{std::string(texts::kDiscoveredServers)};
    discovered.with(account.imap_host + ":" + std::to_string(account.imap_port))
        .with(account.smtp_host + ":" + std::to_string(account.smtp_port));
    found["error"] = discovered.text();
    discovered.put(found, "error");
    return found;
  }
  auto verdict = jsonp::parse(tls ? test(account, tls) : test(account));
  if (!verdict) return fail(std::string(texts::kStoreFailed));
  bool ok = true;
  std::vector<common::Shown> verdicts;
  for (auto [side, label] : {std::pair{"imap", "IMAP"}, std::pair{"smtp", "SMTP"}}) {
    const Json& v = (*verdict)[side];
    if (!(v["ok"].is_boolean() && v["ok"].get<bool>())) ok = false;
    // Each server's error is one of the mail session's own texts.
    if (const Json* e = jsonp::get(v, "error"); e && e->is_string())
      verdicts.push_back(
          common::Shown(std::string(texts::kProtocolVerdict)).with(label).with(common::Shown(e->get<std::string>())));
  }
  std::optional<common::Shown> error;
  if (verdicts.size() == 1) error = verdicts[0];
  if (verdicts.size() == 2)
    error = common::Shown(std::string(texts::kProtocolVerdicts)).with(verdicts[0]).with(verdicts[1]);
  Json out;
  out["ok"] = ok;
  out["imapHost"] = account.imap_host;
  out["imapPort"] = account.imap_port;
  out["smtpHost"] = account.smtp_host;
  out["smtpPort"] = account.smtp_port;
  if (!ok) {
    out["error"] = error ? error->text() : std::string();
    if (error) error->put(out, "error");
  }
  return out;
}

Result<Json> Desktop::email_test(const Json& params) const {
  Input in = TRY(Input::read(params));
  Saved saved = TRY(load());
  TRY(saved.check_uuid(in.uuid));
  return probe(saved, tls, resolvers);
}

}  // namespace tovira_app_server::mail::desktop
