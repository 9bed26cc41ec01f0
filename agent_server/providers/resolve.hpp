// Model resolution: a model reference becomes the endpoint, protocol, capabilities and
// credential a model client needs.
#pragma once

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

}  // namespace tovira_app_server::providers
