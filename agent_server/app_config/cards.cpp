// The two configuration tools: their definitions, the listing, and the proposal turned into
// a card; the schedule card and its fields.
#include "agent_server/app_config/app_config.hpp"
#include "agent_server/app_config/search_card.hpp"
#include "agent_server/app_config/mcp_card.hpp"
#include "agent_server/app_config/texts.hpp"

namespace tovira_app_server::app_config {

namespace json = tovira::platform::json;
using tovira::platform::Result;

namespace {

std::unexpected<std::string> fail(const char* m) { return std::unexpected(std::string(m)); }

Json typed(const char* type) { return Json::object({{"type", type}}); }

Json value_properties() {
  Json p = Json::object();
  for (const char* key : {"name", "prompt", "kind", "time"}) p[key] = typed("string");
  p["days"] = Json::object({{"type", "array"}, {"items", typed("integer")}});
  p["everyMinutes"] = typed("integer");
  for (const char* key :
       {"at", "mode", "notificationPolicy", "stopWhen", "workspace", "provider", "baseUrl", "connectionId", "address",
        "username", "imap_host", "imap_port", "smtp_host", "smtp_port", "label"})
    p[key] = typed("string");
  p["transport"] = Json::object({{"type", "string"}, {"enum", Json::array({"http", "stdio"})}});
  p["url"] = typed("string");
  p["command"] = typed("string");
  p["args"] = Json::object({{"type", "array"}, {"items", typed("string")}});
  p["oauth"] = typed("boolean");
  return p;
}

struct Field {
  const char* key;
  const char* label;
  const char* current;  // key of the task view
  bool in_rule;
  const char* fallback;
  const char* kind;
  bool required;
  std::vector<const char*> options;
};

const std::vector<Field>& schedule_fields() {
  static const std::vector<Field> fields = {
      {"name", texts::kFieldName, "name", false, "", "text", true, {}},
      {"prompt", texts::kFieldPrompt, "prompt", false, "", "text", true, {}},
      {"kind",
       texts::kFieldKind,
       "kind",
       true,
       "daily",
       "select",
       false,
       {"daily", "weekdays", "weekly", "interval", "once"}},
      {"time", texts::kFieldTime, "time", true, "09:00", "text", false, {}},
      {"days", texts::kFieldDays, "days", true, "[]", "json", false, {}},
      {"everyMinutes", texts::kFieldEveryMinutes, "everyMinutes", true, "60", "text", false, {}},
      {"at", texts::kFieldAt, "at", true, "", "text", false, {}},
      {"mode", texts::kFieldMode, "mode", false, "followup", "select", false, {"followup", "cron"}},
      {"notificationPolicy",
       texts::kFieldNotification,
       "notificationPolicy",
       false,
       "changes",
       "select",
       false,
       {"changes", "all"}},
      {"stopWhen", texts::kFieldStopWhen, "stopWhen", false, "", "text", false, {}},
      {"workspace", texts::kFieldWorkspace, "workspace", false, "", "text", false, {}},
  };
  return fields;
}

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : json::dump(v); }

Json descriptor(const Field& f, const Json& values, const Json* task) {
  std::string value = f.fallback;
  const Json* proposed = json::get(values, f.key);
  const Json* current = nullptr;
  if (task)
    current = f.in_rule ? (json::get(*task, "rule") ? json::get((*task)["rule"], f.current) : nullptr)
                        : json::get(*task, f.current);
  if (proposed && !proposed->is_null())
    value = text_of(*proposed);
  else if (current && !current->is_null())
    value = text_of(*current);
  Json d = Json::object();
  d["key"] = f.key;
  d["label"] = f.label;
  d["value"] = value;
  d["kind"] = f.kind;
  d["required"] = f.required;
  if (!f.options.empty()) {
    Json options = Json::array();
    for (const char* o : f.options) options.push_back(o);
    d["options"] = std::move(options);
  }
  return d;
}

Json member_or_null(const Json& view, const char* key) {
  const Json* v = json::get(view, key);
  return v ? *v : Json();
}

struct Proposal {
  std::string category, operation;
  std::optional<std::string> target;
  Json values = Json::object();
};

std::optional<Proposal> read_proposal(std::string_view arguments) {
  auto parsed = json::parse(arguments);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Proposal p;
  for (const auto& [key, v] : parsed->items()) {
    if (key == "category" && v.is_string()) {
      p.category = v.get<std::string>();
    } else if (key == "operation" && v.is_string()) {
      p.operation = v.get<std::string>();
    } else if (key == "targetId" && (v.is_string() || v.is_null())) {
      if (v.is_string()) p.target = v.get<std::string>();
    } else if (key == "values" && v.is_object()) {
      p.values = v;
    } else {
      return std::nullopt;
    }
  }
  if (!parsed->contains("category") || !parsed->contains("operation")) return std::nullopt;
  return p;
}

const char* operation_label(std::string_view op) {
  if (op == "save") return texts::kSaveLabel;
  if (op == "enable") return texts::kEnableLabel;
  if (op == "disable") return texts::kDisableLabel;
  return texts::kDeleteLabel;
}

}  // namespace

Json definitions(bool all_categories, bool plugins, bool search) {
  Json categories =
      all_categories ? Json::array({"schedule", "search", "email", "plugin", "mcp"}) : Json::array({"schedule"});
  if (!all_categories && search) categories.push_back("search");
  if (!all_categories && plugins) categories.push_back("plugin");
  Json category = Json::object({{"type", "string"}, {"enum", categories}});
  Json list_parameters = Json::object();
  list_parameters["type"] = "object";
  list_parameters["required"] = Json::array({"category"});
  list_parameters["additionalProperties"] = false;
  list_parameters["properties"] = Json::object({{"category", category}});
  Json configure_properties = Json::object();
  configure_properties["category"] = category;
  configure_properties["operation"] = Json::object(
      {{"type", "string"},
       {"enum", Json::array({"save", "enable", "disable", "delete", "default", "test", "install", "login"})}});
  configure_properties["targetId"] = typed("string");
  Json values = Json::object();
  values["type"] = "object";
  values["additionalProperties"] = false;
  values["properties"] = value_properties();
  configure_properties["values"] = std::move(values);
  Json configure_parameters = Json::object();
  configure_parameters["type"] = "object";
  configure_parameters["required"] = Json::array({"category", "operation"});
  configure_parameters["additionalProperties"] = false;
  configure_parameters["properties"] = std::move(configure_properties);
  Json out = Json::array();
  out.push_back(Json::object(
      {{"name", "app_config_list"}, {"description", texts::kListDescription}, {"parameters", list_parameters}}));
  out.push_back(Json::object({{"name", "app_configure"},
                              {"description", texts::kConfigureDescription},
                              {"parameters", configure_parameters}}));
  return out;
}

Result<std::string> list(const Schedules* schedules, const std::optional<std::filesystem::path>& database,
                         std::string_view arguments, const PluginRequests* plugins, const McpServers* mcp) {
  auto parsed = json::parse(arguments);
  if (!parsed || !parsed->is_object() || parsed->size() != 1) return fail(texts::kBadCategory);
  auto category = json::get_str(*parsed, "category");
  if (!category) return fail(texts::kBadCategory);
  // The card modules of these categories belong to their subsystems.
  if (*category == "search") {
    if (!database) return fail(texts::kNoSearchStore);
    return search_card::list(*database);
  }
  if (*category == "mcp") {
    if (!mcp) return fail(texts::kNoMcp);
    auto rows = mcp->read();
    if (!rows) return std::unexpected(rows.error());
    return json::dump(mcp_card::list(*rows));
  }
  if (*category == "email" || *category == "plugin") {
    if (!plugins) return fail(texts::kNoPluginStore);
    return plugin_card::list(*plugins, *category == "email");
  }
  if (*category != "schedule" || !schedules) return fail(texts::kBadCategory);
  auto tasks = schedules->list();
  if (!tasks) return std::unexpected(tasks.error());
  Json out = Json::array();
  if (tasks->is_array())
    for (const Json& view : *tasks) {
      Json entry = Json::object();
      for (const char* key : {"id", "name", "enabled", "rule", "mode", "nextRunAt"})
        entry[key] = member_or_null(view, key);
      out.push_back(std::move(entry));
    }
  return json::dump(out);
}

Result<Json> prepare(const Schedules* schedules, const std::optional<std::filesystem::path>& database,
                     std::string_view arguments, std::string_view session_id, std::string_view turn_id, int64_t now_ms,
                     const PluginRequests* plugins, const McpServers* mcp) {
  auto p = read_proposal(arguments);
  if (!p) return fail(texts::kBadProposal);
  if (p->category == "mcp") {
    if (!mcp) return fail(texts::kNoMcp);
    auto rows = mcp->read();
    if (!rows) return std::unexpected(rows.error());
    return mcp_card::prepare(*rows, p->operation, p->target, p->values, session_id, turn_id, now_ms);
  }
  if (p->category == "email" || p->category == "plugin") {
    if (!plugins) return fail(texts::kNoPluginStore);
    return plugin_card::prepare(*plugins, p->category, p->operation, p->target, p->values, session_id, turn_id, now_ms);
  }
  if (p->category == "search") {
    if (!database) return fail(texts::kNoSearchStore);
    return search_card::prepare(*database, p->operation, p->target, p->values, session_id, turn_id, now_ms);
  }
  const std::string& op = p->operation;
  if (op != "save" && op != "enable" && op != "disable" && op != "delete") return fail(texts::kBadOperation);
  if (p->category != "schedule") return fail(texts::kBadCategory);
  std::optional<Json> task;
  if (!p->target) {
    if (op != "save") return fail(texts::kMissingTask);
  } else {
    if (!schedules) return fail(texts::kNoSuchTask);
    auto tasks = schedules->list();
    if (!tasks) return std::unexpected(tasks.error());
    if (tasks->is_array())
      for (const Json& view : *tasks)
        if (json::get_str(view, "id") == std::optional<std::string_view>(*p->target)) {
          task = view;
          break;
        }
    if (!task) return fail(texts::kNoSuchTask);
  }
  Json fields = Json::array();
  if (op == "save") {
    for (const Field& f : schedule_fields()) fields.push_back(descriptor(f, p->values, task ? &*task : nullptr));
    for (const auto& [key, v] : p->values.items()) {
      bool known = false;
      for (const Field& f : schedule_fields()) known = known || key == f.key;
      if (!known) return fail(texts::kUnknownField);
    }
  } else if (!p->values.empty()) {
    return fail(texts::kNoFields);
  }
  Json card = Json::object();
  card["sessionId"] = session_id;
  card["turnId"] = turn_id;
  card["targetId"] = task ? member_or_null(*task, "id") : Json();
  card["targetName"] = task ? member_or_null(*task, "name") : Json();
  card["category"] = "schedule";
  card["categoryLabel"] = texts::kScheduleLabel;
  card["operation"] = op;
  card["operationLabel"] = operation_label(op);
  card["title"] = texts::kTitle;
  card["note"] = texts::kScheduleNote;
  card["fields"] = std::move(fields);
  card["expiresAt"] = now_ms + kCardLifetimeMs;
  return card;
}

}  // namespace tovira_app_server::app_config
