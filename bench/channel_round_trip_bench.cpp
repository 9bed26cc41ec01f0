// One chat message's round trip on every chat kind against a direct turn of the same runtime,
// and the flushes each costs. One application runtime runs the five kinds' supervisors against
// their platforms' stand-ins and a direct session beside them, all answered by the same
// loopback model; the rounds interleave a direct turn with one message per kind.
//
// A direct turn is timed from turn/start to turn/completed. A chat message is timed from the
// moment the platform handed it to the bot (a push platform: when it was sent; a long poll:
// when the poll's answer carried it) until the answer's last piece reached the chat; its
// flushes are counted until the message's pending record is gone and its turn is stored.
// Printed per kind: the median and min–max over the rounds of the per-round ratio to the
// direct turn, the medians in milliseconds, the flushes (all files, and the channel store's
// database alone), their milliseconds and the milliseconds beside them. TOVIRA_BENCH_ROUNDS
// sets the rounds (15 by default), TOVIRA_BENCH_KINDS the kinds (all five by default).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/helpers/counting_vfs.hpp"
#include "tests/agent_server/channels/fixture.hpp"
#include "tests/support/channel_kinds.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using runtime_test::chat_answer;
using runtime_test::Json;
using tovira::testing::ChatKind;
using tovira::testing::ChatMessage;
using tovira::testing::ScriptedReply;
namespace vfs = tovira::bench;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int rounds() {
  const char* n = std::getenv("TOVIRA_BENCH_ROUNDS");
  return n ? std::max(1, std::atoi(n)) : 15;
}

std::vector<tovira_app_server::channels::Supervisor> supervisors_of(
    const std::vector<std::unique_ptr<ChatKind>>& kinds) {
  std::vector<tovira_app_server::channels::Supervisor> out;
  for (const auto& k : kinds) out.push_back(k->supervisor());
  return out;
}

// Every kind, or those TOVIRA_BENCH_KINDS names (comma-separated).
std::vector<std::unique_ptr<ChatKind>> all_kinds() {
  const char* only = std::getenv("TOVIRA_BENCH_KINDS");
  std::string wanted = only ? "," + std::string(only) + "," : "";
  std::vector<std::unique_ptr<ChatKind>> out;
  for (std::string_view channel : tovira::testing::chat_kinds())
    if (wanted.empty() || wanted.find("," + std::string(channel) + ",") != std::string::npos)
      out.push_back(tovira::testing::chat_kind(channel));
  return out;
}

struct Figures {
  std::vector<double> ms;
  std::vector<double> ratio;
  std::vector<double> flushes;
  std::vector<double> store_flushes;
  std::vector<double> flush_ms;  // of the timed part
  // The timed part less the flushes in it: the work of the round trip itself, which a busy
  // disk leaves alone (flushes made side by side on two threads are both taken off).
  std::vector<double> beside;
};

// The flushes counted since `all` and `store` were taken.
struct Flushes {
  int64_t all = vfs::g_syncs.load();
  int64_t store = vfs::g_tracked_syncs.load();
  int64_t ns = vfs::g_sync_ns.load();
  double ms() const { return static_cast<double>(vfs::g_sync_ns.load() - ns) / 1e6; }
  std::pair<double, double> since() const {
    return {static_cast<double>(vfs::g_syncs.load() - all), static_cast<double>(vfs::g_tracked_syncs.load() - store)};
  }
};

class Bench {
 public:
  Bench() : kinds(all_kinds()), d(supervisors_of(kinds)) {
    provider_id = d.provider();
    d.t.models.forget_bodies();
    for (const auto& kind : kinds) {
      std::string connection = kind->configure(d.store());
      channel_test::ch::Account account{connection, "", std::string(channel_test::bundle(kind->channel()).uuid())};
      d.approve(account, kind->chat_key("ann", false), provider_id, "never", kind->channel());
    }
    runner = d.t.executor_.spawn(channel_test::ChannelSide::run_desktop_channels(d.runtime(), d.t.sink()));
    Json started = d.t.send(R"({"jsonrpc":"2.0","id":1,"method":"session/start","params":{"model":{"providerId":)" +
                            std::to_string(provider_id) + R"(,"model":"m"}}})");
    direct = started["result"].value("sessionId", "");
  }
  ~Bench() {
    d.runtime().turns().interrupt_all();
    for (int i = 0; i < 1000 && !runner.finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  bool ready() {
    return channel_test::eventually(
        [&] { return std::all_of(kinds.begin(), kinds.end(), [](const auto& k) { return k->ready(); }); },
        std::chrono::seconds(20));
  }

  int64_t pending() {
    auto conn = channel_test::sqlite::Connection::open(d.database(), channel_test::sqlite::Open::ReadOnly);
    if (!conn) return -1;
    auto st = conn->prepare("SELECT COUNT(*) FROM kesh_channel_pending");
    if (!st || !*st->step()) return -1;
    return st->i64(0);
  }

  // Polls `done` every 250 µs, for both kinds of round trip alike (a reading of what a chat
  // received copies the stand-in's records: polled busily it would take the CPU the
  // application needs), for up to 30 s.
  template <typename Done>
  static bool until(Done done) {
    for (auto end = Clock::now() + std::chrono::seconds(30); !done();) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(250));
    }
    return true;
  }

  // One direct turn: its milliseconds and flushes; false when it did not end.
  bool direct_turn(Figures& out) {
    d.t.models.push(ScriptedReply::sse(chat_answer("ok")));
    Flushes before;
    auto begin = Clock::now();
    d.t.turn_start(direct, "r" + std::to_string(++direct_turns), "hello");
    ++turns;
    if (!until([&] { return d.t.count("turn/completed") >= turns; })) return false;
    auto end = Clock::now();
    out.flush_ms.push_back(before.ms());
    while (!d.t.idle(direct)) std::this_thread::yield();
    auto [all, store] = before.since();
    out.ms.push_back(ms(end - begin));
    out.beside.push_back(out.ms.back() - out.flush_ms.back());
    out.flushes.push_back(all);
    out.store_flushes.push_back(store);
    return true;
  }

  // One chat message on `kind`, answered in one piece.
  bool message(ChatKind& kind, Figures& out) {
    d.t.models.push(ScriptedReply::sse(chat_answer("ok")));
    std::size_t had = kind.received().size();
    auto handed = kind.handed_over();
    Flushes before;
    auto sent = Clock::now();
    kind.send(ChatMessage{std::to_string(++messages), "ann", "ann", "hello", false});
    if (!until([&] { return kind.received().size() > had; })) return false;
    auto end = Clock::now();
    out.flush_ms.push_back(before.ms());
    auto now_handed = kind.handed_over();
    auto begin = now_handed && now_handed != handed ? *now_handed : sent;
    ++turns;
    if (!d.t.wait_for("turn/completed", turns, 30)) return false;
    if (!channel_test::eventually([&] { return pending() == 0; }, std::chrono::seconds(30))) return false;
    auto [all, store] = before.since();
    out.ms.push_back(ms(end - begin));
    out.beside.push_back(out.ms.back() - out.flush_ms.back());
    out.flushes.push_back(all);
    out.store_flushes.push_back(store);
    return true;
  }

  std::vector<std::unique_ptr<ChatKind>> kinds;
  channel_test::Channels d;
  int64_t provider_id = 0;
  std::string direct;
  tovira::platform::async::TaskHandle runner;
  std::size_t turns = 0;
  int direct_turns = 0;
  int messages = 0;
};

void BM_ChatRoundTripVersusDirectTurn(benchmark::State& state) {
  Bench b;
  if (b.direct.empty() || !b.ready()) {
    state.SkipWithError("the runtime or a platform's stand-in did not start");
    return;
  }
  Figures direct;
  std::map<std::string, Figures> kinds;
  // A warm-up round: the first message of a chat makes its session.
  if (!b.direct_turn(direct)) return state.SkipWithError("the warm-up turn did not complete");
  for (auto& k : b.kinds)
    if (!b.message(*k, kinds[std::string(k->channel())]))
      return state.SkipWithError(("the warm-up message did not come back on " + std::string(k->channel())).c_str());
  direct = {};
  kinds.clear();
  // Flushes while nothing happens: the supervisors' passes and the stand-ins' polls.
  Flushes idle;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double idle_flushes = idle.since().first;
  for (auto _ : state) {
    for (int round = 0; round < rounds(); ++round) {
      if (!b.direct_turn(direct)) return state.SkipWithError("a direct turn did not complete");
      double reference = direct.ms.back();
      for (auto& k : b.kinds) {
        Figures& f = kinds[std::string(k->channel())];
        if (!b.message(*k, f))
          return state.SkipWithError(("a message did not come back on " + std::string(k->channel())).c_str());
        f.ratio.push_back(f.ms.back() / reference);
      }
    }
  }
  state.counters["direct_ms"] = median(direct.ms);
  state.counters["direct_flushes"] = median(direct.flushes);
  state.counters["idle_flushes_per_s"] = idle_flushes;
  std::printf("%-10s %8s %8s %15s %9s %14s %9s %9s\n", "kind", "ms", "ratio", "ratio min-max", "flushes",
              "store flushes", "flush ms", "beside");
  std::printf("%-10s %8.2f %8s %15s %9.0f %14.0f %9.2f %9.2f\n", "direct", median(direct.ms), "1", "",
              median(direct.flushes), median(direct.store_flushes), median(direct.flush_ms), median(direct.beside));
  for (auto& k : b.kinds) {
    std::string name(k->channel());
    Figures& f = kinds[name];
    auto [low, high] = std::minmax_element(f.ratio.begin(), f.ratio.end());
    std::printf("%-10s %8.2f %8.2f %7.2f-%-7.2f %9.0f %14.0f %9.2f %9.2f\n", name.c_str(), median(f.ms),
                median(f.ratio), *low, *high, median(f.flushes), median(f.store_flushes), median(f.flush_ms),
                median(f.beside));
    state.counters[name + "_ms"] = median(f.ms);
    state.counters[name + "_ratio"] = median(f.ratio);
    state.counters[name + "_flushes"] = median(f.flushes);
    state.counters[name + "_store_flushes"] = median(f.store_flushes);
  }
}
BENCHMARK(BM_ChatRoundTripVersusDirectTurn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // The channel store is the application's database; the turn's records go to the sessions
  // database beside it.
  vfs::g_tracked = "tovira.db";
  vfs::install_counting_vfs();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
