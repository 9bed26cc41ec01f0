// Session search over 1,000 sessions and 100,000 stored messages (time to the first
// provisional batch and to the answer), the same scan done by the sqlite3 shell with a
// LIKE query for comparison, and the token estimate of a 10,000-message history.
#include <benchmark/benchmark.h>

#include <chrono>

#include "agent_server/context/store.hpp"
#include "agent_server/session_search/searches.hpp"
#include "agent_server/turn/store.hpp"
#include "platform/async/runtime.hpp"
#include "tests/support/server_harness.hpp"

namespace {

using tovira::testing::ServerHarness;
using Json = tovira::platform::json::Json;
namespace ss = tovira_app_server::session_search;

ServerHarness& seeded() {
  static ServerHarness* h = [] {
    auto* harness = new ServerHarness();
    harness->send(R"({"id":1,"method":"session/start","params":{"model":{"model":"m"}}})");
    (void)tovira_app_server::turn::submission_db(harness->agent_home());
    harness->sql(
        "DELETE FROM sessions;"
        "WITH RECURSIVE s(n) AS (SELECT 0 UNION ALL SELECT n+1 FROM s WHERE n<999) "
        "INSERT INTO sessions(id,title,created_at,updated_at,workdir,config) "
        "SELECT printf('s_%04d',n),'chat '||n,1700000000000,1700000000000+n,'/w/'||n,'{}' FROM s;"
        "WITH RECURSIVE m(n) AS (SELECT 0 UNION ALL SELECT n+1 FROM m WHERE n<99999) "
        "INSERT INTO transcript(session_id,message_id,body) SELECT printf('s_%04d',n/100),'m'||n,"
        "json_object('ID','m'||n,'Role',CASE n%2 WHEN 0 THEN 'user' ELSE 'assistant' END,"
        "'Content','message number '||n||' about ordinary things and some longer text to read') FROM m;"
        "UPDATE transcript SET body=json_set(body,'$.Content','we found the Needle at last') "
        "WHERE CAST(substr(message_id,2) AS INTEGER)%1000=950;");
    return harness;
  }();
  return *h;
}

// The runtime a search waits on, as in the hosts.
tovira::platform::async::Runtime& executor() {
  static auto* runtime = new tovira::platform::async::Runtime();
  return *runtime;
}

Json answer(ss::Accepted accepted) { return executor().block_on(ss::answer(std::move(accepted), executor())); }

// The keyword is in the 51st message of every tenth session: the first batch of ten comes
// after about a tenth of the sessions, the answer (50 sessions) after about half.
void BM_SearchFirstPartialAndAnswer(benchmark::State& state) {
  ServerHarness& h = seeded();
  double first_total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> first;
    auto accepted = ss::take_frame(
        h.runtime().searches(), h.runtime().home(),
        R"({"id":2,"method":"session/search","params":{"requestId":"b","keyword":"needle"}})", [&](const Json&) {
          if (!first) first = std::chrono::steady_clock::now();
        });
    Json found = answer(std::move(*accepted));
    benchmark::DoNotOptimize(found);
    if (first) first_total += std::chrono::duration<double, std::milli>(*first - start).count();
  }
  state.counters["first_partial_ms"] = first_total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SearchFirstPartialAndAnswer)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Sqlite3LikeScan(benchmark::State& state) {
  ServerHarness& h = seeded();
  for (auto _ : state) {
    std::string out = h.sql(
        "SELECT s.id FROM sessions s WHERE s.archived_at=0 AND (s.title LIKE '%needle%' OR s.workdir LIKE '%needle%' "
        "OR EXISTS(SELECT 1 FROM transcript t WHERE t.session_id=s.id AND t.body LIKE '%needle%')) "
        "ORDER BY s.updated_at DESC, s.id LIMIT 50;");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Sqlite3LikeScan)->Unit(benchmark::kMillisecond)->Iterations(5);

// A keyword no message holds: both read all 100,000 messages.
void BM_SearchAbsentKeyword(benchmark::State& state) {
  ServerHarness& h = seeded();
  for (auto _ : state) {
    auto accepted =
        ss::take_frame(h.runtime().searches(), h.runtime().home(),
                       R"({"id":2,"method":"session/search","params":{"requestId":"b","keyword":"zebra"}})", {});
    Json found = answer(std::move(*accepted));
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_SearchAbsentKeyword)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Sqlite3LikeScanAbsent(benchmark::State& state) {
  ServerHarness& h = seeded();
  for (auto _ : state) {
    std::string out = h.sql(
        "SELECT s.id FROM sessions s WHERE s.archived_at=0 AND (s.title LIKE '%zebra%' OR s.workdir LIKE '%zebra%' "
        "OR EXISTS(SELECT 1 FROM transcript t WHERE t.session_id=s.id AND t.body LIKE '%zebra%')) "
        "ORDER BY s.updated_at DESC, s.id LIMIT 50;");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Sqlite3LikeScanAbsent)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_EstimateHistory10k(benchmark::State& state) {
  ServerHarness h;
  std::string sid =
      tovira::platform::json::parse(h.send(R"({"id":1,"method":"session/start","params":{"model":{"model":"m"}}})"))
          .value()["result"]["sessionId"];
  h.sql(
      "UPDATE sessions SET messages=(WITH RECURSIVE m(n) AS (SELECT 0 UNION ALL SELECT n+1 FROM m WHERE n<9999) "
      "SELECT json_group_array(json_object('ID','m'||n,'Role',CASE n%2 WHEN 0 THEN 'user' ELSE 'assistant' END,"
      "'Content','message '||n||' with a few words 你好 of text')) FROM m)");
  for (auto _ : state) {
    auto report = tovira_app_server::context::status(h.agent_home(), nullptr, sid, nullptr);
    benchmark::DoNotOptimize(report);
  }
}
BENCHMARK(BM_EstimateHistory10k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
