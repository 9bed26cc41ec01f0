// Costs on the road of every chat message and of the provider settings page: resolving a
// model of a provider that lists 1,000 models, and the provider list of 100 providers
// through the server front.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "agent_server/providers/mutations.hpp"
#include "agent_server/providers/resolve.hpp"
#include "agent_server/runtime/runtime.hpp"
#include "platform/json/json.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace json = tovira::platform::json;
namespace providers = tovira_app_server::providers;
using json::Json;

Json provider_params(int index, int models) {
  Json p = Json::object();
  p["name"] = "provider " + std::to_string(index);
  p["type"] = "openai-compatible";
  p["baseUrl"] = "https://gw" + std::to_string(index) + ".example.com/v1";
  p["apiKey"] = "sk-bench-" + std::to_string(index);
  Json list = Json::array();
  for (int i = 0; i < models; ++i) list.push_back("model-" + std::to_string(i) + (i % 7 == 0 ? "#vision@128000" : ""));
  p["models"] = list;
  Json caps = Json::object();
  for (int i = 0; i < models; i += 10) caps["model-" + std::to_string(i)] = Json::object({{"tools", "supported"}});
  p["capabilityOverrides"] = caps;
  return p;
}

void BM_ResolveProviderWith1000Models(benchmark::State& state) {
  ::unsetenv("TOVIRA_MASTER_KEY");
  tovira::testing::TempHome home;
  auto db = home.path() / "tovira.db";
  auto saved = providers::mutations::save(db, provider_params(1, 1000), false, false);
  if (!saved) {
    state.SkipWithError(saved.error().message.c_str());
    return;
  }
  Json reference = json::parse(R"({"providerId":1,"model":"model-700","reasoningEffort":"high"})").value();
  for (auto _ : state) {
    auto resolved = providers::resolve(db, reference);
    benchmark::DoNotOptimize(resolved);
    if (!resolved) state.SkipWithError(resolved.error().message.c_str());
  }
}
BENCHMARK(BM_ResolveProviderWith1000Models)->Unit(benchmark::kMicrosecond);

void BM_ProviderListOf100(benchmark::State& state) {
  ::unsetenv("TOVIRA_MASTER_KEY");
  tovira::testing::TempHome home;
  auto db = home.path() / "tovira.db";
  for (int i = 0; i < 100; ++i) {
    auto saved = providers::mutations::save(db, provider_params(i, static_cast<int>(state.range(0))), false, false);
    if (!saved) {
      state.SkipWithError(saved.error().message.c_str());
      return;
    }
  }
  auto rt = tovira_app_server::runtime::Runtime::create(home.path() / "agent-home", db);
  const std::string frame = R"({"jsonrpc":"2.0","id":1,"method":"provider/list","params":{}})";
  for (auto _ : state) {
    auto d = rt.requests().dispatch(tovira_app_server::rpc::decode(frame));
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_ProviderListOf100)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
