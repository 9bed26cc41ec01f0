// The server front: the base method table. Initialisation, the session store requests,
// usage and provider records; every frame the runtime's own table does not take ends here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/json/json.hpp"

namespace tovira_app_server::app_server {

using Json = tovira::platform::json::Json;
using Path = std::filesystem::path;

struct Outcome {
  std::optional<Json> response;  // none for a notification
  bool shutdown = false;
};

Outcome handle_frame(std::string_view bytes, const Path& home, const std::optional<Path>& database);
Outcome dispatch(const Json& id, std::string_view method, const Json& params, const Path& home,
                 const std::optional<Path>& database);
Json error(const Json& id, int32_t code, std::string_view message);

namespace texts {
inline constexpr const char* kInvalidJson = "invalid JSON";
inline constexpr const char* kInvalidRequest = "invalid request";
inline constexpr const char* kFrameTooLarge = "invalid request: frame larger than 48 MiB";
inline constexpr const char* kMethodNotFound = "method not found";
inline constexpr const char* kInvalidParams = "invalid params";
inline constexpr const char* kBadUsageParams = "用量查询参数无效";
inline constexpr const char* kNoSuchSession = "会话不存在";
inline constexpr const char* kSessionIdRequired = "需要会话 ID";
inline constexpr const char* kVersion = "0.1.0";
}  // namespace texts

}  // namespace tovira_app_server::app_server
