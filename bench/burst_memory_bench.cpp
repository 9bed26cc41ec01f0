// Resident memory of the runtime as 100 sessions take queued bursts of turns: each round sends
// every session a burst of queued messages at once, so turns of all sessions run side by side
// and queue behind each other, and waits until every turn has completed and the runtime has
// been idle for a moment (as between a user's bursts). Resident and anonymous memory are
// printed after 1,000, 10,000 and 20,000 turns; growth_pct is the change from 1,000 to
// 20,000. With argument 20, every 20 turns the 100 sessions are replaced by 100 new ones, so
// the stored conversations stay short: the figure is what the turns leave behind, not the
// memory a long conversation rightly takes (its kept history). With 0 the same 100 sessions
// take all 20,000 turns.
//
// The stand-in model server runs in a child process forked before any thread starts: it
// records every request it answers, and that record is no part of the runtime's memory.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent_server/runtime/idle_memory.hpp"
#include "agent_server/runtime/pending_turn.hpp"
#include "agent_server/runtime/runtime.hpp"
#include "platform/async/runtime.hpp"
#include "platform/json/json.hpp"
#include "platform/line_out/line_out.hpp"
#include "tests/support/runtime_harness.hpp"
#include "tests/support/scripted_model_server.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace json = tovira::platform::json;
namespace rt = tovira_app_server::runtime;
using json::Json;
using Clock = std::chrono::steady_clock;

constexpr int kSessions = 100;
constexpr int kBurst = 10;  // queued messages per session and round: 1,000 turns a round
constexpr int kRounds = 20;
// How long the runtime is left idle after a round before its memory is read: longer than the
// runtime waits, idle, before it hands memory back, and than two hand-backs are apart.
constexpr auto kSettle = std::chrono::milliseconds(1500);
static_assert(kSettle >
              tovira_app_server::runtime::kIdleBeforeGiveBack + tovira_app_server::runtime::kGiveBackInterval);

struct Memory {
  long rss_kib = 0;
  long anon_kib = 0;
  // Held by SQLite (mostly the page caches of the kept connections) and in use in the heap.
  double sqlite_mib = 0;
  double heap_in_use_mib = 0;
};

Memory memory() {
  std::ifstream f("/proc/self/status");
  std::string line;
  Memory m;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) m.rss_kib = std::stol(line.substr(6));
    if (line.starts_with("RssAnon:")) m.anon_kib = std::stol(line.substr(8));
  }
  m.sqlite_mib = static_cast<double>(sqlite3_memory_used()) / (1024 * 1024);
  struct mallinfo2 heap = mallinfo2();
  m.heap_in_use_mib = static_cast<double>(heap.uordblks + heap.hblkhd) / (1024 * 1024);
  return m;
}

// The stand-in model server in a child process, holding `replies` answers; its base URL is
// read from a pipe. The child ends when the parent closes its end of the other pipe.
class ModelProcess {
 public:
  explicit ModelProcess(int replies) {
    int url_pipe[2];
    int hold_pipe[2];
    if (::pipe2(url_pipe, O_CLOEXEC) != 0 || ::pipe2(hold_pipe, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(url_pipe[0]);
      ::close(hold_pipe[1]);
      {
        tovira::testing::ScriptedModelServer models;
        models.forget_bodies();
        std::vector<tovira::testing::ScriptedReply> script;
        script.reserve(static_cast<std::size_t>(replies));
        for (int i = 0; i < replies; ++i)
          script.push_back(tovira::testing::ScriptedReply::sse(runtime_test::chat_answer("ok")));
        models.push(std::move(script));
        std::string url = models.base_url() + "\n";
        (void)!::write(url_pipe[1], url.data(), url.size());
        ::close(url_pipe[1]);
        char c;
        while (::read(hold_pipe[0], &c, 1) > 0) {
        }
      }
      ::_exit(0);
    }
    ::close(url_pipe[1]);
    ::close(hold_pipe[0]);
    hold_ = hold_pipe[1];
    char buf[256];
    for (ssize_t n; (n = ::read(url_pipe[0], buf, sizeof buf)) > 0;) base_.append(buf, static_cast<std::size_t>(n));
    ::close(url_pipe[0]);
    if (!base_.empty() && base_.back() == '\n') base_.pop_back();
  }
  ~ModelProcess() {
    if (hold_ >= 0) ::close(hold_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  ModelProcess(const ModelProcess&) = delete;
  ModelProcess& operator=(const ModelProcess&) = delete;
  const std::string& base_url() const { return base_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  std::string base_;
};

// The runtime as the stdio host builds it, with a sink that writes every notification to
// /dev/null as text and counts the completed turns.
class Host {
 public:
  explicit Host(std::string base)
      : devnull_(::open("/dev/null", O_WRONLY | O_CLOEXEC)), out_(devnull_), base_(std::move(base)) {
    auto created = rt::Runtime::create(home_.path() / ".config" / "tovira" / "agent-home", home_.path() / "tovira.db");
    runtime_ = std::move(created).with_user_input().with_executor(executor_);
    runtime_.set_desktop(true);
    (void)runtime_.desktop_services().set_desktop_policy("on-write");
    (void)runtime_.requests().dispatch(R"({"id":0,"method":"initialize","params":{"liveTimeline":true}})");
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
    std::string params = R"({"model":{"model":"m","baseUrl":")" + base_ + R"(/v1","apiProtocol":"chat-completions"}})";
    auto d = runtime_.requests().dispatch(R"({"id":1,"method":"session/start","params":)" + params + "}");
    return (*d.response)["result"]["sessionId"].get<std::string>();
  }

  // A queued message, dispatched as the desktop bridge does; false when it was refused.
  bool queue(const std::string& session) {
    std::string frame = R"({"jsonrpc":"2.0","id":7,"method":"turn/start","params":{"sessionId":")" + session +
                        R"(","requestId":"r)" + std::to_string(++requests_) + R"(","text":"hello","mode":"queue"}})";
    auto d = runtime_.requests().dispatch(frame);
    if (d.queue) runtime_.turns().notify_queue(*d.queue, events_);
    if (d.response) out_.write_line(json::dump(*d.response));
    if (!d.response || !d.response->contains("result")) return false;
    if (d.pending) executor_.spawn(rt::run_pending_turn(std::move(*d.pending), events_));
    return true;
  }

  // Waits until `count` turns have completed in all and no session is live.
  bool wait_completed(std::size_t count, const std::vector<std::string>& sessions) {
    {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, std::chrono::seconds(120), [&] { return completed_ >= count; })) return false;
    }
    for (const auto& s : sessions)
      while (runtime_.turns().session_live(s)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  }

 private:
  tovira::testing::TempHome home_;
  int devnull_;
  tovira::platform::line_out::LineWriter out_;
  std::string base_;
  tovira::platform::async::Runtime executor_;
  rt::Runtime runtime_ = rt::Runtime::create("", std::nullopt);
  rt::EventSink events_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t completed_ = 0;
  std::size_t requests_ = 0;
};

void BM_MemoryOverQueuedBursts(benchmark::State& state) {
  const int turns_per_session = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // Forked first, while this process has no other thread.
    ModelProcess model(kSessions * kBurst * kRounds + 16);
    if (model.base_url().empty()) {
      state.SkipWithError("the stand-in model server did not start");
      return;
    }
    Host host(model.base_url());
    std::vector<std::string> sessions;
    for (int i = 0; i < kSessions; ++i) sessions.push_back(host.start_session());
    Memory at_1000;
    Memory at_10000;
    Memory at_20000;
    auto started = Clock::now();
    for (int round = 1; round <= kRounds; ++round) {
      if (turns_per_session > 0 && round > 1 && (round - 1) * kBurst % turns_per_session == 0)
        for (auto& s : sessions) s = host.start_session();
      for (int b = 0; b < kBurst; ++b)
        for (const auto& s : sessions)
          if (!host.queue(s)) {
            state.SkipWithError("a message was refused");
            return;
          }
      if (!host.wait_completed(static_cast<std::size_t>(round * kSessions * kBurst), sessions)) {
        state.SkipWithError("the turns of a round did not complete");
        return;
      }
      std::this_thread::sleep_for(kSettle);
      Memory m = memory();
      int turns = round * kSessions * kBurst;
      std::printf("%6d turns: resident %.1f MiB, anonymous %.1f MiB (heap in use %.1f MiB, SQLite %.1f MiB)\n", turns,
                  m.rss_kib / 1024.0, m.anon_kib / 1024.0, m.heap_in_use_mib, m.sqlite_mib);
      if (turns == 1000) at_1000 = m;
      if (turns == 10000) at_10000 = m;
      if (turns == 20000) at_20000 = m;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    auto pct = [](long from, long to) { return 100.0 * static_cast<double>(to - from) / static_cast<double>(from); };
    state.counters["rss_1000_MiB"] = at_1000.rss_kib / 1024.0;
    state.counters["rss_10000_MiB"] = at_10000.rss_kib / 1024.0;
    state.counters["rss_20000_MiB"] = at_20000.rss_kib / 1024.0;
    state.counters["anon_1000_MiB"] = at_1000.anon_kib / 1024.0;
    state.counters["anon_20000_MiB"] = at_20000.anon_kib / 1024.0;
    state.counters["growth_10000_pct"] = pct(at_1000.rss_kib, at_10000.rss_kib);
    state.counters["growth_pct"] = pct(at_1000.rss_kib, at_20000.rss_kib);
    state.counters["anon_growth_pct"] = pct(at_1000.anon_kib, at_20000.anon_kib);
    state.counters["turns_per_s"] = kSessions * kBurst * kRounds / seconds;
    std::printf("resident %+.1f%% from 1,000 to 10,000 turns, %+.1f%% to 20,000 (anonymous %+.1f%%)\n",
                pct(at_1000.rss_kib, at_10000.rss_kib), pct(at_1000.rss_kib, at_20000.rss_kib),
                pct(at_1000.anon_kib, at_20000.anon_kib));
  }
}
BENCHMARK(BM_MemoryOverQueuedBursts)
    ->ArgName("turns_per_session")
    ->Arg(20)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
