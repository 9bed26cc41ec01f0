// Images for a model that cannot see them: whether images go to the main model directly,
// and the vision-role model that describes them otherwise.
#pragma once

#include <filesystem>
#include <optional>

#include "agent_server/providers/resolve.hpp"
#include "platform/json/json.hpp"

namespace tovira_app_server::vision {

using Json = tovira::platform::json::Json;

bool use_direct_images(const Json& profile, const Json* model_sees_images);

struct Fallback {
  providers::RoleModel model;
  std::filesystem::path database;

  static std::optional<Fallback> configured(const std::optional<std::filesystem::path>& database, const Json* setting);
};

}  // namespace tovira_app_server::vision
