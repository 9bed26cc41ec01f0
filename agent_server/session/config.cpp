#include "agent_server/session/config.hpp"

namespace tovira_app_server::session {

namespace json = tovira::platform::json;
using tovira::platform::Result;

Result<SessionConfig> SessionConfig::from_json(const json::Json& config) {
  auto fields = TRY(json::Fields::of(config, "a map"));
  // Stored records written by older versions may hold any type under these keys: a value
  // of another type keeps the default rather than failing the whole session.
  auto flag = [&](std::string_view name, bool fallback) -> Result<bool> {
    const json::Json* value = TRY(fields.get(name));
    return value && value->is_boolean() ? value->get<bool>() : fallback;
  };
  SessionConfig out;
  if (const json::Json* policy = TRY(fields.get("approvalPolicy")); policy && policy->is_string())
    out.approval_policy = approval::parse_policy(policy->get_ref<const std::string&>());
  out.code_mode = TRY(flag("codeMode", false));
  out.enable_app_config = TRY(flag("enableAppConfig", true));
  out.disable_sandbox = TRY(flag("disableSandbox", false));
  out.sandbox_network = TRY(flag("sandboxNetwork", true));
  return out;
}

}  // namespace tovira_app_server::session
