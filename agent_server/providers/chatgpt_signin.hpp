// ChatGPT account sign-in and sign-out: the browser flow (PKCE, state and nonce, the
// loopback callback, the code exchange, the identity-token check against the service's
// published keys), the provider save of the signed-in account, the revocation and the
// clearing of a stored account, and the bridge request that serves both from the page.
// The service's addresses are settings that tests replace when they build a Service.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_server/providers/chatgpt.hpp"
#include "agent_server/rpc/rpc.hpp"
#include "platform/async/task.hpp"
#include "platform/url/url.hpp"
#include "platform/result/result.hpp"

namespace tovira::platform::async {
class Runtime;
}
namespace tovira::platform::http {
class Client;
struct Request;
}  // namespace tovira::platform::http

namespace tovira_app_server::providers::chatgpt {

inline constexpr std::string_view kAuthOrigin = "https://auth.openai.com";
inline constexpr std::string_view kApiBase = "https://api.openai.com/v1";
inline constexpr std::string_view kCallbackPath = "/auth/callback";
inline constexpr std::string_view kScope =
    "openid profile email offline_access resource.invoke chatgpt.tokens.use.direct";
inline constexpr std::string_view kNewClientId = "dynamic_agent_client";
inline constexpr std::string_view kAgentName = "Tovira";
inline constexpr std::size_t kMaxAnswerBytes = 262144;
inline constexpr std::chrono::seconds kRequestLimit{20};
inline constexpr std::chrono::seconds kCallbackRead{3};

struct Service {
  std::string auth_origin{kAuthOrigin};  // scheme and host, no trailing slash
  std::string api_base{kApiBase};
  std::optional<Path> extra_ca_file;  // tests
  std::chrono::seconds callback_limit{300};
  const tovira::platform::time::Clock* clock = &tovira::platform::time::system_clock();
};

// Opens a URL in the user's browser without waiting for it; the desktop supplies it.
using Opener = std::function<tovira::platform::Result<void>(const std::string& url)>;
// The system handler (xdg-open) with a small explicit environment.
Opener system_opener();

// ---- the authorization-service client ------------------------------------------------

tovira::platform::Result<std::shared_ptr<tovira::platform::http::Client>> http_client(const Service& service);
// Sends and reads a JSON answer under the size cap; a status outside 2xx is reported as
// such before any of its body is read.
tovira::platform::async::Task<tovira::platform::Result<Json>> read_json(tovira::platform::http::Client& client,
                                                                        tovira::platform::http::Request request);
using tovira::platform::url::form_encode;
using tovira::platform::url::FormPairs;
tovira::platform::async::Task<tovira::platform::Result<Json>> token_request(tovira::platform::http::Client& client,
                                                                            const Service& service,
                                                                            const FormPairs& pairs);

// ---- identity tokens -------------------------------------------------------------------

// The claims of an ID token signed (RS256, 2048 to 8192 bits) by a key of `keys`, for
// `client_id`, issued by the service, carrying `nonce` and not expired.
tovira::platform::Result<Json> validate_identity(std::string_view id_token, std::string_view client_id,
                                                 std::string_view nonce, const Json& keys, const Service& service);

// ---- sign-in ---------------------------------------------------------------------------

// 43 characters of URL-safe Base64 from 32 random bytes.
tovira::platform::Result<std::string> random();
// The installation's "urn:uuid:..." id, created once in provider_login_host.
tovira::platform::Result<std::string> host_id(const Path& database);
tovira::platform::Result<std::string> authorization_url(const Service& service, std::string_view host,
                                                        std::string_view redirect, std::string_view state,
                                                        std::string_view nonce, std::string_view verifier,
                                                        const std::optional<Account>& existing);

// The browser sign-in; runs on the caller's strand, its database work on `runtime`'s
// blocking pool.
tovira::platform::async::Task<tovira::platform::Result<Account>> connect(tovira::platform::async::Runtime& runtime,
                                                                         const Path& database,
                                                                         std::optional<Account> existing, Opener open,
                                                                         Service service);
// What "provider/chatgpt/connect" asks: the provider to sign in again (`providerId` an
// integer above 0), or else a new provider and its model (`model`, trimmed: 1 to 160 ASCII
// letters, digits, ".", "_", ":" or "-"); params that name neither are refused.
struct ConnectRequest {
  std::optional<int64_t> provider_id;
  std::string model;  // for a new provider
  static tovira::platform::Result<ConnectRequest> read(const Json& params);
};
// Reads and checks the request, runs connect and saves the provider (on the blocking pool).
tovira::platform::async::Task<tovira::platform::Result<Json>> connect_provider(
    tovira::platform::async::Runtime& runtime, const Path& database, Json params, Opener open, Service service);
// Revokes and clears the stored account under the accounts lock; {"revoked": bool}.
tovira::platform::async::Task<tovira::platform::Result<Json>> disconnect_provider(
    tovira::platform::async::Runtime& runtime, const Path& database, int64_t provider_id, Service service);

// "provider/chatgpt/connect" and "provider/chatgpt/disconnect" as the request table runs
// them (the provider id of a sign-out already read): the answer, or the failure (every one
// internal). Pass named values: g++ 12 destroys a temporary argument of a co_awaited call twice.
tovira::platform::async::Task<rpc::Answer<Json>> connect_request(tovira::platform::async::Runtime& runtime,
                                                                 std::optional<Path> database, Json params, Opener open,
                                                                 Service service);
tovira::platform::async::Task<rpc::Answer<Json>> disconnect_request(tovira::platform::async::Runtime& runtime,
                                                                    std::optional<Path> database, int64_t provider_id,
                                                                    Service service);

}  // namespace tovira_app_server::providers::chatgpt
