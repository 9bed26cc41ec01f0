#include "agent_server/command_tool/input.hpp"

#include "agent_server/command_tool/texts.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::command_tool {

namespace json = tovira::platform::json;
namespace text = tovira::platform::text;
using tovira::platform::Result;

Json definition() {
  auto prop = [](const char* type, const char* description) {
    Json p = Json::object();
    p["type"] = type;
    p["description"] = description;
    return p;
  };
  Json props = Json::object();
  props["command"] = prop("string", "Full command line");
  props["cwd"] = prop("string", "Working directory. Defaults to the session workspace or the user's home directory");
  Json timeout = Json::object();
  timeout["type"] = "integer";
  timeout["minimum"] = 1;
  timeout["maximum"] = 1800;
  timeout["description"] =
      "Wait up to this many seconds for completion. Defaults to 60. Set it to suit the task; the user can stop while "
      "it runs.";
  props["timeout_seconds"] = std::move(timeout);
  props["reason"] = prop("string", "Explain why this command is needed to the user");
  props["session"] = prop("string",
                          "Use new to start a persistent shell in cwd. Reuse the returned shell ID to keep its "
                          "directory and environment, leaving cwd unset.");
  Json params = Json::object();
  params["type"] = "object";
  params["properties"] = std::move(props);
  params["required"] = Json::array({"command"});
  params["additionalProperties"] = false;
  Json def = Json::object();
  def["name"] = "run_command";
  def["description"] = texts::kDescription;
  def["parameters"] = std::move(params);
  return def;
}

Result<Input> Input::parse(std::string_view arguments) {
  auto invalid = [] { return std::unexpected(std::string(texts::kInvalidArguments)); };
  auto parsed = json::parse_strict(arguments);
  if (!parsed || !parsed->is_object()) return invalid();
  Input in;
  const Json* command = json::get(*parsed, "command");
  if (!command || !command->is_string()) return invalid();
  in.command = command->get<std::string>();
  auto optional_text = [&](const char* key, std::optional<std::string>& out) {
    const Json* v = json::get(*parsed, key);
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
  };
  if (!optional_text("cwd", in.cwd) || !optional_text("reason", in.reason) || !optional_text("session", in.session))
    return invalid();
  if (const Json* t = json::get(*parsed, "timeout_seconds"); t && !t->is_null()) {
    auto n = json::as_u64(*t);
    if (!n) return invalid();
    in.timeout_seconds = *n;
  }
  if (text::trim(in.command).empty() || in.command.size() > kMaxCommandBytes ||
      in.command.find('\0') != std::string::npos)
    return std::unexpected(std::string(texts::kBadCommand));
  if (auto op = forbidden_operation(in.command)) return std::unexpected(text::fill(texts::kForbidden, text::trim(*op)));
  return in;
}

std::optional<std::string> Input::shell_session() const {
  if (!session) return std::nullopt;
  auto t = text::trim(*session);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::chrono::seconds Input::timeout() const {
  if (!timeout_seconds || *timeout_seconds == 0) return std::chrono::seconds(60);
  return std::chrono::seconds(std::min<uint64_t>(*timeout_seconds, 1800));
}

}  // namespace tovira_app_server::command_tool
