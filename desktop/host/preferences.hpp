// Desktop preferences: config.json (read only) with desktop-preferences.json laid over it,
// the desktop_preferences command, and the JSON object file helpers the host uses.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "desktop/host/host.hpp"
#include "platform/result/result.hpp"

namespace tovira_desktop {

// A missing file is an empty object; anything but one JSON object is an error.
tovira::platform::Result<Json> read_object(const Path& path);
// Pretty-printed (two spaces), owner-only, flushed, then renamed over the target.
tovira::platform::Result<void> write_preferences(const Path& path, const Json& object);
// The approval profile name handed to the runtime.
std::string desktop_policy(const Json* value);
bool valid_roles(const Json& value);
// Keeps only the sixteen settings keys, in their order.
Json settings_only(const Json& object);
// config.json with the preferences laid over it, `sandboxCommands` always present.
Json effective_settings(const Json& config, const Json& preferences);
// Pushes the profile, roles and chat preferences of the effective settings to the runtime.
std::optional<std::string> push_settings(const tovira_app_server::runtime::Runtime& runtime, const Json& effective);
// The language the engine draws its own parts of the pages in: Chinese, or else English.
void show_pages_in(bool chinese);

// `sandboxCommands` of the effective settings: true unless it is the boolean false.
bool sandbox_commands(const Json& effective);

// The command body (window check done by the caller).
tovira::platform::Result<Json> desktop_preferences(DesktopHost& host, const std::optional<Json>& patch);

}  // namespace tovira_desktop
