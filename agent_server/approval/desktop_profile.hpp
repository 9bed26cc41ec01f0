// The desktop's settings that the runtime takes at start-up: the approval profile and the
// command sandbox switch, read from config.json with desktop-preferences.json laid over it.
#pragma once

#include <filesystem>
#include <optional>

#include "agent_server/approval/policy.hpp"
#include "platform/json/json.hpp"

namespace tovira_app_server::approval {

// The effective settings object; none when a present file cannot be read or parsed.
std::optional<tovira::platform::json::Json> read_desktop_settings(const std::filesystem::path& home);
// "always", "bypass", "on-write" and "auto" as written; anything else or nothing gives the
// documented default "on-write"; unreadable settings give "always".
Policy desktop_profile_policy(const std::optional<tovira::platform::json::Json>& settings);
// `sandboxCommands`: on unless it is the boolean false.
bool desktop_sandbox_commands(const std::optional<tovira::platform::json::Json>& settings);

}  // namespace tovira_app_server::approval
