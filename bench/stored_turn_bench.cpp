// What a long stored conversation adds to a whole turn: turn/start to turn/completed
// against a model server that answers at once, in sessions holding 100, 1,000 and 10,000
// stored messages, timed in turn in the same run. The counters give each turn's mean and
// the ratios to the turn at 100.
#include <benchmark/benchmark.h>

#include <chrono>

#include "tests/agent_server/runtime/harness.hpp"

namespace {

using namespace runtime_test;
using tovira::testing::ScriptedReply;
using Clock = std::chrono::steady_clock;

// A conversation as turns leave it: user messages, assistant answers with a tool call,
// tool results of a few hundred bytes.
void seed(Harness& t, const std::string& sid, int count) {
  t.h.sql("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i < " + std::to_string(count - 1) +
          ") UPDATE sessions SET messages=(SELECT json_group_array(CASE i % 3"
          " WHEN 0 THEN json_object('ID','user_'||i,'Role','user','Content','question number '||i||' about the "
          "notes','RequestID','r'||i,'At',1710408600000+i)"
          " WHEN 1 THEN json_object('ID','msg_'||i,'Role','assistant','Content','Looking at the file now.',"
          "'At',1710408600000+i,'ToolCalls',json_array(json_object('id','call_'||i,'name','read_file','arguments',"
          "'{\"path\":\"notes.txt\"}')))"
          " ELSE json_object('ID','tool_'||i,'Role','tool','Content',printf('%.300c','r'),'ToolCallID','call_'||(i-1),"
          "'At',1710408600000+i) END) FROM n) WHERE id='" +
          sid + "'");
}

double turn_ms(Harness& t, const std::string& sid, std::size_t& done, std::size_t& n) {
  t.models.push(ScriptedReply::sse(chat_answer("ok")));
  auto begin = Clock::now();
  t.turn_start(sid, "r" + std::to_string(n++), "hello");
  ++done;
  if (!t.wait_for("turn/completed", done, 60)) return -1;
  while (!t.idle(sid)) std::this_thread::yield();
  return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

void BM_TurnAt100VersusAt10000StoredMessages(benchmark::State& state) {
  Harness t;
  std::string small = t.start_session();
  std::string middle = t.start_session();
  std::string large = t.start_session();
  seed(t, small, 100);
  seed(t, middle, 1000);
  seed(t, large, 10000);
  std::size_t done = 0;
  std::size_t n = 0;
  // The first turn of each copies the conversation into the transcript; later turns do not.
  if (turn_ms(t, small, done, n) < 0 || turn_ms(t, middle, done, n) < 0 || turn_ms(t, large, done, n) < 0) {
    state.SkipWithError("warm-up turn did not complete");
    return;
  }
  double small_total = 0;
  double middle_total = 0;
  double large_total = 0;
  for (auto _ : state) {
    double a = turn_ms(t, small, done, n);
    double m = turn_ms(t, middle, done, n);
    double b = turn_ms(t, large, done, n);
    if (a < 0 || m < 0 || b < 0) {
      state.SkipWithError("turn did not complete");
      return;
    }
    small_total += a;
    middle_total += m;
    large_total += b;
    state.SetIterationTime((a + m + b) / 1000);
  }
  double iterations = static_cast<double>(state.iterations());
  state.counters["ms_at_100"] = small_total / iterations;
  state.counters["ms_at_1000"] = middle_total / iterations;
  state.counters["ms_at_10000"] = large_total / iterations;
  state.counters["ratio_1000"] = middle_total / small_total;
  state.counters["ratio"] = large_total / small_total;
}
BENCHMARK(BM_TurnAt100VersusAt10000StoredMessages)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
