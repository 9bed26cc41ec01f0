// Model resolution: a model reference becomes the endpoint, protocol, capabilities and
// credential a model client needs.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/json/json.hpp"

namespace tovira_app_server::providers {

using Json = tovira::platform::json::Json;

struct ResolvedModel {
  std::optional<std::string> key;  // the credential to send
  Json spec;                       // the reference completed with endpoint, protocol and capabilities
  bool local = false;              // a provider on this machine or the local network
};

// Blocking: reads the application database.
std::expected<ResolvedModel, std::string> resolve(const std::optional<std::filesystem::path>& database,
                                                  const Json& reference);

// The provider and model the user assigned to a media role ("image", "vision", "stt", "tts").
struct RoleModel {
  int64_t provider_id = 0;
  std::string model;

  // Nothing when the setting does not name a provider id >= 1 and a 1..512-byte model.
  static std::optional<RoleModel> configured(const Json& value);
};

}  // namespace tovira_app_server::providers
