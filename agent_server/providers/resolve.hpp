// Model resolution: a model reference becomes the endpoint, protocol, capabilities and
// credential a model client needs; role models and the models offered to sub-agents.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::providers {

using Json = tovira::platform::json::Json;

struct ResolvedModel {
  std::optional<std::string> key;  // the credential to send
  Json spec;                       // the reference completed with endpoint, protocol and capabilities
  bool local = false;              // a provider on this machine or the local network
};

struct ResolveOptions {
  // The reference was written by a model (a tool call, a schedule, a chat message), not
  // chosen by the user: an inline reference then never receives TOVIRA_LLM_KEY, so a
  // model cannot send the user's key to an address of its choosing.
  bool model_written = false;
};

inline constexpr const char* kInlineKeyVariable = "TOVIRA_LLM_KEY";

// Blocking: reads the application database.
tovira::platform::Result<ResolvedModel> resolve(const std::optional<std::filesystem::path>& database,
                                                const Json& reference, ResolveOptions options = {});

// The provider and model the user assigned to a media role ("image", "vision", "stt", "tts").
struct RoleModel {
  int64_t provider_id = 0;
  std::string model;

  // Nothing when the setting does not name a provider id >= 1 and a 1..512-byte model.
  static std::optional<RoleModel> configured(const Json& value);
  // Subscription providers serve chat only and are refused here.
  tovira::platform::Result<ResolvedModel> resolve(const std::optional<std::filesystem::path>& database) const;
};

// The models offered to sub-agents: {providerId, model, contextWindow, reasoningEfforts, vision}.
tovira::platform::Result<Json> collaborator_models(const std::optional<std::filesystem::path>& database);

// The stored Copilot account of a "github-copilot" provider, opened and parsed.
tovira::platform::Result<Json> copilot_account(const std::filesystem::path& database, int64_t provider_id);

}  // namespace tovira_app_server::providers
