#include "agent_server/context/context.hpp"

#include "platform/text/text.hpp"

namespace tovira_app_server::context {

namespace json = tovira::platform::json;

std::string protocol(const Json& route) {
  auto p = json::get_str(route, "apiProtocol");
  return p && !p->empty() ? std::string(*p) : std::string("chat-completions");
}

Json scope(const Json& route) {
  Json out = Json::object();
  const Json* id = json::get(route, "providerId");
  out["providerId"] = id ? json::as_i64(*id).value_or(0) : 0;
  const Json* model = json::get(route, "model");
  out["model"] = model ? *model : Json();
  std::string base;
  if (auto b = json::get_str(route, "baseUrl")) base = std::string(tovira::platform::text::trim(*b));
  while (!base.empty() && base.back() == '/') base.pop_back();
  out["baseUrl"] = base;
  out["apiProtocol"] = protocol(route);
  const Json* effort = json::get(route, "reasoningEffort");
  out["reasoningEffort"] = effort ? *effort : Json();
  return out;
}

uint64_t last_input(const Json& config, const Json& route) {
  const Json* usage = json::get(config, "contextUsage");
  if (!usage || usage->is_null()) return 0;
  const Json* used_model = json::get(*usage, "model");
  const Json* config_model = json::get(config, "model");
  if ((used_model ? *used_model : Json()) != (config_model ? *config_model : Json())) return 0;
  if (const Json* r = json::get(*usage, "route"); r && !r->is_null())
    if (scope(route) != *r) return 0;
  const Json* input = json::get(*usage, "input");
  if (!input) return 0;
  return json::as_u64(*input).value_or(0);
}

}  // namespace tovira_app_server::context
