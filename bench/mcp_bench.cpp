// MCP: the warm mount of 64 pooled servers at a turn's start against a mount with no server
// configured; one tool call round trip through the pool against the SDK's own client making
// the same call to the same server (both over stdio, the ratio reported in one run); a whole
// turn that calls the server's tool once against a turn that calls a built-in tool once
// plus the SDK client's own call (interleaved rounds, through the runtime as the desktop
// runs it); and masking 1 MB of tool output.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent_server/mcp/config.hpp"
#include "agent_server/mcp/mounted.hpp"
#include "agent_server/mcp/redactor.hpp"
#include "agent_server/mcp/server.hpp"
#include "agent_server/runtime/pending_turn.hpp"
#include "agent_server/runtime/runtime.hpp"
#include "bench/helpers/reference_run.hpp"
#include "platform/async/runtime.hpp"
#include "tests/support/model_streams.hpp"
#include "tests/support/scripted_model_server.hpp"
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

// The mean of one call by the SDK's own client, in nanoseconds, over `count` calls, each after
// `pause` when one is given.
double sdk_client_call_ns(std::int64_t count, std::chrono::milliseconds pause = {}) {
  std::string command = "node '" + (Path(TOVIRA_SOURCE_DIR) / "bench/helpers/mcp_sdk_client.mjs").string() + "' '" +
                        kSdkServer.string() + "' " + std::to_string(count) + " " + std::to_string(pause.count());
  return tovira::bench::reference_figure(command);
}

// Between a turn's tool calls the server waits for the model: the figures beside the back to
// back ones have each call follow a pause this long.
constexpr std::chrono::milliseconds kTurnPause{5};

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
  for (int i = 0; i < 50; ++i) {
    if (!once()) {
      state.SkipWithError("a warm-up call failed");
      return;
    }
  }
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
  // The same call to a server that waited a turn's pause before it, ours and the SDK's.
  constexpr int kPaused = 100;
  double paused = 0;
  for (int i = 0; i < kPaused; ++i) {
    std::this_thread::sleep_for(kTurnPause);
    auto begin = std::chrono::steady_clock::now();
    if (!once()) {
      state.SkipWithError("a call after a pause failed");
      return;
    }
    paused += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begin).count();
  }
  double sdk_paused = sdk_client_call_ns(kPaused, kTurnPause);
  state.counters["ours_after_pause_us"] = paused / kPaused / 1000;
  state.counters["sdk_after_pause_us"] = sdk_paused / 1000;
  state.counters["ratio_after_pause"] = sdk_paused > 0 ? paused / kPaused / sdk_paused : 0;
}
BENCHMARK(BM_ToolCallAgainstSdkClient)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(1000);

namespace rt = tovira_app_server::runtime;
namespace json = tovira::platform::json;
using tovira::testing::ScriptedReply;

std::string answer_stream(const std::string& text) {
  Json chunk = {{"id", "c1"}, {"choices", Json::array({{{"index", 0}, {"delta", {{"content", text}}}}})}};
  std::string out = "data: " + json::dump(chunk) + "\n\n";
  out += R"(data: {"id":"c1","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
         "\n\n";
  out += R"(data: {"id":"c1","choices":[],"usage":{"prompt_tokens":10,"completion_tokens":2,"total_tokens":12}})"
         "\n\n";
  return out + "data: [DONE]\n\n";
}

// The runtime as the desktop starts it: its agent home and application database under a
// home of its own, the server file in the configuration directory, the desktop flag and
// its approval profile, every notification written out as text as the host does.
class DesktopRuntime {
 public:
  DesktopRuntime() {
    auto config = home_.path() / ".config" / "tovira";
    std::filesystem::create_directories(config / "agent-home");
    file_ = config / mcp::kFileName;
    runtime_ = rt::Runtime::create(config / "agent-home", home_.path() / ".tovira" / "tovira.db")
                   .builder()
                   .with_user_input()
                   .with_executor(executor_)
                   .with_mcp_config(file_);
    runtime_.set_desktop(true);
    (void)runtime_.desktop_services().set_desktop_policy("on-write");
    (void)runtime_.requests().dispatch(
        tovira_app_server::rpc::decode(R"({"id":0,"method":"initialize","params":{"liveTimeline":true}})"));
    events_ = [this](const Json& n) {
      written_ += json::dump(n).size();
      if (json::get_str(n, "method") == std::string_view("turn/completed")) {
        std::lock_guard lock(mutex_);
        ++completed_;
        cv_.notify_all();
      }
    };
  }
  ~DesktopRuntime() {
    runtime_.turns().interrupt_all();
    executor_.shutdown();
  }
  const std::filesystem::path& file() const { return file_; }

  std::string start_session(const std::string& base) {
    Json params = {{"model", {{"model", "m"}, {"baseUrl", base + "/v1"}, {"apiProtocol", "chat-completions"}}}};
    auto d = runtime_.requests().dispatch(tovira_app_server::rpc::decode(
        json::dump(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "session/start"}, {"params", params}})));
    return (*d.response)["result"]["sessionId"].get<std::string>();
  }

  // turn/start to the end of its task, in milliseconds; negative when it failed.
  double turn(const std::string& session) {
    std::string frame = R"({"jsonrpc":"2.0","id":7,"method":"turn/start","params":{"sessionId":")" + session +
                        R"(","requestId":"r)" + std::to_string(++requests_) + R"(","text":"look it up"}})";
    std::size_t target;
    {
      std::lock_guard lock(mutex_);
      target = completed_ + 1;
    }
    auto start = std::chrono::steady_clock::now();
    auto d = runtime_.requests().dispatch(tovira_app_server::rpc::decode(frame));
    if (d.queue) runtime_.turns().notify_queue(*d.queue, events_);
    if (!d.pending || !d.response || !d.response->contains("result")) return -1;
    executor_.spawn(rt::run_pending_turn(std::move(*d.pending), events_));
    d.pending.reset();
    {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return completed_ >= target; })) return -1;
    }
    while (runtime_.turns().session_live(session)) std::this_thread::yield();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }

 private:
  tovira::testing::TempHome home_;
  std::filesystem::path file_;
  async::Runtime executor_{2, 4};
  rt::Runtime runtime_ = rt::Runtime::create("", std::nullopt);
  rt::EventSink events_;
  std::size_t written_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t completed_ = 0;
  std::size_t requests_ = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A whole turn whose model calls the MCP server's tool once and then answers, against a
// turn of a desktop without MCP servers calling the built-in current_time instead, plus one
// call of the SDK's own client to the same server: rounds interleave the three, each
// session is used for a bounded run of turns (its connection pooled from the first), and
// the ratio is of the medians.
void BM_McpTurnAgainstPlainTurnAndSdkCall(benchmark::State& state) {
  if (!have_sdk(state)) return;
  // One stand-in provider for each desktop, so each one's requests are counted apart, and a
  // new pair with each new pair of sessions: a reply scripted for a request that never came
  // stays in its provider's script, where every later request would be matched against it.
  using tovira::testing::ScriptedModelServer;
  std::unique_ptr<ScriptedModelServer> models, plain_models;
  std::size_t mcp_requests = 0, plain_requests = 0;
  auto new_providers = [&] {
    if (models) mcp_requests += models->call_count();
    if (plain_models) plain_requests += plain_models->call_count();
    models = std::make_unique<ScriptedModelServer>();
    plain_models = std::make_unique<ScriptedModelServer>();
    models->forget_bodies();
    plain_models->forget_bodies();
  };
  DesktopRuntime host, plain_host;
  Json row = {{"id", "sdk"},     {"label", "Scripted"}, {"transport", "stdio"},
              {"enabled", true}, {"command", "node"},   {"args", Json::array({kSdkServer.string()})}};
  std::ofstream(host.file()) << Json::array({row}).dump(2) << "\n";
  const std::string lookup = mcp::function_name("sdk", "Scripted", "lookup", mcp::Redactor());
  // Each turn's call goes to the request that offers the server's tools, its answer to the
  // one that carries the call's result. A request without the server's tools (one sent
  // ahead of the mount, to be thrown away) gets a throwaway answer of its own, so the turn
  // still makes its call: what such a request costs is counted, and so is the request.
  const std::string offered = R"("name":")" + lookup + R"(","description")";
  int scripted = 0;
  auto script = [&](const std::string& tool, const std::string& args) {
    std::string id = "c" + std::to_string(++scripted);
    ScriptedReply call = ScriptedReply::sse(tovira::testing::tool_stream(id, tool, args));
    ScriptedReply answer = ScriptedReply::sse(answer_stream("done"));
    call.unless = answer.when = R"("tool_call_id":")" + id + "\"";
    if (tool != lookup) {
      plain_models->push({call, answer});
      return;
    }
    ScriptedReply ahead = ScriptedReply::sse(answer_stream("thrown away"));
    ahead.unless = offered;
    call.when = offered;
    models->push({ahead, call, answer});
  };
  constexpr int kTurnsPerRound = 10;
  constexpr int kSdkCalls = 200;
  std::vector<double> mcp_turns, plain_turns, sdk_calls, paused_calls, ratios;
  std::string mcp_session, plain_session;
  int used = 0;
  for (auto _ : state) {
    // Fresh sessions now and then keep the stored conversation short; each is warmed with
    // one untimed turn, which connects the server for the MCP one.
    if (used % 20 == 0) {
      new_providers();
      mcp_session = host.start_session(models->base_url());
      plain_session = plain_host.start_session(plain_models->base_url());
      script(lookup, R"({"word":"kiwi"})");
      script("current_time", "{}");
      if (host.turn(mcp_session) < 0 || plain_host.turn(plain_session) < 0) {
        state.SkipWithError("a warm-up turn failed");
        return;
      }
    }
    std::vector<double> mcp_round, plain_round;
    for (int i = 0; i < kTurnsPerRound; ++i, ++used) {
      script("current_time", "{}");
      double plain = plain_host.turn(plain_session);
      script(lookup, R"({"word":"kiwi"})");
      double with_mcp = host.turn(mcp_session);
      if (plain < 0 || with_mcp < 0) {
        state.SkipWithError("a turn failed");
        return;
      }
      plain_round.push_back(plain);
      mcp_round.push_back(with_mcp);
    }
    double sdk_ms = sdk_client_call_ns(kSdkCalls) / 1e6;
    double paused_ms = sdk_client_call_ns(kSdkCalls / 4, kTurnPause) / 1e6;
    if (sdk_ms <= 0 || paused_ms <= 0) {
      state.SkipWithError("the SDK client did not run");
      return;
    }
    double m = median(mcp_round), p = median(plain_round);
    mcp_turns.push_back(m);
    plain_turns.push_back(p);
    sdk_calls.push_back(sdk_ms);
    paused_calls.push_back(paused_ms);
    ratios.push_back(m / (p + sdk_ms));
    state.SetIterationTime(m / 1000.0);
  }
  if (ratios.empty()) return;
  new_providers();
  double m = median(mcp_turns), p = median(plain_turns), k = median(sdk_calls), kp = median(paused_calls);
  // The SDK's call as a turn makes it, to a server that waited for the model meanwhile.
  state.counters["sdk_call_after_pause_ms"] = kp;
  state.counters["ratio_to_paused_call"] = m / (p + kp);
  state.counters["mcp_turn_ms"] = m;
  state.counters["plain_turn_ms"] = p;
  state.counters["sdk_call_ms"] = k;
  state.counters["ratio"] = m / (p + k);
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  // Two rounds a turn: two requests, unless one was sent ahead and thrown away.
  double turns = static_cast<double>(used + (used + 19) / 20);
  state.counters["mcp_requests_per_turn"] = static_cast<double>(mcp_requests) / turns;
  state.counters["plain_requests_per_turn"] = static_cast<double>(plain_requests) / turns;
  std::printf(
      "MCP turn %.3f ms; plain turn %.3f ms + SDK call %.3f ms = %.3f ms; ratio %.2fx (rounds %.2f-%.2f); model "
      "requests per MCP turn %.2f; with the SDK's call after a %lld ms pause (%.3f ms): %.2fx\n",
      m, p, k, p + k, m / (p + k), *std::min_element(ratios.begin(), ratios.end()),
      *std::max_element(ratios.begin(), ratios.end()), static_cast<double>(mcp_requests) / turns,
      static_cast<long long>(kTurnPause.count()), kp, m / (p + kp));
}
BENCHMARK(BM_McpTurnAgainstPlainTurnAndSdkCall)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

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
    state.SkipWithError(server.error().message.c_str());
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
