#include "agent_server/code_mode/reply.hpp"

#include "platform/json/json.hpp"

namespace tovira_app_server::code_mode {

namespace json = tovira::platform::json;
using tovira::platform::Result;

std::string tool_reply(const Reply& result) {
  json::Json out = json::Json::object();
  if (result) {
    out["ok"] = true;
    out["value"] = *result;
  } else {
    out["ok"] = false;
    out["error"] = result.error().message;
  }
  return json::dump(out);
}

std::string load_reply(const Reply& result) {
  json::Json out = json::Json::object();
  if (result)
    out["Ok"] = *result;
  else
    out["Err"] = result.error().message;
  return json::dump(out);
}

Result<std::vector<Invocation>> parse_invocations(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error().message);
  if (!parsed->is_array()) return std::unexpected(json::invalid_type(*parsed, "a sequence"));
  std::vector<Invocation> calls;
  calls.reserve(parsed->size());
  for (const auto& item : *parsed) {
    auto fields = json::Fields::of(item, "struct Invocation", {"name", "arguments"});
    if (!fields) return std::unexpected(fields.error().message);
    auto name = fields->string("name");
    if (!name) return std::unexpected(name.error().message);
    auto arguments = fields->string("arguments");
    if (!arguments) return std::unexpected(arguments.error().message);
    calls.push_back(Invocation{std::move(*name), std::move(*arguments)});
  }
  return calls;
}

}  // namespace tovira_app_server::code_mode
