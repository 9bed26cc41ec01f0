// The public capability catalog: merging catalogs of the size the public ones have
// (a few thousand models each) and looking up a provider's 1,000 models; and the check
// of one ID token at sign-in.
#include <benchmark/benchmark.h>

#include "agent_server/providers/chatgpt_signin.hpp"
#include "agent_server/providers/public_catalog.hpp"
#include "platform/json/json.hpp"
#include "tests/support/fake_auth_server.hpp"

namespace {

namespace pc = tovira_app_server::providers::public_catalog;
namespace chatgpt = tovira_app_server::providers::chatgpt;
using tovira::platform::json::Json;

// Keys join a vendor and a model number: n = 3000 gives 40 vendors of 75 models each, and i = 41
// becomes "vendor1/model-41". The numbers run from 0 to n - 1 as in models_dev, so both tables
// share their model names.
Json litellm_table(int n) {
  Json t = Json::object();
  for (int i = 0; i < n; ++i)
    t["vendor" + std::to_string(i % 40) + "/model-" + std::to_string(i)] =
        Json::object({{"max_input_tokens", 128000 + i},
                      {"supports_vision", i % 3 == 0},
                      {"supports_function_calling", true},
                      {"mode", i % 10 == 0 ? "embedding" : "chat"},
                      {"input_cost_per_token", 0.000001}});
  return t;
}

Json models_dev(int n) {
  Json d = Json::object();
  for (int p = 0; p < 60; ++p) {
    Json models = Json::object();
    // Starting at p and stepping by 60 puts each index under exactly one provider: provider2 gets
    // model-2, model-62 and so on, 50 models when n is 3000.
    for (int i = p; i < n; i += 60)
      models["model-" + std::to_string(i)] = Json::object(
          {{"id", "model-" + std::to_string(i)},
           {"reasoning", i % 2 == 0},
           {"tool_call", true},
           {"limit", Json::object({{"context", 200000}})},
           {"modalities",
            Json::object({{"input", Json::array({"text", "image"})}, {"output", Json::array({"text"})}})}});
    d["provider" + std::to_string(p)] = Json::object({{"models", models}});
  }
  return d;
}

void BM_MergeBothCatalogs(benchmark::State& state) {
  Json table = litellm_table(static_cast<int>(state.range(0)));
  Json document = models_dev(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // A new catalog per iteration, so both merges start from empty; its destruction is timed too.
    pc::Catalog c;
    c.merge_models_dev(document);
    c.merge_litellm(table);
    benchmark::DoNotOptimize(c.entries.size());
  }
}
BENCHMARK(BM_MergeBothCatalogs)->Arg(3000)->Unit(benchmark::kMillisecond);

void BM_LookUp1000Models(benchmark::State& state) {
  pc::Catalog c;
  c.merge_litellm(litellm_table(3000));
  c.merge_models_dev(models_dev(3000));
  std::vector<std::string> names;
  // i * 3 ends at 2997, inside the 3,000 models of both tables. Odd i add a vendor and capitals: i
  // = 27 asks for "Vendor1/Model-81" where the table has "vendor1/model-81", while i = 1 asks for
  // "Vendor1/Model-3", which the table holds under vendor3.
  for (int i = 0; i < 1000; ++i) names.push_back((i % 2 ? "Vendor1/Model-" : "model-") + std::to_string(i * 3));
  for (auto _ : state) {
    int found = 0;
    for (const auto& n : names) found += c.find(n) != nullptr;
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_LookUp1000Models)->Unit(benchmark::kMicrosecond);

void BM_ValidateIdentityToken(benchmark::State& state) {
  // Static, since the library may call this function several times to settle the iteration count;
  // the key is then made once.
  static tovira::testing::RsaKey key(2048);
  chatgpt::Service service;
  service.auth_origin = "https://auth.example.test";
  // Issuer, audience and nonce repeat what validate_identity is given below, and the key set
  // carries the same "kid" as the token's header.
  Json claims =
      Json::object({{"iss", service.auth_origin}, {"aud", "c"}, {"sub", "u"}, {"nonce", "n"}, {"exp", 4102444800}});
  std::string token = tovira::testing::make_jwt(Json::object({{"alg", "RS256"}, {"kid", "k"}}), claims, key);
  Json keys = Json::object(
      {{"keys", Json::array({Json::object({{"kid", "k"}, {"kty", "RSA"}, {"n", key.n()}, {"e", key.e()}})})}});
  for (auto _ : state) benchmark::DoNotOptimize(chatgpt::validate_identity(token, "c", "n", keys, service).has_value());
}
BENCHMARK(BM_ValidateIdentityToken)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
