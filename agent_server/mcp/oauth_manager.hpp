// The one owner of the MCP sign-ins: the stored credentials of every protected endpoint
// (one sealed file, "mcp-oauth.enc", holding a JSON map from resource key to Record), the
// browser logins and token refreshes running, the last failure per endpoint and the
// tokens a server has refused. One lock guards it all and nothing is awaited under it.
//
// What the MCP client's HTTP transport uses is narrow: `bearer` for the token of a server
// (refreshed first when it has expired or is about to, at most one refresh per server
// however many connections ask), and on a 401 `Bearer::reject` with the response's
// WWW-Authenticate value, so the next `bearer` refreshes and the next login starts from
// the resource-metadata address the server named. `is_current` tells whether a pooled
// connection's token may still be used.
//
// A refresh that the server refuses (a 4xx answer) is final until the user signs in again
// or out; one that fails on the way (no connection, a time-out, a 5xx answer) is tried
// again after a growing pause, and a failed new login never stops the refresh of a record
// that works.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_server/mcp/oauth_flow.hpp"
#include "platform/async/task.hpp"
#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace tovira::platform::async {
class Runtime;
}

namespace tovira_app_server::mcp::oauth {

using Path = std::filesystem::path;
using Json = tovira::platform::json::Json;

inline constexpr std::uint64_t kMaxFileBytes = 4194304;
inline constexpr std::int64_t kRefreshMargin = 30;
inline constexpr std::int64_t kFirstRetry = 5;
inline constexpr std::int64_t kLongestRetry = 300;

// The credential file of an application database: beside it, so it shares the master key
// ("secret.key" in the same directory) with every other sealed value of the program.
Path credential_path(const Path& database);

struct Settings {
  flow::ClientSettings client;
  std::chrono::seconds login_limit{300};
  std::chrono::milliseconds callback_read{3000};
  // The application database whose sealed values share the key: a missing key file is
  // created for the first write only when no store under that key holds a sealed value.
  std::optional<Path> database;
};

class Manager;
struct Shared;

// The access token one connection uses.
class Bearer {
 public:
  const std::string& key() const { return key_; }
  const std::string& token() const { return token_; }
  // "Bearer {token}".
  std::string header() const { return "Bearer " + token_; }
  // Still the stored, unrefused, unexpired token of the server.
  bool is_current() const;
  // The server refused the token; `challenge` is the WWW-Authenticate value it sent.
  void reject(std::string_view challenge = {}) const;

 private:
  friend class Manager;
  Bearer(std::string key, std::string token, std::shared_ptr<Shared> shared)
      : key_(std::move(key)), token_(std::move(token)), shared_(std::move(shared)) {}
  std::string key_;
  std::string token_;
  std::shared_ptr<Shared> shared_;
};

class Manager {
 public:
  // Reads nothing yet; `runtime` runs the login and refresh tasks and must outlive them.
  Manager(Path path, tovira::platform::async::Runtime& runtime, Settings settings = {});

  const Path& path() const;

  // {"state", "error", "expiresAt"} of an endpoint.
  tovira::platform::Result<Json> status(std::string_view url) const;
  // Forgets the endpoint's tokens; {"disconnected": true}.
  tovira::platform::Result<Json> logout(std::string_view url);
  // Withdraws a running login (the browser could not be opened).
  void cancel(std::string_view url);
  // No login or token is handed out any more.
  void shutdown();

  // Starts the browser login; {"state": "authorizing", "authorizationUrl": ...}.
  tovira::platform::async::Task<tovira::platform::Result<Json>> begin(Login login);
  // The token for a connection to `url`.
  tovira::platform::async::Task<tovira::platform::Result<Bearer>> bearer(std::string url);

  // The params of "mcp/oauth/login", read strictly.
  static tovira::platform::Result<Login> parse_login(const Json& params);
  // The resource-metadata address a 401 of the endpoint named, if any.
  std::optional<std::string> challenge(std::string_view url) const;

 private:
  friend class Bearer;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tovira_app_server::mcp::oauth
