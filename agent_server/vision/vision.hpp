// Images for a model that cannot see them: whether images go to the main model directly,
// and the vision-role model that describes them otherwise.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "agent_server/chat_model/usage.hpp"
#include "agent_server/providers/resolve.hpp"
#include "platform/async/task.hpp"
#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace tovira::platform::async {
class Runtime;
}

namespace tovira_app_server::vision {

using Json = tovira::platform::json::Json;

bool use_direct_images(const Json& profile, const Json* model_sees_images);

struct Fallback {
  providers::RoleModel model;
  std::filesystem::path database;

  static std::optional<Fallback> configured(const std::optional<std::filesystem::path>& database, const Json* setting);

  // The framed description of one message's images (Base64 texts) by the vision-role
  // model, or a message. The role model is resolved on `executor`'s blocking pool (in
  // place without one); the request's tokens go to `usage`; the whole stream is bounded
  // by `limit`. Dropping the wait abandons the request.
  tovira::platform::async::Task<tovira::platform::Result<std::string>> describe(
      Json images, chat_model::TokenUsage& usage, tovira::platform::async::Runtime* executor,
      std::chrono::milliseconds limit = kDescribeLimit) const;

  static constexpr std::chrono::milliseconds kDescribeLimit{120'000};
};

}  // namespace tovira_app_server::vision
