// The access token of a signed-in ChatGPT account for one model request: read from the
// provider row under the accounts lock, refreshed at the sign-in service when it expires
// within a minute, and written back with a compare-and-swap on the old sealed value.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/time/time.hpp"
#include "platform/result/result.hpp"

namespace tovira::platform::http {
class Client;
}

namespace tovira_app_server::chat_model {

struct ChatgptSettings {
  // The sign-in service (its token endpoint is "/api/accounts/oauth/token") and the API
  // base sent as the token's resource.
  std::string auth_base = "https://auth.openai.com";
  std::string api_base = "https://api.openai.com/v1";
  std::optional<std::filesystem::path> extra_ca_file;  // tests
  const tovira::platform::time::Clock* clock = &tovira::platform::time::system_clock();
};

inline constexpr int64_t kRefreshMargin = 60;           // seconds
inline constexpr std::size_t kMaxTokenAnswer = 262144;  // bytes
inline constexpr std::chrono::seconds kAuthRequestLimit{20};

// Blocking (the lock wait, SQLite and the refresh request): run it on the blocking pool.
tovira::platform::Result<std::string> chatgpt_access_token(const std::filesystem::path& database, int64_t provider_id,
                                                           const ChatgptSettings& settings);

}  // namespace tovira_app_server::chat_model
