// A ChatGPT-style authorization service of our own on 127.0.0.1, with its own RSA signing
// keys: an authorization "page" the test's browser visits (it mints one-time codes bound
// to the PKCE challenge, the redirect and the nonce), the token endpoint (codes and
// rotating refresh tokens), the revocation endpoint and the published key set. Knobs let
// a test make it sign with a key it does not publish, for another audience, and so on.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/json/json.hpp"
#include "tests/support/loopback_http_server.hpp"

namespace tovira::testing {

// An RSA key pair for signing test tokens (RS256) and its public JSON Web Key members.
class RsaKey {
 public:
  explicit RsaKey(int bits = 2048);
  ~RsaKey();
  RsaKey(const RsaKey&) = delete;
  RsaKey& operator=(const RsaKey&) = delete;
  std::string sign(std::string_view data) const;  // RSASSA-PKCS1-v1_5 SHA-256
  std::string n() const;                          // unpadded URL-safe Base64
  std::string e() const;

 private:
  void* key_;
};

// header.payload.signature with the given JSON parts.
std::string make_jwt(const platform::json::Json& header, const platform::json::Json& claims, const RsaKey& key);

class FakeAuthServer {
 public:
  FakeAuthServer();

  std::string origin() const { return server_.base_url(); }
  LoopbackHttpServer& http() { return server_; }

  // What the browser gets at the authorization page: the query it was sent and the
  // callback address it is redirected to (redirect_uri with state, code, client_id).
  struct Visit {
    std::map<std::string, std::string> query;
    std::string code;
    std::string callback;
  };
  Visit authorize(const std::string& url);

  // Knobs, read when a token is issued.
  struct Knobs {
    std::string client_id = "oaiapp_test_client";  // returned in the callback
    bool send_client_id = true;
    std::string subject = "user-1";
    std::string email = "me@example.com";
    bool sign_with_foreign_key = false;   // signed by a key the key set does not hold
    std::optional<std::string> audience;  // default: the client id of the request
    int expires_in = 3600;
    std::string scope = "openid profile email offline_access chatgpt.tokens.use.direct";
    int revoke_status = 200;
    int token_status = 200;  // anything else answers that status with a large body
  };
  Knobs knobs() const;
  void set_knobs(const Knobs& k);

  const RsaKey& signing_key() const { return key_; }
  const RsaKey& foreign_key() const { return foreign_; }
  static constexpr const char* kKid = "test-key-1";

  int code_exchanges() const;
  int refreshes() const;
  std::vector<std::string> revoked() const;
  // Refresh tokens that may still be used (a used one is spent).
  std::set<std::string> live_refresh_tokens() const;
  // Makes `token` a live refresh token of `client_id`, as if issued before.
  void seed_refresh(const std::string& token, const std::string& client_id);
  std::string id_token_for(const std::string& client_id, const std::string& nonce) const;

 private:
  platform::json::Json tokens(const std::string& client_id, const std::string& nonce);
  Reply token(const RecordedRequest& request);

  // Key generation is slow; every server of the process signs with the same two keys.
  const RsaKey& key_;
  const RsaKey& foreign_;
  mutable std::mutex mutex_;
  Knobs knobs_;
  struct Grant {
    std::string challenge, redirect, client_id, nonce;
    bool used = false;
  };
  std::map<std::string, Grant> codes_;
  std::map<std::string, std::string> refresh_client_;  // live refresh token -> client id
  int serial_ = 0;
  int exchanges_ = 0;
  int refreshes_ = 0;
  std::vector<std::string> revoked_;
  LoopbackHttpServer server_;
};

}  // namespace tovira::testing
