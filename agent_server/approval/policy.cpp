#include "agent_server/approval/policy.hpp"

namespace tovira_app_server::approval {

std::optional<Policy> parse_policy(std::string_view name) {
  if (name == "auto") return Policy::Auto;
  if (name == "on-write" || name.empty()) return Policy::OnWrite;
  if (name == "always") return Policy::Always;
  if (name == "never") return Policy::Never;
  if (name == "bypass") return Policy::Bypass;
  return std::nullopt;
}

std::string_view policy_name(Policy policy) {
  switch (policy) {
    case Policy::Auto: return "auto";
    case Policy::OnWrite: return "on-write";
    case Policy::Always: return "always";
    case Policy::Never: return "never";
    case Policy::Bypass: return "bypass";
  }
  return "on-write";
}

}  // namespace tovira_app_server::approval
