// Client registration, the PKCE authorization address, the callback's issuer check and the
// token requests of the code and refresh grants.
#include <limits>

#include "agent_server/mcp/oauth_flow.hpp"
#include "agent_server/mcp/oauth_texts.hpp"
#include "agent_server/oauth_loopback/oauth_loopback.hpp"
#include "platform/base64/base64.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/http/http.hpp"
#include "platform/json/json.hpp"
#include "platform/result/result.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::mcp::oauth::flow {

namespace http = tovira::platform::http;
namespace json = tovira::platform::json;
namespace url = tovira::platform::url;
namespace text = tovira::platform::text;
namespace async = tovira::platform::async;
namespace crypto = tovira::platform::crypto;
namespace base64 = tovira::platform::base64;
using tovira::platform::Result;

namespace {

std::unexpected<std::string> failure(std::string_view message) { return std::unexpected(std::string(message)); }

// What a registration answer yields for prepare. An empty client_secret stands for a client
// without one, and an absent method leaves the choice to token_auth.
struct Registered {
  std::string client_id;
  std::string client_secret;
  std::optional<std::string> method;
};

Result<Registered> parse_registered(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed || !parsed->is_object()) return failure(texts::kFormat);
  auto fields = json::Fields::of(*parsed, "struct");
  if (!fields) return failure(texts::kFormat);
  Registered r;
  // client_id is the one field that must be present. A blank value still passes here and is
  // refused later in prepare, after trimming.
  auto id = fields->string("client_id");
  if (!id) return failure(texts::kFormat);
  r.client_id = std::move(*id);
  auto secret = fields->get("client_secret");
  if (!secret) return failure(texts::kFormat);
  // A missing key leaves client_secret empty, while a key that is present must hold a string.
  if (*secret) {
    auto s = json::as_str(**secret);
    if (!s) return failure(texts::kFormat);  // null included
    r.client_secret = std::string(*s);
  }
  auto method = fields->opt_string("token_endpoint_auth_method");
  if (!method) return failure(texts::kFormat);
  r.method = std::move(*method);
  return r;
}

// Accepts tab and the bytes 32 to 126, so CR, LF, DEL and everything from 128 up are refused: a
// line break in the value would end the header line that carries it. The loop variable is unsigned
// because a plain char may be negative for bytes such as 0xE9. An empty value passes, so
// apply_token checks for blank tokens separately.
bool header_value(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
  return true;
}

std::string fill_status(int status) { return text::fill(texts::kStatus, std::to_string(status)); }

}  // namespace

// Gives the value used for both the state and the PKCE verifier. 32 bytes are 256 bits and need 43
// base64url characters, which is the shortest verifier PKCE allows; fewer bytes would make it too
// short.
Result<std::string> nonce() {
  std::string bytes = crypto::random_bytes(32);
  // A short result from the random source ends the login instead of yielding a value that is
  // easier to guess.
  if (bytes.size() != 32) return failure(texts::kRandom);
  return base64::encode_url(bytes, false);
}

// Encodes the raw digest bytes, not their hex text, as S256 demands. The server repeats this
// computation on the verifier sent with the code, so any difference in encoding makes the exchange
// fail.
std::string code_challenge(std::string_view verifier) {
  auto digest = crypto::sha256(verifier);
  return base64::encode_url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()), false);
}

// A method named by the registration answer wins over the server's advertised list. For example, a
// registered "client_secret_basic" with an empty secret fails, since there is nothing to send,
// while "none" is accepted even if a secret was issued.
Result<std::string> token_auth(const std::optional<std::string>& registered, const std::string& secret,
                               const AuthorizationServer& server) {
  if (registered) {
    if (*registered == "none") return std::string("none");
    if ((*registered == "client_secret_post" || *registered == "client_secret_basic") && !secret.empty())
      return *registered;
    return failure(texts::kAuthMethod);
  }
  // Reached for a configured client and also when a registration answer names no method. No secret
  // gives "none"; a secret with "client_secret_post" in the server's list gives that, and
  // otherwise "client_secret_basic", also when the list is empty.
  if (secret.empty()) return std::string("none");
  for (const auto& m : server.token_endpoint_auth_methods_supported)
    if (m == "client_secret_post") return std::string("client_secret_post");
  return std::string("client_secret_basic");
}

// Names in kOwn are dropped from the endpoint's query so that the endpoint cannot supply a second
// value for them. With the query "tenant=a&state=x" the result keeps tenant=a, drops state=x and
// then appends the flow's pairs. An endpoint's scope is dropped even when the flow sends none. A
// fragment is lost, as the address is rebuilt from origin, path and query.
std::string authorization_url(const Url& endpoint, const Pairs& pairs) {
  static constexpr std::string_view kOwn[] = {"response_type", "client_id",      "redirect_uri",
                                              "state",         "code_challenge", "code_challenge_method",
                                              "resource",      "scope"};
  url::FormPairs query;
  if (endpoint.query())
    for (auto& [name, value] : oauth_loopback::parse_form(*endpoint.query())) {
      bool own = false;
      for (auto o : kOwn) own = own || name == o;
      if (!own) query.emplace_back(name, value);
    }
  for (const auto& p : pairs) query.push_back(p);
  return endpoint.origin() + endpoint.pathname() + "?" + url::form_encode(query);
}

// Runs discovery, registers a client if none is configured, and then gathers all that the browser
// step and the later token request need. Each step that can fail comes before `out` is filled, so
// a caller gets a complete Authorization or an error text.
async::Task<Result<Authorization>> prepare(http::Client& client, std::string key, Login login, Url redirect,
                                           std::string hint) {
  // discover takes its key by value, and key itself is still needed below for the resource
  // parameter and the record.
  std::string discovered_for = key;
  auto discovery = co_await discover(client, std::move(discovered_for), std::move(hint));
  if (!discovery) co_return std::unexpected(discovery.error());
  const AuthorizationServer& server = discovery->server;
  std::string client_id(text::trim(login.clientId));
  std::string secret = login.clientSecret;
  std::optional<std::string> registered;
  // Without a configured id the client registers itself. A secret on its own is refused first,
  // because it belongs to an id that registration would not return.
  if (client_id.empty()) {
    if (!secret.empty()) co_return failure(texts::kSecretWithoutId);
    if (!server.registration_endpoint) co_return failure(texts::kNeedsClientId);
    auto endpoint = safe_url(*server.registration_endpoint);
    if (!endpoint) co_return std::unexpected(endpoint.error());
    json::Json body = json::Json::object();
    body["client_name"] = "Tovira";
    // This must be the address the listener is bound to. The same href goes into the authorization
    // address and the code exchange, and servers compare these.
    body["redirect_uris"] = json::Json::array({redirect.href()});
    body["grant_types"] = json::Json::array({"authorization_code", "refresh_token"});
    body["response_types"] = json::Json::array({"code"});
    // Asks for a public client, which relies on PKCE instead of a secret. The server may answer
    // with another method and a secret, and token_auth then decides from that answer.
    body["token_endpoint_auth_method"] = "none";
    std::string method = "POST";
    std::string address = endpoint->href();
    Pairs headers{{"Content-Type", "application/json"}};
    std::string payload = json::dump(body);
    std::string unreachable = texts::kRegister;
    auto answer = co_await send(client, std::move(method), std::move(address), std::move(headers), std::move(payload),
                                std::move(unreachable));
    if (!answer) co_return std::unexpected(answer.error());
    auto text_body = json_body(*answer);
    if (!text_body) co_return std::unexpected(text_body.error());
    auto r = parse_registered(*text_body);
    if (!r) co_return std::unexpected(r.error());
    client_id = std::move(r->client_id);
    secret = std::move(r->client_secret);
    registered = std::move(r->method);
  }
  // Catches a registration answer whose client_id is empty or blank; a configured id was already
  // found non-empty above.
  if (text::trim(client_id).empty()) co_return failure(texts::kNoClientId);
  auto method = token_auth(registered, secret, server);
  if (!method) co_return std::unexpected(method.error());
  // State and verifier are separate random values: the state travels in the browser's address,
  // whereas the verifier stays here until the exchange and appears in the address only as its
  // hash.
  auto state = nonce();
  if (!state) co_return std::unexpected(state.error());
  auto verifier = nonce();
  if (!verifier) co_return std::unexpected(verifier.error());
  auto endpoint = safe_url(server.authorization_endpoint);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  std::string scope(text::trim(login.scope));
  // A scope set for the login replaces the discovered one entirely. If both are empty the
  // parameter is left out.
  if (scope.empty()) scope = discovery->scope;
  Pairs pairs{{"response_type", "code"},
              {"client_id", client_id},
              {"redirect_uri", redirect.href()},
              {"state", *state},
              {"code_challenge", code_challenge(*verifier)},
              {"code_challenge_method", "S256"},
              {"resource", key}};
  if (!scope.empty()) pairs.emplace_back("scope", scope);
  // Stored in the form issuer_key gives, since valid_callback_issuer puts the callback's iss
  // through the same function before comparing.
  auto issuer = issuer_key(server.issuer);
  if (!issuer) co_return std::unexpected(issuer.error());

  Authorization out;
  // Built before the moves below. The pairs hold their own copies of the id, state and redirect
  // address.
  out.authorization_url = authorization_url(*endpoint, pairs);
  out.state = std::move(*state);
  out.code_verifier = std::move(*verifier);
  out.redirect_uri = std::move(redirect);
  out.issuer = std::move(*issuer);
  out.record.resource = key;
  out.record.clientId = std::move(client_id);
  out.record.clientSecret = std::move(secret);
  // Kept as the server gave it; exchange passes it through safe_url before each use.
  out.record.tokenEndpoint = server.token_endpoint;
  out.record.tokenAuth = std::move(*method);
  out.iss_parameter_supported = server.authorization_response_iss_parameter_supported;
  co_return out;
}

// A missing iss is accepted unless the server announced that it sends one. An iss that is present
// must match in either case, and one that issuer_key rejects counts as a mismatch.
bool valid_callback_issuer(const Authorization& authorization, const std::optional<std::string>& iss) {
  if (!iss) return !authorization.iss_parameter_supported;
  auto key = issuer_key(*iss);
  return key && *key == authorization.issuer;
}

std::string basic_credentials(std::string_view id, std::string_view secret) {
  url::FormPairs one{{std::string(id), std::string(secret)}};
  std::string joined = url::form_encode(one);  // "id=secret", each side form-encoded
  // The first '=' is the separator, because form encoding turns one inside the id into %3D. For
  // example, id "a:b" and secret "c=d" give "a%3Ab=c%3Dd" and then "a%3Ab:c%3Dd", so the one bare
  // colon divides the two.
  joined[joined.find('=')] = ':';
  return "Basic " + base64::encode(joined);
}

// Checks the whole answer before the first write to record, so a refused answer leaves the old
// tokens and expiry as they were.
Result<void> apply_token(std::string_view body, Record& record) {
  auto parsed = json::parse_strict(body);
  if (!parsed || !parsed->is_object()) return failure(texts::kFormat);
  auto fields = json::Fields::of(*parsed, "struct");
  if (!fields) return failure(texts::kFormat);
  auto access = fields->string("access_token");
  auto type = fields->string("token_type");
  auto refresh_token = fields->opt_string("refresh_token");
  auto expires = fields->opt_i64("expires_in");
  if (!access || !type || !refresh_token || !expires) return failure(texts::kFormat);
  // The token type is compared without regard to case. A negative lifetime is refused, while a
  // lifetime of zero or none is allowed.
  bool valid = text::ascii_lower(*type) == "bearer" && !text::trim(*access).empty() && header_value(*access) &&
               (!*expires || **expires >= 0);
  if (!valid) return failure(texts::kBadToken);
  record.accessToken = std::move(*access);
  // A refresh answer may omit the refresh token, and the one already held then stays in use. An
  // empty string is treated the same way.
  if (*refresh_token && !(*refresh_token)->empty()) record.refreshToken = std::move(**refresh_token);
  std::int64_t lifetime = expires->value_or(0);
  if (lifetime > 0) {
    std::int64_t at = now();
    // The subtraction tests for overflow without causing one, as now() is never negative. With at
    // = 1000 and lifetime = 3600 the result is 4600; a lifetime too large for the sum gives the
    // largest value instead.
    record.expiresAt = lifetime > std::numeric_limits<std::int64_t>::max() - at
                           ? std::numeric_limits<std::int64_t>::max()
                           : at + lifetime;
  } else {
    // 0 means that no expiry is known, and it replaces any expiry left from the previous token.
    record.expiresAt = 0;
  }
  return {};
}

// `record` is a reference held across the network wait, so the caller must keep it alive until the
// task ends; both callers below keep it in their own coroutine frame.
async::Task<std::expected<void, TokenFailure>> exchange(http::Client& client, Record& record, Pairs form) {
  auto endpoint = safe_url(record.tokenEndpoint);
  if (!endpoint) co_return std::unexpected(TokenFailure{endpoint.error().message, true});
  form.emplace_back("resource", record.resource);
  Pairs headers;
  // Basic puts id and secret into the header alone. The other two methods name the client in the
  // form, and "none" sends the id without a secret.
  if (record.tokenAuth == "client_secret_basic") {
    headers.emplace_back("Authorization", basic_credentials(record.clientId, record.clientSecret));
  } else if (record.tokenAuth == "client_secret_post") {
    form.emplace_back("client_id", record.clientId);
    form.emplace_back("client_secret", record.clientSecret);
  } else if (record.tokenAuth == "none") {
    form.emplace_back("client_id", record.clientId);
  } else {
    co_return std::unexpected(TokenFailure{texts::kAuthMethod, true});
  }
  headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  std::string method = "POST";
  std::string address = endpoint->href();
  std::string body = url::form_encode(form);
  std::string unreachable = texts::kTokenEndpoint;
  auto answer = co_await send(client, std::move(method), std::move(address), std::move(headers), std::move(body),
                              std::move(unreachable));
  if (!answer) co_return std::unexpected(TokenFailure{answer.error().message, false});
  // A 400 is final and a 503 is not. A 302 also ends here, since redirects are not followed, and
  // is not final.
  if (answer->status < 200 || answer->status > 299)
    co_return std::unexpected(TokenFailure{fill_status(answer->status), answer->status >= 400 && answer->status < 500});
  auto text_body = json_body(*answer);
  if (!text_body) co_return std::unexpected(TokenFailure{text_body.error().message, false});
  if (auto applied = apply_token(*text_body, record); !applied)
    co_return std::unexpected(TokenFailure{applied.error().message, false});
  co_return std::expected<void, TokenFailure>{};
}

// The redirect address must equal the one in the authorization address, and the verifier must be
// the one behind its challenge, so both come from the same Authorization. Whether a failure is
// final is dropped, as this caller passes on the text alone.
async::Task<Result<Record>> authorization_code(http::Client& client, Authorization authorization, std::string code) {
  Pairs form{{"grant_type", "authorization_code"},
             {"code", std::move(code)},
             {"redirect_uri", authorization.redirect_uri.href()},
             {"code_verifier", authorization.code_verifier}};
  auto done = co_await exchange(client, authorization.record, std::move(form));
  if (!done) co_return std::unexpected(done.error().text);
  co_return std::move(authorization.record);
}

// Works on its own copy of the record, so the caller's record is unchanged if the request fails.
// On success the returned copy carries the new access token and the old or replaced refresh token.
async::Task<std::expected<Record, TokenFailure>> refresh(http::Client& client, Record record) {
  Pairs form{{"grant_type", "refresh_token"}, {"refresh_token", record.refreshToken}};
  auto done = co_await exchange(client, record, std::move(form));
  if (!done) co_return std::unexpected(done.error());
  co_return std::move(record);
}

}  // namespace tovira_app_server::mcp::oauth::flow
