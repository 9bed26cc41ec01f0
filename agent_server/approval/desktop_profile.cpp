#include "agent_server/approval/desktop_profile.hpp"

#include <fstream>
#include <sstream>

namespace tovira_app_server::approval {

namespace json = tovira::platform::json;
using json::Json;

namespace {

// Absent file: an empty object; unreadable or not an object: none.
std::optional<Json> read_object(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return Json::object();
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  auto v = json::parse(text.str());
  if (!v || !v->is_object()) return std::nullopt;
  return *v;
}

}  // namespace

std::optional<Json> read_desktop_settings(const std::filesystem::path& home) {
  auto config = read_object(home / ".config" / "tovira" / "config.json");
  auto prefs = read_object(home / ".config" / "com.tovira.desktop" / "desktop-preferences.json");
  if (!config || !prefs) return std::nullopt;
  for (const auto& [k, v] : prefs->items()) (*config)[k] = v;
  return config;
}

Policy desktop_profile_policy(const std::optional<Json>& settings) {
  if (!settings) return Policy::Always;
  auto profile = json::get_str(*settings, "profile");
  if (profile == std::string_view("always")) return Policy::Always;
  if (profile == std::string_view("bypass")) return Policy::Bypass;
  if (profile == std::string_view("auto")) return Policy::Auto;
  return Policy::OnWrite;
}

bool desktop_sandbox_commands(const std::optional<Json>& settings) {
  if (!settings) return true;
  const Json* v = json::get(*settings, "sandboxCommands");
  return !(v && v->is_boolean() && !v->get<bool>());
}

}  // namespace tovira_app_server::approval
