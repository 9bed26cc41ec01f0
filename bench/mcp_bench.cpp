// MCP: the warm mount of 64 pooled servers at a turn's start against a mount with no server
// configured; one tool call round trip through the pool against the SDK's own client making
// the same call to the same server (both over stdio, the ratio reported in one run); and
// masking 1 MB of tool output.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "agent_server/mcp/config.hpp"
#include "agent_server/mcp/mounted.hpp"
#include "agent_server/mcp/redactor.hpp"
#include "agent_server/mcp/server.hpp"
#include "bench/helpers/reference_run.hpp"
#include "platform/async/runtime.hpp"
#include "tests/support/temp_home.hpp"

extern char** environ;

namespace {

namespace async = tovira::platform::async;
namespace mcp = tovira_app_server::mcp;
using Json = tovira::platform::json::Json;
using Path = std::filesystem::path;

const Path kServers = Path(TOVIRA_SOURCE_DIR) / "tests/support/mcp";
const Path kSdkServer = kServers / "sdk_server.mjs";

async::Runtime& runtime() {
  static async::Runtime rt(2, 4);
  return rt;
}

bool have_sdk(benchmark::State& state) {
  if (std::filesystem::exists(kServers / "node_modules/@modelcontextprotocol/sdk")) return true;
  state.SkipWithError("the MCP SDK is missing: run scripts/install-deps");
  return false;
}

// The SDK server over streamable HTTP on 127.0.0.1, for as long as the object lives.
class HttpServer {
 public:
  explicit HttpServer(const Path& dir) {
    Path port_file = dir / "port";
    std::string script = kSdkServer.string(), port = port_file.string();
    const char* argv[] = {"node", script.c_str(), "http", port.c_str(), nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "node", &quiet, nullptr, const_cast<char* const*>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&quiet);
    for (int i = 0; i < 200 && pid_ > 0 && url_.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      std::ifstream in(port_file);
      std::string text;
      if (in >> text && !text.empty()) url_ = "http://127.0.0.1:" + text + "/mcp";
    }
  }
  ~HttpServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  const std::string& url() const { return url_; }

 private:
  pid_t pid_ = -1;
  std::string url_;
};

using Mounted = std::shared_ptr<tovira_app_server::turn::McpMounted>;

Mounted mount(mcp::Config& config, const std::string& session) {
  return runtime().block_on(config.mount(session, Json()));
}

// A turn's mount with nothing configured: the floor every turn pays.
void BM_MountWithoutServers(benchmark::State& state) {
  tovira::testing::TempHome home;
  mcp::Config config(home.path() / mcp::kFileName, runtime());
  for (auto _ : state) benchmark::DoNotOptimize(mount(config, "s1"));
}
BENCHMARK(BM_MountWithoutServers)->UseRealTime()->Unit(benchmark::kMicrosecond);

// 64 rows, each its own pooled connection to one SDK server over HTTP; the first mount
// opens them, every timed one reuses them.
void BM_WarmMount64Pooled(benchmark::State& state) {
  if (!have_sdk(state)) return;
  tovira::testing::TempHome home;
  HttpServer server(home.path());
  if (server.url().empty()) {
    state.SkipWithError("the SDK server did not start");
    return;
  }
  mcp::Config config(home.path() / mcp::kFileName, runtime());
  Json rows = Json::array();
  for (int i = 0; i < 64; ++i)
    rows.push_back({{"id", "s" + std::to_string(i)},
                    {"label", "Server " + std::to_string(i)},
                    {"transport", "http"},
                    {"enabled", true},
                    {"url", server.url()}});
  if (!config.write(rows)) {
    state.SkipWithError("the rows were refused");
    return;
  }
  Mounted cold = mount(config, "s1");
  // The status holds every server, the empty text for one that is mounted and current.
  bool all = cold && cold->definitions().size() == 128;
  for (const auto& [name, message] : cold ? cold->failures() : std::map<std::string, std::string>{})
    all = all && message.empty();
  if (!all) {
    state.SkipWithError("not every server was mounted");
    return;
  }
  for (auto _ : state) {
    Mounted warm = mount(config, "s1");
    benchmark::DoNotOptimize(warm);
  }
  state.counters["tools"] = static_cast<double>(cold->definitions().size());
  state.counters["pooled"] = static_cast<double>(config.with_pool([](auto& pool) { return pool.size(); }));
}
BENCHMARK(BM_WarmMount64Pooled)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The mean of one call by the SDK's own client, in nanoseconds, over `count` calls.
double sdk_client_call_ns(std::int64_t count) {
  std::string command = "node '" + (Path(TOVIRA_SOURCE_DIR) / "bench/helpers/mcp_sdk_client.mjs").string() + "' '" +
                        kSdkServer.string() + "' " + std::to_string(count);
  return tovira::bench::reference_figure(command);
}

// One "tools/call" through the pooled connection, as the dispatcher makes it, then the
// SDK's client making the same number of calls to its own copy of the server.
void BM_ToolCallAgainstSdkClient(benchmark::State& state) {
  if (!have_sdk(state)) return;
  tovira::testing::TempHome home;
  mcp::Config config(home.path() / mcp::kFileName, runtime());
  Json row = {{"id", "sdk"},     {"label", "Scripted"}, {"transport", "stdio"},
              {"enabled", true}, {"command", "node"},   {"args", Json::array({kSdkServer.string()})}};
  if (!config.write(Json::array({row}))) {
    state.SkipWithError("the row was refused");
    return;
  }
  Mounted mounted = mount(config, "s1");
  auto tool = mounted ? mounted->get(mcp::function_name("sdk", "Scripted", "lookup", mcp::Redactor())) : nullptr;
  if (!tool) {
    state.SkipWithError("the server was not mounted");
    return;
  }
  auto once = [&] { return runtime().block_on(tool->call(Json{{"word", "kiwi"}}, false)); };
  for (int i = 0; i < 50; ++i) once();
  auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto out = once();
    if (!out || out->text != "found kiwi") {
      state.SkipWithError("the call failed");
      return;
    }
  }
  double ours = tovira::bench::mean_ns_since(started, state);
  double sdk = sdk_client_call_ns(state.iterations());
  state.counters["ours_us"] = ours / 1000;
  state.counters["sdk_us"] = sdk / 1000;
  state.counters["ratio"] = sdk > 0 ? ours / sdk : 0;
}
BENCHMARK(BM_ToolCallAgainstSdkClient)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(1000);

// 1 MB of tool output masked with a server's secrets: an environment key, an
// Authorization header, a query value of the address and a bearer; a few of them occur.
void BM_MaskOneMegabyte(benchmark::State& state) {
  Json row = {{"id", "m"},
              {"label", "Masked"},
              {"transport", "http"},
              {"enabled", true},
              {"url", "https://mcp.example/mcp?key=query-secret-123456"},
              {"headers", {{"Authorization", "Bearer header-secret-abcdef"}, {"X-Api-Key", "api-key-secret-7890"}}}};
  auto server = mcp::Server::parse(row);
  if (!server) {
    state.SkipWithError(server.error().c_str());
    return;
  }
  mcp::Redactor redactor = mcp::Redactor::for_server(*server, std::string("bearer-token-secret-xyz"));
  std::string text;
  const std::string line = "line of ordinary tool output with paths /usr/lib and numbers 0123456789\n";
  while (text.size() < (1u << 20)) {
    text += line;
    if (text.size() % 65536 < line.size()) text += "api-key-secret-7890 and bearer-token-secret-xyz\n";
  }
  text.resize(1u << 20);
  for (auto _ : state) benchmark::DoNotOptimize(redactor.text(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_MaskOneMegabyte)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
