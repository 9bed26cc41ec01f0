#include "agent_server/context_requests/requests.hpp"

#include "agent_server/approval/policy.hpp"
#include "agent_server/context/store.hpp"
#include "agent_server/providers/resolve.hpp"
#include "agent_server/session/config.hpp"
#include "agent_server/turn/tools.hpp"

namespace tovira_app_server::context {

namespace json = tovira::platform::json;

std::expected<Json, TurnError> session_context(const std::filesystem::path& home,
                                               const std::optional<std::filesystem::path>& database,
                                               turn::TurnServices services, std::string_view session_id_given) {
  const std::string session_id(session_id_given);
  auto resolve = [&](const Json& model) -> Json {
    auto resolved = providers::resolve(database, model);
    return resolved ? resolved->spec : model;
  };
  auto tools = [&](const Json& config, const std::string& workdir) -> Json {
    auto settings = session::SessionConfig::from_json(config).value_or(session::SessionConfig{});
    // A session in Code Mode offers its model the script tools, whatever its tool set.
    bool code_mode = services.chat_preferences ? services.chat_preferences->code_mode : settings.code_mode;
    if (code_mode) return turn::code_mode_definitions();
    // A turn builds its tool list from the session's own policy, whatever the desktop's
    // approval profile says (that one governs the approvals and the questions), so the count
    // does the same.
    approval::Policy policy = settings.approval_policy.value_or(approval::Policy::OnWrite);
    auto set = turn::session_tools(home, database, services, config, workdir, session_id,
                                   tovira::platform::time::Zone::local());
    // The skill tools the turn would offer count too: load_skill and read_skill_file while
    // the catalog holds a skill, and the enabled plugins' executable skills.
    turn::offer_skills(home, database, services, config, workdir, *set);
    // Questions follow the effective policy, as the turn offers them: the desktop's when set.
    bool ask_user = services.user_input && !session_id.starts_with("c_") &&
                    services.desktop_policy.value_or(policy) != approval::Policy::Never;
    bool cards = !session_id.starts_with("c_") && services.has_schedules && services.desktop &&
                 settings.enable_app_config && policy != approval::Policy::Never;
    set->configuration_cards = cards && services.cards;
    set->plugin_cards = set->configuration_cards && services.plugin_cards;
    return turn::tool_definitions(*set, ask_user, services.schedules.has_value(), cards, policy);
  };
  return status(home, resolve, session_id, tools);
}

}  // namespace tovira_app_server::context
