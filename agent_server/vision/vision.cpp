/*
 * Decides from a model's profile and an optional flag whether images go to it directly, and builds
 * the fallback from the role setting and database path.
 */
#include "agent_server/vision/vision.hpp"

namespace tovira_app_server::vision {

namespace json = tovira::platform::json;

bool use_direct_images(const Json& profile, const Json* model_sees_images) {
  const Json* caps = json::get(profile, "capabilities");
  auto vision = caps ? json::get_str(*caps, "vision") : std::nullopt;
  if (vision == "supported") return true;
  if (vision == "unsupported") return false;
  // A missing or other capability leaves it to the flag, where only an explicit false refuses:
  // null or a non-boolean counts as true.
  return !(model_sees_images && model_sees_images->is_boolean() && !model_sees_images->get<bool>());
}

std::optional<Fallback> Fallback::configured(const std::optional<std::filesystem::path>& database,
                                             const Json* setting) {
  if (!setting) return std::nullopt;
  auto model = providers::RoleModel::configured(*setting);
  if (!model || !database) return std::nullopt;
  return Fallback{*model, *database};
}

}  // namespace tovira_app_server::vision
