#include "tests/support/fake_auth_server.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <stdexcept>

#include "agent_server/oauth_loopback/oauth_loopback.hpp"
#include "platform/base64/base64.hpp"
#include "platform/crypto/crypto.hpp"

namespace tovira::testing {

namespace json = platform::json;
using Json = platform::json::Json;

namespace {

std::string b64url(std::string_view bytes) { return platform::base64::encode_url(bytes, false); }

std::string bn_param(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) throw std::runtime_error("rsa param");
  std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

std::map<std::string, std::string> form(std::string_view text) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : tovira_app_server::oauth_loopback::parse_form(text)) out.emplace(k, v);
  return out;
}

}  // namespace

RsaKey::RsaKey(int bits) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
  if (!key) throw std::runtime_error("rsa keygen");
  key_ = key;
}
RsaKey::~RsaKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::string RsaKey::sign(std::string_view data) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t len = 0;
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, static_cast<EVP_PKEY*>(key_));
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string out(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                 reinterpret_cast<const unsigned char*>(data.data()), data.size());
  EVP_MD_CTX_free(ctx);
  out.resize(len);
  return out;
}

std::string RsaKey::n() const { return b64url(bn_param(static_cast<EVP_PKEY*>(key_), OSSL_PKEY_PARAM_RSA_N)); }
std::string RsaKey::e() const { return b64url(bn_param(static_cast<EVP_PKEY*>(key_), OSSL_PKEY_PARAM_RSA_E)); }

std::string make_jwt(const Json& header, const Json& claims, const RsaKey& key) {
  std::string input = b64url(json::dump(header)) + "." + b64url(json::dump(claims));
  return input + "." + b64url(key.sign(input));
}

namespace {
const RsaKey& shared_key(int which) {
  static RsaKey own(2048);
  static RsaKey foreign(2048);
  return which == 0 ? own : foreign;
}
}  // namespace

FakeAuthServer::FakeAuthServer() : key_(shared_key(0)), foreign_(shared_key(1)) {
  server_.route("GET", "/.well-known/jwks.json", [this](const RecordedRequest&) {
    Json keys = Json::array();
    keys.push_back(
        Json::object({{"kid", "other-key"}, {"kty", "RSA"}, {"use", "sig"}, {"n", foreign_.n()}, {"e", foreign_.e()}}));
    keys.push_back(Json::object({{"kid", kKid}, {"kty", "RSA"}, {"n", key_.n()}, {"e", key_.e()}}));
    return Reply::json(200, json::dump(Json::object({{"keys", keys}})));
  });
  server_.route("POST", "/api/accounts/oauth/token", [this](const RecordedRequest& r) { return token(r); });
  server_.route("POST", "/api/accounts/oauth/revoke", [this](const RecordedRequest& r) {
    std::lock_guard lock(mutex_);
    auto f = form(r.body);
    revoked_.push_back(f["token"]);
    refresh_client_.erase(f["token"]);
    return Reply::json(knobs_.revoke_status, "{}");
  });
}

FakeAuthServer::Knobs FakeAuthServer::knobs() const {
  std::lock_guard lock(mutex_);
  return knobs_;
}
void FakeAuthServer::set_knobs(const Knobs& k) {
  std::lock_guard lock(mutex_);
  knobs_ = k;
}

FakeAuthServer::Visit FakeAuthServer::authorize(const std::string& url) {
  Visit visit;
  auto q = url.find('?');
  visit.query = form(q == std::string::npos ? std::string_view() : std::string_view(url).substr(q + 1));
  std::lock_guard lock(mutex_);
  visit.code = "code-" + std::to_string(++serial_);
  Grant grant{visit.query["code_challenge"], visit.query["redirect_uri"],
              knobs_.send_client_id ? knobs_.client_id : visit.query["client_id"], visit.query["nonce"]};
  codes_[visit.code] = grant;
  visit.callback = visit.query["redirect_uri"] + "?state=" + visit.query["state"] + "&code=" + visit.code;
  if (knobs_.send_client_id) visit.callback += "&client_id=" + knobs_.client_id;
  return visit;
}

std::string FakeAuthServer::id_token_for(const std::string& client_id, const std::string& nonce) const {
  Json header = Json::object({{"alg", "RS256"}, {"kid", kKid}, {"typ", "JWT"}});
  Json claims = Json::object();
  claims["iss"] = origin();
  claims["aud"] = knobs_.audience ? *knobs_.audience : client_id;
  claims["sub"] = knobs_.subject;
  claims["email"] = knobs_.email;
  claims["nonce"] = nonce;
  claims["exp"] = static_cast<int64_t>(::time(nullptr)) + 3600;
  return make_jwt(header, claims, knobs_.sign_with_foreign_key ? foreign_ : key_);
}

Json FakeAuthServer::tokens(const std::string& client_id, const std::string& nonce) {
  int n = ++serial_;
  Json out = Json::object();
  out["access_token"] = "access-" + std::to_string(n);
  out["refresh_token"] = "refresh-" + std::to_string(n);
  out["expires_in"] = knobs_.expires_in;
  out["scope"] = knobs_.scope;
  if (!nonce.empty()) out["id_token"] = id_token_for(client_id, nonce);
  refresh_client_[out["refresh_token"].get<std::string>()] = client_id;
  return out;
}

Reply FakeAuthServer::token(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  if (knobs_.token_status != 200) return Reply::text(knobs_.token_status, std::string(400000, 'x'));
  auto f = form(request.body);
  auto refuse = [] { return Reply::json(400, R"({"error":"invalid_grant"})"); };
  if (f["grant_type"] == "authorization_code") {
    ++exchanges_;
    auto it = codes_.find(f["code"]);
    if (it == codes_.end() || it->second.used) return refuse();
    it->second.used = true;  // a code is good once
    auto digest = platform::crypto::sha256(f["code_verifier"]);
    std::string challenge = b64url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    if (challenge != it->second.challenge || f["redirect_uri"] != it->second.redirect ||
        f["client_id"] != it->second.client_id)
      return refuse();
    return Reply::json(200, json::dump(tokens(f["client_id"], it->second.nonce)));
  }
  if (f["grant_type"] == "refresh_token") {
    ++refreshes_;
    auto it = refresh_client_.find(f["refresh_token"]);
    if (it == refresh_client_.end() || it->second != f["client_id"]) return refuse();
    std::string client = it->second;
    refresh_client_.erase(it);  // rotation: a refresh token is spent once used
    return Reply::json(200, json::dump(tokens(client, "")));
  }
  return refuse();
}

void FakeAuthServer::seed_refresh(const std::string& token, const std::string& client_id) {
  std::lock_guard lock(mutex_);
  refresh_client_[token] = client_id;
}

int FakeAuthServer::code_exchanges() const {
  std::lock_guard lock(mutex_);
  return exchanges_;
}
int FakeAuthServer::refreshes() const {
  std::lock_guard lock(mutex_);
  return refreshes_;
}
std::vector<std::string> FakeAuthServer::revoked() const {
  std::lock_guard lock(mutex_);
  return revoked_;
}
std::set<std::string> FakeAuthServer::live_refresh_tokens() const {
  std::lock_guard lock(mutex_);
  std::set<std::string> out;
  for (const auto& [t, c] : refresh_client_) out.insert(t);
  return out;
}

}  // namespace tovira::testing
