// Session search over 1,000 sessions and 100,000 stored messages (time to the first
// provisional batch and to the answer), the same scan done by the sqlite3 shell with a
// LIKE query for comparison, and the token estimate of a 10,000-message history.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "agent_server/context/store.hpp"
#include "agent_server/session_search/searches.hpp"
#include "agent_server/turn_store/store.hpp"
#include "platform/async/runtime.hpp"
#include "tests/support/search_frames.hpp"
#include "tests/support/server_harness.hpp"

namespace {

using tovira::testing::ServerHarness;
using Json = tovira::platform::json::Json;
namespace ss = tovira_app_server::session_search;

// Seeds the database once, on the first call, and hands the same harness to each benchmark that
// asks. They may share it because they only read the rows. The harness is never deleted, so it
// lasts until the process exits.
ServerHarness& seeded() {
  static ServerHarness* h = [] {
    auto* harness = new ServerHarness();
    // This has to come before the script below: the session it starts is removed by the leading
    // DELETE, which leaves just the 1,000 generated ones.
    harness->send(R"({"id":1,"method":"session/start","params":{"model":{"model":"m"}}})");
    (void)tovira_app_server::turn::submission_db(harness->agent_home());
    // Integer division deals the messages out: m0 to m99 go to s_0000, m99999 to s_0999. The final
    // UPDATE picks numbers ending in 950, so m950 lands at offset 50 of s_0009 and m99950 at
    // offset 50 of s_0999. Since updated_at grows with n, s_0999 is the newest session. Going from
    // the newest back, the tenth match is s_0909, after 91 sessions, and the fiftieth is s_0509,
    // after 491.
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
  // Allocated and never freed, so no destructor runs at exit while other static objects are being
  // torn down.
  static auto* runtime = new tovira::platform::async::Runtime();
  return *runtime;
}

// Blocks until the search has its final answer. The same runtime both waits and is handed to
// answer_search, and the accepted search is consumed by the call.
Json answer(ss::Accepted accepted) {
  return executor().block_on(tovira::testing::answer_search(std::move(accepted), executor()));
}

// The keyword is in the 51st message of every tenth session: the first batch of ten comes
// after about a tenth of the sessions, the answer (50 sessions) after about half.
void BM_SearchFirstPartialAndAnswer(benchmark::State& state) {
  // Fetched ahead of the loop, so that the seeding done by a first call is not timed.
  ServerHarness& h = seeded();
  double first_total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> first;
    auto accepted = tovira::testing::take_search_frame(
        h.runtime().stores().searches(), h.runtime().home(),
        R"({"id":2,"method":"session/search","params":{"requestId":"b","keyword":"needle"}})", [&](const Json&) {
          // The callback may run for several batches. The test keeps the time of the first one and
          // leaves it alone afterwards.
          if (!first) first = std::chrono::steady_clock::now();
        });
    Json found = answer(std::move(*accepted));
    benchmark::DoNotOptimize(found);
    // Measured from before the request was taken, so the figure includes accepting the search as
    // well as scanning up to the first batch.
    if (first) first_total += std::chrono::duration<double, std::milli>(*first - start).count();
  }
  state.counters["first_partial_ms"] = first_total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SearchFirstPartialAndAnswer)->Unit(benchmark::kMillisecond)->Iterations(5);

// LIKE ignores case for ASCII letters, so `needle` finds the stored `Needle`. EXISTS stops at a
// session's first matching message, and newest first with a limit of 50 selects s_0999 back to
// s_0509.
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
    // The empty callback means partial batches are not observed here; only the time to the final
    // answer counts.
    auto accepted = tovira::testing::take_search_frame(
        h.runtime().stores().searches(), h.runtime().home(),
        R"({"id":2,"method":"session/search","params":{"requestId":"b","keyword":"zebra"}})", {});
    Json found = answer(std::move(*accepted));
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_SearchAbsentKeyword)->Unit(benchmark::kMillisecond)->Iterations(5);

// With no match, EXISTS cannot stop early in any session and the limit of 50 is never reached, so
// this is the full cost of the scan.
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

// 1,000 sessions of 160 stored messages each, in Chinese or in English, with a line break
// in every message as model replies have; the keyword `present` is in the 51st message of
// every tenth session.
ServerHarness& seeded_160k(bool chinese) {
  // Builds one complete database for a language. The two differ only in message text, so the same
  // offsets and match positions apply to both.
  auto make = [](bool zh) {
    auto* harness = new ServerHarness();
    harness->send(R"({"id":1,"method":"session/start","params":{"model":{"model":"m"}}})");
    (void)tovira_app_server::turn::submission_db(harness->agent_home());
    // This is an SQL expression and not finished text: it is pasted into the script, and SQLite
    // evaluates it for each row with that row's n. char(10) supplies the line break, which
    // json_object stores as an escape inside the body.
    std::string content =
        zh ? "'这是第'||n||'条消息，讨论一些日常的事情。'||char(10)||'还有一段更长的文字要读，关于天气和工作'"
           : "'message number '||n||' about ordinary things.'||char(10)||'And some longer text to "
             "read, about the weather and work'";
    std::string found = zh ? "我们终于找到了针" : "we found the Needle at last";
    // Here n/160 gives the session and the UPDATE picks n%1600=50: m50 is at offset 50 of s_0000,
    // m1650 at offset 50 of s_0010. The newest match is s_0990, and the fiftieth from the newest
    // is s_0500, so a search that stops at 50 results covers half of the sessions.
    harness->sql(
        "DELETE FROM sessions;"
        "WITH RECURSIVE s(n) AS (SELECT 0 UNION ALL SELECT n+1 FROM s WHERE n<999) "
        "INSERT INTO sessions(id,title,created_at,updated_at,workdir,config) "
        "SELECT printf('s_%04d',n),'chat '||n,1700000000000,1700000000000+n,'/w/'||n,'{}' FROM s;"
        "WITH RECURSIVE m(n) AS (SELECT 0 UNION ALL SELECT n+1 FROM m WHERE n<159999) "
        "INSERT INTO transcript(session_id,message_id,body) SELECT printf('s_%04d',n/160),'m'||n,"
        "json_object('ID','m'||n,'Role',CASE n%2 WHEN 0 THEN 'user' ELSE 'assistant' END,'Content'," +
        content + ") FROM m;" + "UPDATE transcript SET body=json_set(body,'$.Content','" + found +
        "') WHERE CAST(substr(message_id,2) AS INTEGER)%1600=50;");
    return harness;
  };
  // Both databases are built on the first call, whichever language it asks for, so later calls
  // only choose between them.
  static ServerHarness* zh = make(true);
  static ServerHarness* en = make(false);
  return chinese ? *zh : *en;
}

// Takes a copy because sorting reorders it. An even count averages the two middle values: 1, 2, 3,
// 4 gives (2 + 3) / 2 = 2.5. The vector must not be empty, since the even branch would then index
// before its start.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// "session/search" and the sqlite3 shell's LIKE scan of the same rows, taking turns for
// several rounds; the counters give the medians and their ratio. Argument 0: Chinese text,
// 1: English; argument 1: 0 a keyword no message holds, 1 one that ends the scan early.
void BM_SessionSearchVsLike(benchmark::State& state) {
  bool chinese = state.range(0) == 0;
  bool present = state.range(1) == 1;
  ServerHarness& h = seeded_160k(chinese);
  std::string keyword = chinese ? (present ? "针" : "斑马") : (present ? "needle" : "zebra");
  // The keyword is pasted into the JSON, and below into the SQL, without escaping. That works for
  // these four words; one with a quote, a backslash or a LIKE wildcard would change the request or
  // the query.
  std::string frame = R"({"id":2,"method":"session/search","params":{"requestId":"b","keyword":")" + keyword + "\"}}";
  std::string like = "SELECT s.id FROM sessions s WHERE s.archived_at=0 AND (s.title LIKE '%" + keyword +
                     "%' OR s.workdir LIKE '%" + keyword +
                     "%' OR EXISTS(SELECT 1 FROM transcript t WHERE t.session_id=s.id AND t.body LIKE '%" + keyword +
                     "%')) ORDER BY s.updated_at DESC, s.id LIMIT 50;";
  // An odd count makes the median one of the measured times, the fourth smallest of seven.
  constexpr int kRounds = 7;
  for (auto _ : state) {
    std::vector<double> ours, shell;
    std::size_t found = 0, listed = 0;
    for (int i = 0; i < kRounds; ++i) {
      // t1 both ends the search and starts the scan. Alternating them within a round spreads a
      // slow spell of the machine over both sides.
      auto t0 = std::chrono::steady_clock::now();
      Json answered = answer(std::move(
          *tovira::testing::take_search_frame(h.runtime().stores().searches(), h.runtime().home(), frame, {})));
      auto t1 = std::chrono::steady_clock::now();
      std::string out = h.sql(like);
      auto t2 = std::chrono::steady_clock::now();
      found = answered["result"]["sessions"].size();
      // Counts result rows by their line ends. Together with the number of sessions in the answer
      // it shows whether both sides did comparable work; the values kept are those of the last
      // round.
      listed = static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
      ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      shell.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    // The counters are the result to read. The benchmark's own time spans seven rounds of both
    // methods together.
    state.counters["search_ms"] = median(ours);
    state.counters["like_ms"] = median(shell);
    state.counters["ratio"] = median(ours) / median(shell);
    state.counters["found"] = static_cast<double>(found);
    state.counters["like_found"] = static_cast<double>(listed);
  }
}
// The product of the two lists gives four runs. One iteration is enough because the repetition
// happens in the rounds inside.
BENCHMARK(BM_SessionSearchVsLike)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"english", "present"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// Uses a harness of its own instead of a seeded one, because it overwrites stored history.
void BM_EstimateHistory10k(benchmark::State& state) {
  ServerHarness h;
  std::string sid =
      tovira::platform::json::parse(h.send(R"({"id":1,"method":"session/start","params":{"model":{"model":"m"}}})"))
          .value()["result"]["sessionId"];
  // The UPDATE has no WHERE clause, so it relies on the session started above being the one to
  // fill. It stores 10,000 messages as one JSON array, with some Chinese in each so that the
  // estimate also meets text outside ASCII.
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
