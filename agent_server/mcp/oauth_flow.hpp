// The OAuth 2.1 steps of signing in to an HTTP MCP server, without any state of their own:
// which URLs the flow accepts (https, or http to a loopback host only) and the keys that
// name an endpoint or an issuer; discovery of the authorization server from the server's
// Bearer challenge and the protected-resource, authorization-server and OpenID documents;
// dynamic client registration, PKCE S256 and the authorization address; the token request
// for the code and refresh grants. Every failure is the user-facing text to show.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async/task.hpp"
#include "platform/url/url.hpp"
#include "platform/result/result.hpp"

namespace tovira::platform::http {
class Client;
struct Headers;
}  // namespace tovira::platform::http

namespace tovira_app_server::mcp::oauth {

// The stored credentials of one protected endpoint.
struct Record {
  std::string resource;
  std::string clientId;
  std::string clientSecret;
  std::string tokenEndpoint;
  std::string tokenAuth;
  std::string accessToken;
  std::string refreshToken;
  std::int64_t expiresAt = 0;
  bool operator==(const Record&) const = default;
};

// The settings of one sign-in ("mcp/oauth/login" params).
struct Login {
  std::string url;
  std::string clientId;
  std::string clientSecret;
  std::string scope;
  std::uint16_t redirectPort = 0;
};

// Whole seconds since the epoch; 0 before it.
std::int64_t now();

namespace flow {

inline constexpr std::chrono::seconds kRequestLimit{15};
inline constexpr std::size_t kMaxBody = 1048576;
inline constexpr std::string_view kCallbackPath = "/oauth/callback";

using tovira::platform::url::Url;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// How the flow reaches OAuth services; tests add their CA here.
struct ClientSettings {
  std::optional<std::filesystem::path> extra_ca_file;
};

tovira::platform::Result<Url> safe_url(std::string_view text);
tovira::platform::Result<std::string> resource_key(std::string_view text);
tovira::platform::Result<std::string> issuer_key(std::string_view text);
enum class Placement { inserted, appended };
Url well_known(const Url& url, std::string_view name, Placement placement);

tovira::platform::Result<std::shared_ptr<tovira::platform::http::Client>> http_client(
    const ClientSettings& settings = {});

// A response as the flow sees it: the status and headers, and the body only of a 2xx answer.
struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  enum class Body { complete, too_large, failed } body_state = Body::complete;
};
// Sends one request (15 s in all, no redirects followed, no retry); `unreachable` is the
// text when no response head arrives.
tovira::platform::async::Task<tovira::platform::Result<Answer>> send(tovira::platform::http::Client& client,
                                                                     std::string method, std::string url, Pairs headers,
                                                                     std::string body, std::string unreachable);
// GET with no header of its own.
tovira::platform::async::Task<tovira::platform::Result<Answer>> request(tovira::platform::http::Client& client,
                                                                        std::string method, const Url& url);
// The JSON body of a 2xx answer, parsed strictly (a key given twice is refused).
tovira::platform::Result<std::string> json_body(const Answer& answer);

// "resource_metadata" and "scope" of the first Bearer challenge.
std::map<std::string, std::string> challenge_params(const std::vector<std::pair<std::string, std::string>>& headers);

struct AuthorizationServer {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::optional<std::string> registration_endpoint;
  std::vector<std::string> scopes_supported;
  std::vector<std::string> code_challenge_methods_supported;
  std::vector<std::string> token_endpoint_auth_methods_supported;
  bool authorization_response_iss_parameter_supported = false;
};
struct ProtectedResource {
  std::string resource;
  std::vector<std::string> authorization_servers;
  std::vector<std::string> scopes_supported;
};
tovira::platform::Result<ProtectedResource> parse_protected_resource(std::string_view text);
tovira::platform::Result<AuthorizationServer> parse_authorization_server(std::string_view text);

struct Discovery {
  AuthorizationServer server;
  std::string scope;
};
// `hint`: a resource-metadata address a 401 of the server named earlier, used when the
// probe names none.
tovira::platform::async::Task<tovira::platform::Result<Discovery>> discover(tovira::platform::http::Client& client,
                                                                            std::string key, std::string hint = {});

struct Authorization {
  std::string authorization_url;
  std::string state;
  std::string code_verifier;
  Url redirect_uri;
  std::string issuer;
  Record record;
  bool iss_parameter_supported = false;
};

tovira::platform::Result<std::string> nonce();
std::string code_challenge(std::string_view verifier);
// The method the token requests use; `registered` is absent for a configured client.
tovira::platform::Result<std::string> token_auth(const std::optional<std::string>& registered,
                                                 const std::string& secret, const AuthorizationServer& server);
// The endpoint's own query pairs (less the ones the flow sets) and then the flow's.
std::string authorization_url(const Url& endpoint, const Pairs& pairs);
tovira::platform::async::Task<tovira::platform::Result<Authorization>> prepare(tovira::platform::http::Client& client,
                                                                               std::string key, Login login,
                                                                               Url redirect, std::string hint = {});
bool valid_callback_issuer(const Authorization& authorization, const std::optional<std::string>& iss);

// A failed token request: its text, and whether the server refused the grant or the
// client (a 4xx answer) or the record cannot work at all, which asking again will not
// change, as opposed to a failure that may pass (no connection, a time-out, a 5xx answer).
struct TokenFailure {
  std::string text;
  bool final = false;
};
// The token request for any grant; the new tokens are written into `record`.
tovira::platform::async::Task<std::expected<void, TokenFailure>> exchange(tovira::platform::http::Client& client,
                                                                          Record& record, Pairs form);
// The token answer applied to a record (the part of exchange that needs no network).
tovira::platform::Result<void> apply_token(std::string_view body, Record& record);
// The HTTP Basic credentials of client_secret_basic.
std::string basic_credentials(std::string_view id, std::string_view secret);
tovira::platform::async::Task<tovira::platform::Result<Record>> authorization_code(
    tovira::platform::http::Client& client, Authorization authorization, std::string code);
tovira::platform::async::Task<std::expected<Record, TokenFailure>> refresh(tovira::platform::http::Client& client,
                                                                           Record record);

}  // namespace flow
}  // namespace tovira_app_server::mcp::oauth
