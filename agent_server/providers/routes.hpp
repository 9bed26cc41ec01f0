// Service profiles, default endpoints and capability routes of providers (the member
// functions of Provider declared in provider.hpp are defined with these), and the two
// Google Vertex AI rules.
#pragma once

#include <string_view>

#include "agent_server/providers/endpoint_url.hpp"
#include "agent_server/providers/provider.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::providers {

// The published hosts of the services whose endpoints are known.
namespace hosts {
inline constexpr std::string_view kOpenai = "api.openai.com";
inline constexpr std::string_view kOpenrouter = "openrouter.ai";
inline constexpr std::string_view kAzureResourceDomain = "openai.azure.com";
inline constexpr std::string_view kGemini = "generativelanguage.googleapis.com";
inline constexpr std::string_view kAnthropic = "api.anthropic.com";
inline constexpr std::string_view kDashscope = "dashscope.aliyuncs.com";
inline constexpr std::string_view kMoonshot = "api.moonshot.cn";
inline constexpr std::string_view kVertexGlobal = "aiplatform.googleapis.com";
inline constexpr std::string_view kCopilotApi = "api.githubcopilot.com";
}  // namespace hosts

// Merges one entry into a capability object and its evidence under `label`: the seven
// known keys with acceptable values are stored (the later merge wins), the rest ignored.
void merge_capabilities(Json& capabilities, Json& evidence, const Json& entry, std::string_view label);

namespace vertex {
// "vertex" and "vertex-claude" authenticate with Google Cloud application default
// credentials and send no key.
bool uses_adc(std::string_view type);
// The official global endpoint with a well-formed project, and the path of the type.
tovira::platform::Result<void> validate_base(std::string_view type, const EndpointUrl& url);
}  // namespace vertex

}  // namespace tovira_app_server::providers

namespace tovira_app_server::providers {

// What every route of one provider and key shares, computed once: the profile, whether
// the cached metadata applies, and which model names carry the "vision" mark. The
// provider list builds one per provider instead of rescanning the model list per model.
class RouteContext {
 public:
  RouteContext(const Provider& provider, const std::optional<std::string>& key);
  Json route(std::string_view model) const;
  const std::string& profile() const { return profile_; }

 private:
  const Provider& provider_;
  std::string profile_;
  bool metadata_applies_ = false;
  std::vector<std::string> vision_marked_;  // sorted
};

}  // namespace tovira_app_server::providers
