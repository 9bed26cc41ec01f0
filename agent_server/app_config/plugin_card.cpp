// The plugin and e-mail cards: the installed plugins listed for the model, a proposal turned
// into a card for one plugin (its settings form, or an install, switch or removal to
// confirm), and a confirmed card carried out through the server's plugin requests. Secrets
// never pass through the model: a secret field is always shown empty and the model may not
// propose plugin settings at all.
#include <algorithm>

#include "agent_server/app_config/app_config.hpp"
#include "agent_server/app_config/texts.hpp"
#include "platform/text/text.hpp"

using tovira::platform::Result;

namespace tovira_app_server::app_config::plugin_card {

namespace json = tovira::platform::json;
namespace text = tovira::platform::text;

namespace {

std::unexpected<std::string> fail(const char* m) { return std::unexpected(std::string(m)); }

Json member_or_null(const Json& v, const char* key) {
  const Json* m = json::get(v, key);
  return m ? *m : Json();
}

std::string str(const Json& v, const char* key) { return std::string(json::get_str(v, key).value_or("")); }
bool flag(const Json& v, const char* key) {
  const Json* m = json::get(v, key);
  return m && m->is_boolean() && m->get<bool>();
}

Result<Json> installed(const PluginRequests& plugins) {
  Json listed = TRY(plugins.list());
  const Json* list = json::get(listed, "plugins");
  return list && list->is_array() ? *list : Json::array();
}

bool is_email(const Json& plugin) {
  return json::get_str(plugin, "pluginId") == std::optional<std::string_view>(texts::kEmailPluginId);
}

constexpr const char* kMailKeys[] = {"name", "address", "username", "imap_host", "imap_port", "smtp_host", "smtp_port"};

}  // namespace

Result<std::string> list(const PluginRequests& plugins, bool email) {
  Json out = Json::array();
  for (const Json& p : TRY(installed(plugins))) {
    if (email && !is_email(p)) continue;
    Json entry = Json::object();
    entry["id"] = member_or_null(p, "uuid");
    for (const char* key : {"pluginId", "name", "source", "enabled", "permissions", "missingConfig"})
      entry[key] = member_or_null(p, key);
    Json accounts = Json::array();
    if (const Json* c = json::get(p, "connections"); c && c->is_array())
      for (const Json& a : *c)
        accounts.push_back(Json::object({{"id", member_or_null(a, "uuid")},
                                         {"name", member_or_null(a, "name")},
                                         {"missingConfig", member_or_null(a, "missingConfig")}}));
    entry["connections"] = std::move(accounts);
    out.push_back(std::move(entry));
  }
  return json::dump(out);
}

Result<Json> prepare(const PluginRequests& plugins, std::string_view category, std::string_view operation,
                     const std::optional<std::string>& target, const Json& values, std::string_view session_id,
                     std::string_view turn_id, int64_t now_ms) {
  bool install = category == "plugin" && operation == "install";
  std::optional<Json> plugin;
  if (install) {
    if (target || !values.empty()) return fail(texts::kPathOnlyOnCard);
  } else {
    for (const Json& p : TRY(installed(plugins))) {
      bool match =
          category == "email"
              ? is_email(p) && (!target || json::get_str(p, "uuid") == std::optional<std::string_view>(*target))
              : target && json::get_str(p, "uuid") == std::optional<std::string_view>(*target);
      if (match) {
        plugin = p;
        break;
      }
    }
    if (!plugin) return fail(texts::kNoSuchPlugin);
  }
  bool email = plugin && is_email(*plugin);
  const char* label = nullptr;
  if (install)
    label = texts::kInstallLabel;
  else if (operation == "save")
    label = texts::kSaveLabel;
  else if (operation == "enable")
    label = texts::kEnableLabel;
  else if (operation == "disable")
    label = texts::kDisableLabel;
  else if (operation == "delete" && json::get_str(*plugin, "source") != std::optional<std::string_view>("builtin") &&
           !email)
    label = texts::kDeleteLabel;
  else if (operation == "test" && email)
    label = texts::kTestLabel;
  if (!label) return fail(texts::kUnsupportedOperation);

  Json fields = Json::array();
  std::string account;
  Json details = Json::array();
  if (install) {
    fields.push_back(Json::object(
        {{"key", "path"}, {"label", texts::kPathLabel}, {"kind", "text"}, {"value", ""}, {"required", true}}));
  } else if (operation == "save") {
    for (const auto& [key, v] : values.items()) {
      bool allowed = false;
      if (email)
        for (const char* k : kMailKeys) allowed = allowed || key == k;
      else
        allowed = key == "connectionId";
      if (!allowed || !v.is_string()) return fail(texts::kSecretsOnCard);
    }
    const Json* channels = json::get(*plugin, "channels");
    if (channels && json::as_i64(*channels).value_or(0) > 0) {
      const Json* accounts = json::get(*plugin, "connections");
      std::optional<std::string> chosen;
      if (auto proposed = json::get_str(values, "connectionId"))
        chosen = std::string(*proposed);
      else if (accounts && accounts->is_array() && accounts->size() == 1)
        chosen = str((*accounts)[0], "uuid");
      if (!chosen) return fail(texts::kChooseAccount);
      const Json* found = nullptr;
      if (accounts && accounts->is_array())
        for (const Json& a : *accounts)
          if (json::get_str(a, "uuid") == std::optional<std::string_view>(*chosen)) found = &a;
      if (!found) return fail(texts::kNoSuchAccount);
      account = *chosen;
      if (auto name = json::get_str(*found, "name")) details.push_back(std::string(*name));
    } else if (values.contains("connectionId")) {
      return fail(texts::kNoAccounts);
    }
    Json form = TRY(plugins.config(str(*plugin, "uuid"), account));
    const Json* list = json::get(form, "fields");
    if (!list || !list->is_array()) return fail(texts::kBadPluginForm);
    if (email)
      for (const auto& [key, v] : values.items()) {
        bool known = false;
        for (const Json& f : *list) known = known || (str(f, "key") == key && !flag(f, "secret"));
        if (!known) return fail(texts::kUnknownMailField);
      }
    for (const Json& f : *list) {
      std::string key = str(f, "key");
      std::string description = str(f, "description");
      bool secret = flag(f, "secret");
      Json field = Json::object();
      field["key"] = key;
      field["label"] = description.empty() ? key : description;
      field["kind"] = secret ? "password" : "text";
      // A secret is never shown, not even to the user who set it.
      auto proposed = json::get_str(values, key);
      field["value"] = secret ? std::string() : proposed ? std::string(*proposed) : str(f, "value");
      field["secret"] = secret;
      field["required"] = flag(f, "required");
      field["isSet"] = flag(f, "isSet");
      fields.push_back(std::move(field));
    }
  } else if (!values.empty()) {
    return fail(texts::kNoFields);
  }
  if (plugin)
    if (const Json* permissions = json::get(*plugin, "permissions"); permissions && permissions->is_array())
      for (const Json& p : *permissions)
        if (p.is_string()) details.push_back(p);
  Json card = Json::object();
  card["sessionId"] = session_id;
  card["turnId"] = turn_id;
  card["targetId"] = plugin ? member_or_null(*plugin, "uuid") : Json();
  card["targetName"] = plugin ? member_or_null(*plugin, "name") : Json();
  card["connectionId"] = account;
  card["category"] = email ? "email" : "plugin";
  card["categoryLabel"] = email ? texts::kEmailLabel : texts::kPluginLabel;
  card["operation"] = operation;
  card["operationLabel"] = label;
  card["title"] = texts::kTitle;
  card["note"] = install ? texts::kInstallNote : texts::kPluginNote;
  card["noteDetails"] = std::move(details);
  card["fields"] = std::move(fields);
  card["expiresAt"] = now_ms + kCardLifetimeMs;
  return card;
}

Result<std::vector<std::pair<std::string, std::string>>> form(const Json& card, const Json& answer) {
  const Json* fields = json::get(card, "fields");
  const Json* values = json::get(answer, "values");
  if (!fields || !fields->is_array() || !values || !values->is_object() || values->size() != fields->size())
    return fail(texts::kBadForm);
  std::vector<std::pair<std::string, std::string>> out;
  for (const Json& f : *fields) {
    auto key = json::get_str(f, "key");
    if (!key) return fail(texts::kBadForm);
    auto value = json::get_str(*values, *key);
    if (!value) return fail(texts::kBadForm);
    bool blank = text::trim(*value).empty();
    if (flag(f, "required") && !flag(f, "isSet") && blank) return fail(texts::kFillRequired);
    // An empty secret keeps the stored one.
    if (flag(f, "secret") && blank) continue;
    out.emplace_back(std::string(*key), std::string(*value));
  }
  return out;
}

Result<void> apply(const Cards& cards, const Json& card, const Json& answer) {
  TRY(validate_card(card, cards));
  if (!cards.plugins) return fail(texts::kNoPluginStore);
  const PluginRequests& plugins = *cards.plugins;
  std::string target = str(card, "targetId");
  bool email = json::get_str(card, "category") == std::optional<std::string_view>("email");
  std::string op = str(card, "operation");
  if (op == "install") {
    auto pairs = TRY(form(card, answer));
    if (pairs.empty()) return fail(texts::kMissingPath);
    TRY(plugins.install(pairs[0].second));
    return {};
  }
  // An e-mail card's test, and the enabling that follows a passed one, come after the
  // change, in `respond`.
  if (email && (op == "test" || op == "enable")) return {};
  if (email && op == "save") {
    auto pairs = TRY(form(card, answer));
    std::sort(pairs.begin(), pairs.end());
    Json changes = Json::object();
    for (auto& [key, value] : pairs) changes[key] = std::move(value);
    return plugins.save_mail(Json::object({{"uuid", target}, {"changes", std::move(changes)}}));
  }
  if (op == "save") {
    auto pairs = TRY(form(card, answer));
    if (pairs.empty()) return {};
    return plugins.save_fields(target, str(card, "connectionId"), pairs);
  }
  if (op == "enable" || op == "disable") {
    TRY(plugins.toggle(target, op == "enable"));
    return {};
  }
  if (op == "delete" && !email) {
    TRY(plugins.remove(target));
    return {};
  }
  return fail(texts::kUnsupportedOperation);
}

Result<std::string> respond(const Cards& cards, std::string_view id, const Json& answer) {
  // One answer at a time: a second one waits for this one's outcome instead of racing it.
  auto in_flight = cards.registry.start(id);
  if (!in_flight) return fail(texts::kRequestGone);
  auto card = cards.registry.snapshot(id);
  if (!card) return fail(texts::kRequestGone);
  if (!validate_card(*card, cards)) return fail(texts::kRequestGone);
  if (flag(answer, "cancel")) {
    auto done = cards.registry.respond_with(
        id, [](const Json&) -> Result<std::string> { return std::string(texts::kCancelled); });
    if (!done) return std::unexpected(done.error());
    return std::string(texts::kCancelled);
  }
  // The change runs outside the registry's lock (an installation copies a whole folder);
  // the in-flight mark keeps the card from being answered twice meanwhile.
  TRY(apply(cards, *card, answer));
  std::string result = texts::kPluginUpdated;
  std::string op = str(*card, "operation");
  if (json::get_str(*card, "category") == std::optional<std::string_view>("email") && op != "disable") {
    auto target = json::get_str(*card, "targetId");
    if (!target) return fail(texts::kNoMailPlugin);
    TRY(validate_card(*card, cards));
    bool passed = TRY(cards.plugins->test_mail(*target, op != "test"));
    if (op == "test")
      result = passed ? texts::kMailTestPassed : texts::kMailTestFailed;
    else if (op == "save" && !passed)
      result = texts::kMailSavedUntested;
    else if (op == "enable" && !passed)
      return fail(texts::kMailEnableFailed);
  }
  auto delivered = cards.registry.respond_with(id, [&](const Json& current) -> Result<std::string> {
    TRY(validate_card(current, cards));
    return result;
  });
  // A change that was stored is reported as stored, even when the waiting call has gone.
  if (!delivered) return result;
  return delivered;
}

}  // namespace tovira_app_server::app_config::plugin_card

namespace tovira_app_server::app_config {

Result<void> PluginRequests::save_mail(const Json&) const {
  return std::unexpected(std::string(texts::kNoPluginStore));
}
Result<bool> PluginRequests::test_mail(std::string_view, bool) const {
  return std::unexpected(std::string(texts::kNoPluginStore));
}

}  // namespace tovira_app_server::app_config
