// The authorization-service client of the ChatGPT account code and the check of the ID
// token a sign-in receives.

#include "agent_server/providers/chatgpt_signin.hpp"
#include "agent_server/providers/texts.hpp"
#include "platform/base64/base64.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/http/awaitable.hpp"
#include "platform/http/http.hpp"
#include "platform/json/json.hpp"

namespace tovira_app_server::providers::chatgpt {

namespace json = tovira::platform::json;
namespace http = tovira::platform::http;
namespace async = tovira::platform::async;
namespace b64 = tovira::platform::base64;
namespace crypto = tovira::platform::crypto;
using tovira::platform::Result;

namespace {

std::unexpected<std::string> failure(std::string_view message) { return std::unexpected(std::string(message)); }

// Decodes one part of a token or a key number as base64url. Padding is refused, as the JWT formats
// leave it out.
std::optional<std::string> segment(std::string_view text) {
  auto decoded = b64::decode_url(text, b64::Padding::Forbidden);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

bool equals_string(const Json* value, std::string_view expected) {
  return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

}  // namespace

Result<std::shared_ptr<http::Client>> http_client(const Service& service) {
  http::ClientOptions options;
  options.extra_ca_file = service.extra_ca_file;
  auto client = http::shared_client(options);
  if (!client) return failure(texts::kAuthClient);
  return std::move(*client);
}

// Sends a request and reads its answer as JSON under a common time and size limit. It sets the
// limits itself, overriding what the caller put there.
async::Task<Result<Json>> read_json(http::Client& client, http::Request request) {
  request.total_timeout = kRequestLimit;
  request.max_redirects = 0;  // a redirect is an answer of its own
  struct State {
    int status = 0;
    bool too_large = false;
    std::string body;
  };
  // The handlers hold the state through a shared pointer, so it stays valid for as long as either
  // they or this coroutine need it.
  auto state = std::make_shared<State>();
  http::StreamHandlers handlers;
  handlers.on_head = [state](const http::ResponseHead& head) { state->status = head.status; };
  handlers.on_chunk = [state](std::string_view chunk) {
    // An answer outside 2xx is reported by its status; none of its body is read.
    if (state->status < 200 || state->status > 299) return false;
    // An answer of exactly kMaxAnswerBytes is accepted; the chunk that would pass the limit is
    // dropped whole and ends the transfer.
    if (state->body.size() + chunk.size() > kMaxAnswerBytes) {
      state->too_large = true;
      return false;
    }
    state->body.append(chunk);
    return true;
  };
  auto sent = co_await http::send_async(client, std::move(request), std::move(handlers));
  // The state is examined before the outcome of the send, because a transfer stopped by on_chunk
  // also looks like a failed send. Reversing the order would report a 400 as a read error. Status
  // 0 means that no head arrived.
  if (state->status != 0 && (state->status < 200 || state->status > 299))
    co_return failure(fill(texts::kAuthStatus, std::to_string(state->status)));
  if (state->too_large) co_return failure(texts::kAuthTooLarge);
  // A head that was seen shows the service was reached, so the failure lies in reading the body;
  // without one, the connection itself failed.
  if (!sent) co_return failure(state->status != 0 ? texts::kAuthRead : texts::kAuthConnect);
  auto parsed = json::parse(state->body);
  if (!parsed) co_return failure(texts::kAuthFormat);
  co_return std::move(*parsed);
}

async::Task<Result<Json>> token_request(http::Client& client, const Service& service, const FormPairs& pairs) {
  http::Request request;
  request.method = "POST";
  request.url = service.auth_origin + "/api/accounts/oauth/token";
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded", false});
  request.body = form_encode(pairs);
  co_return co_await read_json(client, std::move(request));
}

// Checks the ID token in a fixed order: form, signing key, signature, then claims. Every failure
// returns the same message, so a caller can't tell which check refused the token.
Result<Json> validate_identity(std::string_view id_token, std::string_view client_id, std::string_view nonce,
                               const Json& keys, const Service& service) {
  auto refused = failure(texts::kIdentityFailed);
  std::size_t first = id_token.find('.');
  if (first == std::string_view::npos) return refused;
  std::size_t second = id_token.find('.', first + 1);
  // Exactly two dots are allowed. In "a.b.c" they stand at 1 and 3, so the header is "a", the
  // payload "b" and the signature "c".
  if (second == std::string_view::npos || id_token.find('.', second + 1) != std::string_view::npos) return refused;
  auto signature = segment(id_token.substr(second + 1));
  auto header_text = segment(id_token.substr(0, first));
  if (!signature || !header_text) return refused;
  auto header = json::parse(*header_text);
  if (!header || !header->is_object()) return refused;
  auto kid = json::get_str(*header, "kid");
  // The algorithm is fixed here and not chosen by the token: a header naming "none" or an HMAC
  // algorithm is refused before any key is looked up.
  if (!kid || kid->empty() || !equals_string(json::get(*header, "alg"), "RS256")) return refused;

  const Json* list = json::get(keys, "keys");
  if (!list || !list->is_array()) return refused;
  // The first usable key with the token's kid wins. Entries of another key type, or marked for a
  // use other than "sig", are passed over, so the same kid may appear again further on. A key
  // without a use member is accepted.
  const Json* key = nullptr;
  for (const Json& candidate : *list) {
    if (!candidate.is_object()) continue;
    if (!equals_string(json::get(candidate, "kid"), *kid)) continue;
    if (!equals_string(json::get(candidate, "kty"), "RSA")) continue;
    const Json* use = json::get(candidate, "use");
    if (use && use->is_string() && use->get_ref<const std::string&>() != "sig") continue;
    key = &candidate;
    break;
  }
  if (!key) return refused;
  auto n = json::get_str(*key, "n");
  auto e = json::get_str(*key, "e");
  if (!n || !e) return refused;
  auto modulus = segment(*n);
  auto exponent = segment(*e);
  if (!modulus || !exponent) return refused;
  // The signature covers the encoded text up to the second dot, "a.b" in the example above, so the
  // original characters are passed and not the decoded parts.
  if (!crypto::rsa_sha256_verify_components(*modulus, *exponent, id_token.substr(0, second), *signature))
    return refused;

  // The payload is decoded only once the signature holds; no claim is looked at before that.
  auto payload = segment(id_token.substr(first + 1, second - first - 1));
  if (!payload) return refused;
  auto claims = json::parse(*payload);
  if (!claims || !claims->is_object()) return refused;

  const Json* aud = json::get(*claims, "aud");
  if (!aud) return refused;
  if (aud->is_string()) {
    if (aud->get_ref<const std::string&>() != client_id) return refused;
  } else if (aud->is_array()) {
    bool found = false;
    for (const Json& a : *aud) found = found || equals_string(&a, client_id);
    if (!found) return refused;
    // With several audiences, being one of them is not enough: azp must also name this client. A
    // list of one needs no azp.
    if (aud->size() > 1 && !equals_string(json::get(*claims, "azp"), client_id)) return refused;
  } else {
    return refused;
  }
  // The issuer must match the configured origin character for character; even an additional
  // trailing slash is refused.
  if (!equals_string(json::get(*claims, "iss"), service.auth_origin)) return refused;
  auto claimed_nonce = json::get_str(*claims, "nonce");
  // The nonce ties the token to this sign-in, so a validly signed token from an earlier one is
  // refused.
  if (!claimed_nonce || !crypto::constant_time_equal(*claimed_nonce, nonce)) return refused;
  const Json* exp = json::get(*claims, "exp");
  auto expiry = exp ? json::as_i64(*exp) : std::nullopt;
  if (!expiry) return refused;
  int64_t now_ms = service.clock->now_ms();
  // Rounds down to whole seconds, also before 1970. The expiry second itself no longer counts:
  // with exp 1000, a clock at 999999 ms passes and one at 1000000 ms is refused.
  int64_t now = now_ms >= 0 ? now_ms / 1000 : -((-now_ms + 999) / 1000);
  if (!(now < *expiry)) return refused;
  return std::move(*claims);
}

}  // namespace tovira_app_server::providers::chatgpt
