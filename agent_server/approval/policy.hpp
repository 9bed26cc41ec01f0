// The approval policy of a session: when tools must ask the user first.
#pragma once

#include <optional>
#include <string_view>

#include "agent_server/approval/texts.hpp"

namespace tovira_app_server::approval {

enum class Policy { Auto, OnWrite, Always, Never, Bypass };

// "auto", "on-write" (also the empty text), "always", "never", "bypass".
std::optional<Policy> parse_policy(std::string_view name);
std::string_view policy_name(Policy policy);

inline constexpr const char* kInvalidPolicy = texts::kInvalidPolicy;

}  // namespace tovira_app_server::approval
