// The ID-token check: signature against the published keys, audience, issuer, nonce, expiry.
#include <gtest/gtest.h>

#include "agent_server/providers/chatgpt_signin.hpp"
#include "agent_server/providers/texts.hpp"
#include "platform/json/json.hpp"
#include "tests/support/fake_auth_server.hpp"

namespace {

namespace chatgpt = tovira_app_server::providers::chatgpt;
namespace texts = tovira_app_server::providers::texts;
namespace json = tovira::platform::json;
using Json = tovira::platform::json::Json;
using tovira::testing::make_jwt;
using tovira::testing::RsaKey;

constexpr int64_t kNow = 1700000000;
const char* kOrigin = "https://auth.example.test";

struct Keys {
  RsaKey key{2048};
  RsaKey other{2048};
  RsaKey small{1024};
};
Keys& keys() {
  static Keys k;
  return k;
}

Json key_entry(const RsaKey& k, const std::string& kid, std::optional<std::string> use = std::nullopt,
               std::string kty = "RSA") {
  Json e = Json::object({{"kid", kid}, {"kty", kty}, {"n", k.n()}, {"e", k.e()}});
  if (use) e["use"] = *use;
  return e;
}

Json claims() {
  return Json::object({{"iss", kOrigin},
                       {"aud", "client-1"},
                       {"sub", "user-1"},
                       {"email", "a@b.c"},
                       {"nonce", "nonce-1"},
                       {"exp", kNow + 1}});
}
Json header(std::string kid = "k2") { return Json::object({{"alg", "RS256"}, {"kid", kid}}); }

struct Validation : ::testing::Test {
  tovira::platform::time::ManualClock clock{kNow * 1000};
  chatgpt::Service service;
  Json set = Json::object({{"keys", Json::array({key_entry(keys().other, "k1"), key_entry(keys().key, "k2")})}});
  Validation() {
    service.auth_origin = kOrigin;
    service.clock = &clock;
  }
  bool ok(const std::string& token) {
    return chatgpt::validate_identity(token, "client-1", "nonce-1", set, service).has_value();
  }
};

TEST_F(Validation, AGoodTokenGivesItsClaimsWhole) {
  auto got = chatgpt::validate_identity(make_jwt(header(), claims(), keys().key), "client-1", "nonce-1", set, service);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, claims());
}

TEST_F(Validation, RefusedTokens) {
  auto with = [](std::function<void(Json&)> f) {
    Json c = claims();
    f(c);
    return make_jwt(header(), c, keys().key);
  };
  struct Case {
    std::string name;
    std::string token;
    bool valid;
  };
  std::string good = make_jwt(header(), claims(), keys().key);
  std::vector<Case> cases = {
      {"signed by another key", make_jwt(header(), claims(), keys().other), false},
      {"unknown kid", make_jwt(header("k9"), claims(), keys().key), false},
      {"no kid", make_jwt(Json::object({{"alg", "RS256"}}), claims(), keys().key), false},
      {"empty kid", make_jwt(header(""), claims(), keys().key), false},
      {"alg HS256", make_jwt(Json::object({{"alg", "HS256"}, {"kid", "k2"}}), claims(), keys().key), false},
      {"alg none", make_jwt(Json::object({{"alg", "none"}, {"kid", "k2"}}), claims(), keys().key), false},
      {"alg rs256", make_jwt(Json::object({{"alg", "rs256"}, {"kid", "k2"}}), claims(), keys().key), false},
      {"four segments", good + ".x", false},
      {"padded signature", good + "==", false},
      {"other audience", with([](Json& c) { c["aud"] = "client-2"; }), false},
      {"audience in other case", with([](Json& c) { c["aud"] = "CLIENT-1"; }), false},
      {"audience [me]", with([](Json& c) { c["aud"] = Json::array({"client-1"}); }), true},
      {"audience [me, other] no azp", with([](Json& c) {
         c["aud"] = Json::array({"client-1", "x"});
       }),
       false},
      {"audience [me, other] azp", with([](Json& c) {
         c["aud"] = Json::array({"client-1", "x"});
         c["azp"] = "client-1";
       }),
       true},
      {"audience [other]", with([](Json& c) { c["aud"] = Json::array({"x"}); }), false},
      {"issuer with slash", with([](Json& c) { c["iss"] = std::string(kOrigin) + "/"; }), false},
      {"nonce of another sign-in", with([](Json& c) { c["nonce"] = "nonce-2"; }), false},
      {"expires now", with([](Json& c) { c["exp"] = kNow; }), false},
      {"exp as a decimal", with([](Json& c) { c["exp"] = 1.7e12; }), false},
      {"exp missing", with([](Json& c) { c.erase("exp"); }), false},
  };
  for (const auto& c : cases) {
    auto got = chatgpt::validate_identity(c.token, "client-1", "nonce-1", set, service);
    EXPECT_EQ(got.has_value(), c.valid) << c.name;
    if (!got) {
      EXPECT_EQ(got.error(), texts::kIdentityFailed) << c.name;
    }
  }
}

TEST_F(Validation, KeySelection) {
  std::string token = make_jwt(header(), claims(), keys().key);
  set = Json::object({{"keys", Json::array({key_entry(keys().key, "k2", "enc")})}});
  EXPECT_FALSE(ok(token));
  set = Json::object({{"keys", Json::array({key_entry(keys().key, "k2", std::nullopt, "EC")})}});
  EXPECT_FALSE(ok(token));
  set = Json::object(
      {{"keys", Json::array({key_entry(keys().key, "k2", std::nullopt, "EC"), key_entry(keys().key, "k2", "sig")})}});
  EXPECT_TRUE(ok(token));
  set = Json::object({{"keys", Json::array({key_entry(keys().small, "k2")})}});
  EXPECT_FALSE(ok(make_jwt(header(), claims(), keys().small)));  // under 2048 bits
  set = Json::object({{"keys", Json::object()}});
  EXPECT_FALSE(ok(token));
}

}  // namespace
