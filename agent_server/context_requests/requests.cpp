#include "agent_server/context_requests/requests.hpp"

#include "agent_server/approval/policy.hpp"
#include "agent_server/context/store.hpp"
#include "agent_server/providers/resolve.hpp"
#include "agent_server/turn/tools.hpp"

namespace tovira_app_server::context {

namespace json = tovira::platform::json;

std::expected<Json, TurnError> session_context(const std::filesystem::path& home,
                                               const std::optional<std::filesystem::path>& database,
                                               turn::TurnServices services, const Json& params) {
  std::string session_id;
  if (auto s = json::get_str(params, "sessionId")) session_id = *s;
  auto resolve = [&](const Json& model) -> Json {
    auto resolved = providers::resolve(database, model);
    return resolved ? resolved->spec : model;
  };
  auto tools = [&](const Json& config, const std::string& workdir) -> Json {
    // A session in Code Mode offers its model the script tools, whatever its tool set.
    const Json* code = json::get(config, "codeMode");
    bool code_mode = services.chat_preferences ? services.chat_preferences->code_mode
                                               : code && code->is_boolean() && code->get<bool>();
    if (code_mode) return turn::code_mode_definitions();
    // A turn builds its tool list from the session's own policy, whatever the desktop's
    // approval profile says (that one governs the approvals and the questions), so the count
    // does the same.
    approval::Policy policy = approval::Policy::OnWrite;
    if (auto parsed = approval::parse_policy(json::get_str(config, "approvalPolicy").value_or(""))) policy = *parsed;
    auto set = turn::session_tools(home, database, services, config, workdir, session_id,
                                   tovira::platform::time::Zone::local());
    // Questions follow the effective policy, as the turn offers them: the desktop's when set.
    bool ask_user = services.user_input && !session_id.starts_with("c_") &&
                    services.desktop_policy.value_or(policy) != approval::Policy::Never;
    const Json* app_config = json::get(config, "enableAppConfig");
    bool cards = !session_id.starts_with("c_") && services.has_schedules && services.desktop &&
                 !(app_config && app_config->is_boolean() && !app_config->get<bool>()) &&
                 policy != approval::Policy::Never;
    set->configuration_cards = cards && services.cards;
    set->plugin_cards = set->configuration_cards && services.plugin_cards;
    return turn::tool_definitions(*set, ask_user, services.schedules.has_value(), cards, policy);
  };
  return status(home, resolve, session_id, tools);
}

}  // namespace tovira_app_server::context
