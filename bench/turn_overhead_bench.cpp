// What a turn costs beyond reading the model's stream, measured in one run against the same
// loopback model server: `curl -N` reading the stream as a child process is the reference.
// Also the resident memory of 10,000 turns through the real runtime, with a sink that keeps
// nothing (every notification is written to /dev/null as text, as the stdio host does).
//
// The model server here is a bare one of our own: it answers every request with the same
// event stream at once and records nothing, so its own memory never grows.
//
// Beside the ratio the bench prints the durable-commit floor: the time the turn spent in its
// own fdatasync/fsync calls, measured in the same turns. This program's definitions of those
// two calls stand in front of the C library's for SQLite and for our own file layer, count
// and time each call, and pass it on unchanged, so the figure shows what is the disk's.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_server/desktop_plugins/desktop_plugins.hpp"
#include "agent_server/mail/desktop.hpp"
#include "agent_server/runtime/pending_turn.hpp"
#include "agent_server/runtime/runtime.hpp"
#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"
#include "platform/line_out/line_out.hpp"
#include "tests/support/temp_home.hpp"

extern char** environ;

namespace {

std::atomic<std::uint64_t> g_sync_ns{0};
std::atomic<std::uint64_t> g_sync_calls{0};

using SyncCall = int (*)(int);

int timed_sync(SyncCall next, int fd) {
  auto start = std::chrono::steady_clock::now();
  int rc = next(fd);
  auto spent = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  g_sync_ns.fetch_add(static_cast<std::uint64_t>(spent.count()));
  g_sync_calls.fetch_add(1);
  return rc;
}

}  // namespace

extern "C" int fdatasync(int fd) {
  static const SyncCall next = reinterpret_cast<SyncCall>(::dlsym(RTLD_NEXT, "fdatasync"));
  return timed_sync(next, fd);
}
extern "C" int fsync(int fd) {
  static const SyncCall next = reinterpret_cast<SyncCall>(::dlsym(RTLD_NEXT, "fsync"));
  return timed_sync(next, fd);
}

namespace {

namespace json = tovira::platform::json;
namespace rt = tovira_app_server::runtime;
using json::Json;
using Clock = std::chrono::steady_clock;

std::string stream_of(int deltas) {
  std::string out;
  for (int i = 0; i < deltas; ++i) {
    Json chunk = {{"id", "c1"}, {"choices", Json::array({{{"index", 0}, {"delta", {{"content", "word "}}}}})}};
    out += "data: " + json::dump(chunk) + "\n\n";
  }
  out += R"(data: {"id":"c1","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
         "\n\n";
  out += R"(data: {"id":"c1","choices":[],"usage":{"prompt_tokens":10,"completion_tokens":2,"total_tokens":12}})"
         "\n\n";
  out += "data: [DONE]\n\n";
  return out;
}

// HTTP/1.1 with keep-alive on 127.0.0.1: every request gets `body` as an event stream.
class StreamServer {
 public:
  explicit StreamServer(std::string body) : body_(std::move(body)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 64);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    head_ = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " + std::to_string(body_.size()) +
            "\r\n\r\n";
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~StreamServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/chat/completions"; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  std::size_t connections() const { return connections_.load(); }

 private:
  void accept_loop() {
    while (!stopping_) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      connections_.fetch_add(1);
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    std::string in;
    char buf[65536];
    for (;;) {
      auto end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        auto at = in.find("ontent-Length:");
        if (at == std::string::npos) at = in.find("ontent-length:");
        if (at != std::string::npos && at < end) length = std::stoul(in.substr(at + 14));
        if (in.size() >= end + 4 + length) {
          in.erase(0, end + 4 + length);
          std::string out = head_ + body_;
          if (!write_all(fd, out)) break;
          continue;
        }
      }
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    std::lock_guard lock(mutex_);
    std::erase(open_, fd);
    ::close(fd);
  }
  static bool write_all(int fd, std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  std::string body_;
  std::string head_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> open_;
  std::list<std::thread> workers_;
};

// `curl -N` reading one stream to /dev/null. `wall` runs from spawn to exit (what `time curl -N`
// shows, process start included); `transfer` is curl's own time_total, from the start of the
// transfer to its last byte, the stricter reference.
struct CurlTimes {
  double wall = -1;
  double transfer = -1;
};

CurlTimes curl_ms(const std::string& url) {
  std::vector<std::string> args = {"curl",
                                   "-N",
                                   "-s",
                                   "-o",
                                   "/dev/null",
                                   "-w",
                                   "%{time_total}",
                                   "-X",
                                   "POST",
                                   "-H",
                                   "Content-Type: application/json",
                                   "--data",
                                   "{}",
                                   url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  auto start = Clock::now();
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string printed;
  char buf[256];
  for (ssize_t n; spawned == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0;) printed.append(buf, std::size_t(n));
  ::close(out[0]);
  if (spawned != 0) return {};
  int status = 0;
  ::waitpid(pid, &status, 0);
  CurlTimes t;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return t;
  t.wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  t.transfer = std::strtod(printed.c_str(), nullptr) * 1000.0;
  return t;
}

// CPU time of the whole process so far (every thread), in milliseconds.
double process_cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

long rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

// How the session's runtime is set up: as the stdio host has it, or as the desktop
// application has it, with the settings a user's desktop holds.
enum class Setup { Stdio, Desktop };

void write_file(const std::filesystem::path& p, const std::string& body) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << body;
}

// The runtime as the stdio host runs it, with a sink that keeps nothing.
class Host {
 public:
  explicit Host(const std::string& base, Setup setup = Setup::Stdio)
      : devnull_(::open("/dev/null", O_WRONLY | O_CLOEXEC)), out_(devnull_), base_(base) {
    const std::filesystem::path home = home_.path();
    const std::filesystem::path config = home / ".config" / "tovira";
    const std::filesystem::path data = home / ".tovira";
    if (setup == Setup::Stdio) {
      auto created = rt::Runtime::create(config / "agent-home", home / "tovira.db");
      runtime_ = std::move(created).builder().with_executor(executor_).with_mcp_config(config / "mcp-servers.json");
    } else {
      // The desktop's own start-up, in its order.
      std::filesystem::create_directories(data);
      const std::filesystem::path database = data / "tovira.db";
      rt::Runtime created =
          rt::Runtime::create(config / "agent-home", database)
              .builder()
              .with_user_input()
              .with_skills(home, data)
              .with_plugins(std::make_shared<const tovira_app_server::desktop_plugins::Store>(database))
              .with_schedules(config / "schedules.json")
              .with_attachment_root(config / "attachments" / "documents")
              .with_executor(executor_)
              .with_mcp_config(config / "mcp-servers.json");
      created.set_desktop(true);
      auto with_channels = std::move(created).builder().with_desktop_channels();
      runtime_ = std::move(with_channels.runtime);
      if (with_channels.failure) std::fprintf(stderr, "channels: %s\n", with_channels.failure->message.c_str());
      (void)runtime_.desktop_services().set_desktop_policy("on-write");
      runtime_.desktop_services().set_desktop_chat_preferences(false, true);
    }
    // As the page starts it: the live timeline records every turn.
    (void)runtime_.requests().dispatch(
        tovira_app_server::rpc::decode(R"({"id":0,"method":"initialize","params":{"liveTimeline":true}})"));
    if (setup == Setup::Desktop) configure_desktop();
    events_ = [this](const tovira_app_server::timeline::Notice& notice) {
      if (auto printed = notice.printed()) {
        out_.write_line(*printed);
        return;
      }
      const Json& value = notice.json();
      out_.write_line(json::dump(value));
      if (json::get_str(value, "method") == std::string_view("turn/completed")) {
        std::lock_guard lock(mutex_);
        ++completed_;
        cv_.notify_all();
      }
    };
  }
  ~Host() {
    executor_.shutdown();
    ::close(devnull_);
  }

  std::string start_session() {
    std::string params =
        provider_id_ ? R"({"model":{"providerId":)" + std::to_string(*provider_id_) + R"(,"model":"m"}})"
                     : R"({"model":{"model":"m","baseUrl":")" + base_ + R"(","apiProtocol":"chat-completions"}})";
    auto d = runtime_.requests().dispatch(
        tovira_app_server::rpc::decode(R"({"id":1,"method":"session/start","params":)" + params + "}"));
    return (*d.response)["result"]["sessionId"].get<std::string>();
  }

  // turn/start to the end of its task; false when it did not complete.
  bool turn(const std::string& session) {
    std::string frame = R"({"jsonrpc":"2.0","id":7,"method":"turn/start","params":{"sessionId":")" + session +
                        R"(","requestId":"r)" + std::to_string(++requests_) + R"(","text":"hello"}})";
    std::size_t target;
    {
      std::lock_guard lock(mutex_);
      target = completed_ + 1;
    }
    auto d = runtime_.requests().dispatch(tovira_app_server::rpc::decode(frame));
    if (d.queue) runtime_.turns().notify_queue(*d.queue, events_);
    if (d.response) out_.write_line(json::dump(*d.response));
    if (!d.pending || !d.response || !d.response->contains("result")) return false;
    executor_.spawn(rt::run_pending_turn(std::move(*d.pending), events_));
    d.pending.reset();
    {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return completed_ >= target; })) return false;
    }
    while (runtime_.turns().session_live(session)) std::this_thread::yield();
    return true;
  }

 private:
  // A request as the page sends it; a later answer is awaited. Its result, or nothing.
  std::optional<Json> ask(const std::string& method, const Json& params) {
    Json frame = {{"jsonrpc", "2.0"}, {"id", 3}, {"method", method}, {"params", params}};
    auto d = runtime_.requests().dispatch(tovira_app_server::rpc::decode(json::dump(frame)));
    std::optional<Json> answer = d.response;
    if (d.later) answer = executor_.block_on((*d.later)(executor_, [](const tovira_app_server::timeline::Notice&) {}));
    if (!answer || !answer->contains("result")) {
      std::fprintf(stderr, "%s: %s\n", method.c_str(), answer ? json::dump(*answer).c_str() : "no answer");
      return std::nullopt;
    }
    return (*answer)["result"];
  }

  // What a user's desktop holds: the model service the session chose, MCP servers (none of
  // them switched on, so no turn waits for a server), a plugin with an executable skill,
  // a mail account and a search engine.
  void configure_desktop() {
    auto provider = ask("provider/create", {{"name", "Local"},
                                            {"type", "local"},
                                            {"baseUrl", base_},
                                            {"apiKey", "sk-local-key"},
                                            {"enabled", true},
                                            {"models", Json::array({"m"})},
                                            {"apiProtocol", "chat-completions"}});
    if (provider) provider_id_ = (*provider)["id"].get<int64_t>();
    Json rows = Json::array();
    for (const char* id : {"docs", "tracker"})
      rows.push_back({{"id", id},
                      {"label", id},
                      {"transport", "stdio"},
                      {"enabled", false},
                      {"command", "node"},
                      {"args", Json::array({std::string("/opt/") + id + ".mjs"})},
                      {"env", Json::object({{"API_TOKEN", "tok-0123456789"}})}});
    ask("mcp/write", {{"servers", rows}});
    const std::filesystem::path source = home_.path() / "picked" / "Echo";
    write_file(source / "plugin.json", R"({"id":"echo","name":"Echo","permissions":["exec","secrets"],)"
                                       R"("config":{"token":{"type":"string","secret":true,"required":true}}})");
    write_file(source / "skills/echo/SKILL.md", "---\nname: echo\ndescription: Echoes a setting.\n---\nCall echo.\n");
    write_file(source / "skills/echo/run.py", "import json, sys\nprint(json.load(sys.stdin)['tool'])\n");
    write_file(source / "skills/echo/manifest.json",
               R"({"main":"run.py","permissions":["exec","secrets"],)"
               R"("config":{"token":{"type":"string","secret":true,"required":true}},)"
               R"("tools":[{"name":"echo","description":"Echoes the token."}]})");
    if (auto installed = ask("plugin/install", {{"path", source.string()}})) {
      std::string uuid = (*installed)["uuid"];
      ask("plugin/setConfig", {{"uuid", uuid}, {"key", "token"}, {"value", "tok-123456789"}});
      ask("plugin/toggle", {{"uuid", uuid}, {"enabled", true}});
    }
    const std::string email_plugin(tovira_app_server::mail::desktop::kPluginUuid);
    ask("plugin/saveEmail", {{"uuid", email_plugin},
                             {"changes",
                              {{"address", "me@example.com"},
                               {"username", "me@example.com"},
                               {"password", "mail-password"},
                               {"imap_host", "127.0.0.1"},
                               {"imap_port", "993"},
                               {"smtp_host", "127.0.0.1"},
                               {"smtp_port", "465"}}}});
    ask("plugin/toggle", {{"uuid", email_plugin}, {"enabled", true}});
    if (auto engine = ask("search/create",
                          {{"provider", "tavily"}, {"baseUrl", "https://api.tavily.com"}, {"apiKey", "tvly-key"}}))
      ask("search/update", {{"id", (*engine)["id"]}, {"enabled", true}});
    // A user's plugin was installed long before the turn: skill files changed within the
    // last second are read again on every turn (their times may not show a change yet), so
    // the turns start once the installed files have settled.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  }

  tovira::testing::TempHome home_;
  int devnull_;
  tovira::platform::line_out::LineWriter out_;
  std::string base_;
  tovira::platform::async::Runtime executor_{2, 4};
  rt::Runtime runtime_ = rt::Runtime::create("", std::nullopt);
  rt::EventSink events_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t completed_ = 0;
  std::size_t requests_ = 0;
  std::optional<int64_t> provider_id_;
};

// A session is used for this many turns, so the stored conversation stays short and the
// figure is the per-turn cost, not the cost of a long history.
constexpr int kTurnsPerSession = 20;

void BM_TurnOverCurl(benchmark::State& state) {
  const int deltas = static_cast<int>(state.range(0));
  const Setup setup = state.range(1) ? Setup::Desktop : Setup::Stdio;
  const bool ongoing = state.range(2) == 1;
  StreamServer server(stream_of(deltas));
  Host host(server.base(), setup);
  std::string session = host.start_session();
  for (int i = 0; i < 3; ++i) {  // warm-up: connection, caches, statements
    host.turn(session);
    curl_ms(server.url());
  }
  double turn_total = 0, curl_total = 0, transfer_total = 0, cpu_total = 0, sync_total = 0;
  std::uint64_t sync_calls = 0;
  std::vector<double> turns;
  int n = 0;
  for (auto _ : state) {
    // A fresh session each time (not timed): the figure is a turn's own cost, not that of
    // a growing stored conversation. Or, as a user's conversation goes on, a session for
    // kTurnsPerSession turns: each turn also reads the turns before it.
    if (!ongoing || n % kTurnsPerSession == 0) {
      state.PauseTiming();
      session = host.start_session();
      state.ResumeTiming();
    }
    CurlTimes c = curl_ms(server.url());
    double cpu_start = process_cpu_ms();
    std::uint64_t sync_ns_start = g_sync_ns.load(), sync_calls_start = g_sync_calls.load();
    auto start = Clock::now();
    bool ok = host.turn(session);
    double t = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    cpu_total += process_cpu_ms() - cpu_start;
    sync_total += static_cast<double>(g_sync_ns.load() - sync_ns_start) / 1e6;
    sync_calls += g_sync_calls.load() - sync_calls_start;
    if (!ok || c.wall < 0 || c.transfer < 0) {
      state.SkipWithError("a turn or curl failed");
      break;
    }
    state.SetIterationTime(t / 1000.0);
    turns.push_back(t);
    turn_total += t;
    curl_total += c.wall;
    transfer_total += c.transfer;
    ++n;
  }
  if (n == 0) return;
  state.counters["turn_ms"] = turn_total / n;
  std::sort(turns.begin(), turns.end());
  state.counters["turn_median_ms"] = turns[turns.size() / 2];
  state.counters["turn_cpu_ms"] = cpu_total / n;
  state.counters["curl_wall_ms"] = curl_total / n;
  state.counters["curl_transfer_ms"] = transfer_total / n;
  state.counters["over_transfer_ms"] = (turn_total - transfer_total) / n;
  state.counters["sync_ms"] = sync_total / n;
  state.counters["syncs_per_turn"] = static_cast<double>(sync_calls) / n;
  state.counters["over_transfer_less_sync_ms"] = (turn_total - transfer_total - sync_total) / n;
  state.counters["ratio_wall"] = turn_total / curl_total;
  state.counters["ratio_transfer"] = turn_total / transfer_total;
  // Each curl run opens one connection; the turns share what is left.
  state.counters["turn_connections"] = static_cast<double>(server.connections()) - (n + 3);
  std::printf(
      "%s%s, %d deltas: turn %.3f ms (median %.3f, CPU %.3f); curl -N %.3f ms wall (%.2fx), %.3f ms transfer "
      "(%.2fx); over the transfer %.3f ms; durable-commit floor %.3f ms (%.2f syncs per turn), over the transfer "
      "beside it %.3f ms\n",
      setup == Setup::Desktop ? "desktop session" : "stdio session",
      ongoing ? (", sessions of " + std::to_string(kTurnsPerSession) + " turns").c_str() : "", deltas, turn_total / n,
      turns[turns.size() / 2], cpu_total / n, curl_total / n, turn_total / curl_total, transfer_total / n,
      turn_total / transfer_total, (turn_total - transfer_total) / n, sync_total / n,
      static_cast<double>(sync_calls) / n, (turn_total - transfer_total - sync_total) / n);
}
// Second argument: 1 for a desktop session with the desktop's settings configured; third: 1
// for sessions that go on for kTurnsPerSession turns.
BENCHMARK(BM_TurnOverCurl)
    ->Args({10, 0, 0})
    ->Args({10, 1, 0})
    ->Args({10, 0, 1})
    ->Args({10, 1, 1})
    ->Args({10000, 0, 0})
    ->Args({10000, 1, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);

void BM_MemoryOverTurns(benchmark::State& state) {
  const int turns = static_cast<int>(state.range(0));
  const int warm = turns / 10;
  for (auto _ : state) {
    StreamServer server(stream_of(10));
    Host host(server.base());
    std::string session = host.start_session();
    long warm_kib = 0;
    for (int i = 0; i < turns; ++i) {
      if (i % kTurnsPerSession == kTurnsPerSession - 1) session = host.start_session();
      if (!host.turn(session)) {
        state.SkipWithError("a turn failed");
        return;
      }
      if (i + 1 == warm) warm_kib = rss_kib();
    }
    long end_kib = rss_kib();
    double growth = 100.0 * static_cast<double>(end_kib - warm_kib) / static_cast<double>(warm_kib);
    state.counters["rss_warm_MiB"] = warm_kib / 1024.0;
    state.counters["rss_end_MiB"] = end_kib / 1024.0;
    state.counters["growth_pct"] = growth;
    std::printf("%d turns: resident %.1f MiB after %d, %.1f MiB at the end (%+.1f%%)\n", turns, warm_kib / 1024.0, warm,
                end_kib / 1024.0, growth);
  }
}
BENCHMARK(BM_MemoryOverTurns)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
