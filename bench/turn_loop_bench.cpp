// The final save of a turn over long stored conversations: each call reads, parses and
// rewrites the session's whole message array, so its cost grows with the conversation.
#include <benchmark/benchmark.h>

#include "agent_server/turn/finish.hpp"
#include "tests/support/server_harness.hpp"

namespace {

namespace json = tovira::platform::json;
namespace turn = tovira_app_server::turn;
namespace usage = tovira_app_server::usage;
using json::Json;
using tovira::testing::ServerHarness;

std::string start(ServerHarness& h) {
  auto v = json::parse(h.send(
      R"({"id":1,"method":"session/start","params":{"model":{"model":"m","baseUrl":"http://127.0.0.1:9/v1"}}})"));
  return (*v)["result"]["sessionId"].get<std::string>();
}

// A round's worth: the assistant's answer with a tool call, the tool's result, two events.
std::vector<Json> round_messages(int64_t n) {
  std::string id = std::to_string(n);
  Json answer = Json::object(
      {{"ID", "msg_" + id},
       {"Role", "assistant"},
       {"Content", "Looking at the file now."},
       {"At", 1710408600000 + n},
       {"ToolCalls", Json::array({Json::object(
                         {{"id", "call_" + id}, {"name", "read_file"}, {"arguments", R"({"path":"notes.txt"})"}})})},
       {"sampling", Json::object({{"id", "llm_" + id}, {"kind", "llm"}, {"model", "m"}})}});
  Json result = Json::object({{"ID", "tool_" + id},
                              {"Role", "tool"},
                              {"Content", std::string(400, 'r')},
                              {"ToolCallID", "call_" + id},
                              {"At", 1710408600000 + n}});
  return {answer, result};
}

void BM_FinishAccounted(benchmark::State& state) {
  ServerHarness h;
  std::string sid = start(h);
  const int64_t count = state.range(0);
  h.sql("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i < " + std::to_string(count - 1) +
        ") UPDATE sessions SET messages=(SELECT json_group_array(json_object('ID','m'||i,'Role',"
        "CASE WHEN i%2=0 THEN 'user' ELSE 'assistant' END,'Content','message number '||i||' with some text',"
        "'At',1710408600000+i)) FROM n)");
  h.sql(
      "CREATE TABLE IF NOT EXISTS transcript (session_id TEXT NOT NULL, message_id TEXT NOT NULL, body TEXT NOT NULL,"
      " sequence INTEGER PRIMARY KEY AUTOINCREMENT, UNIQUE (session_id, message_id));"
      "CREATE TABLE IF NOT EXISTS submissions (session_id TEXT NOT NULL, request_id TEXT NOT NULL, fingerprint TEXT "
      "NOT NULL, turn_id TEXT NOT NULL, state TEXT NOT NULL, payload TEXT NOT NULL, created_at INTEGER NOT NULL, "
      "PRIMARY KEY (session_id, request_id));"
      "CREATE TABLE saved AS SELECT messages FROM sessions;");
  std::vector<usage::Event> events{usage::Event{usage::ModelUse{1200, 80, 1280, "m"}, "", 1710408600000, 900, false},
                                   usage::Event{usage::ToolUse{"read_file", "builtin"}, "", 1710408600900, 3, false}};
  int64_t n = 0;
  for (auto _ : state) {
    auto messages = round_messages(n++);
    auto r = turn::finish_accounted(h.agent_home(), sid, "turn_x", messages, "completed", events);
    if (!r) state.SkipWithError(r.error().text().c_str());
    // Every call sees a conversation of the same length.
    state.PauseTiming();
    h.sql("UPDATE sessions SET messages=(SELECT messages FROM saved)");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FinishAccounted)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
