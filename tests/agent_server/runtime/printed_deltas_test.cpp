// A real turn's streamed deltas reach the runtime's sink in their printed form, and a sink
// that reads JSON values sees the very value the printed text stands for.
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "agent_server/runtime/pending_turn.hpp"
#include "tests/support/runtime_harness.hpp"

namespace {

using namespace runtime_test;
using tovira::testing::ScriptedReply;
using tovira_app_server::timeline::Notice;

TEST(RuntimeDeltas, PrintedTextAndValueAgreeForEveryDelta) {
  Harness t;
  auto& rt = t.runtime();
  (void)rt.requests().dispatch(
      tovira_app_server::rpc::decode(R"({"id":0,"method":"initialize","params":{"liveTimeline":true}})"));
  std::string sid = t.start_session();
  // Holds characters that JSON has to escape (quotes, a backslash, a newline, a tab) next to
  // non-ASCII ones, so a difference between the printed text and the value would show.
  const std::string answer = "Hé \"quoted\" \\ back\n\tslash ✓ end";
  t.models.push(ScriptedReply::sse(chat_answer(answer), 1));

  // Guards the two lists and the flag, which the sink fills while the turn runs on the executor.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> printed;
  std::vector<Json> values;  // what a JSON-reading consumer sees, for every notification
  bool done = false;
  tovira_app_server::runtime::EventSink sink = [&](const Notice& n) {
    std::lock_guard lock(mutex);
    // Not every notification has a printed form, so this list can be shorter than `values`.
    if (auto text = n.printed()) printed.emplace_back(*text);
    values.push_back(n.json());
    if (json::get_str(n.json(), "method") == std::string_view("turn/completed")) done = true;
    cv.notify_all();
  };
  // Dispatching gives the immediate response and a pending turn; the turn does not run until it is
  // spawned with the sink.
  auto d = rt.requests().dispatch(
      tovira_app_server::rpc::decode(R"({"jsonrpc":"2.0","id":7,"method":"turn/start","params":{"sessionId":")" + sid +
                                     R"(","requestId":"r1","text":"hi"}})"));
  ASSERT_TRUE(d.pending && d.response && d.response->contains("result"));
  t.executor_.spawn(tovira_app_server::runtime::run_pending_turn(std::move(*d.pending), sink));
  d.pending.reset();
  {
    std::unique_lock lock(mutex);
    // The predicate covers a completion that arrives before the wait begins.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; }));
  }

  std::vector<Json> deltas;
  for (const Json& v : values)
    if (v["method"] == "item/delta") deltas.push_back(v);
  ASSERT_EQ(deltas.size(), 2u);  // each streamed piece stays its own notification
  // Equal counts let the loop pair both lists by index.
  ASSERT_EQ(printed.size(), deltas.size());
  std::string text;
  for (std::size_t i = 0; i < deltas.size(); ++i) {
    EXPECT_EQ(printed[i], json::dump(deltas[i]));
    std::vector<std::string> keys;
    for (const auto& [key, _] : deltas[i]["params"].items()) keys.push_back(key);
    // The order matters and is not alphabetical, so the JSON type must keep insertion order.
    EXPECT_EQ(keys, (std::vector<std::string>{"itemId", "delta", "sessionId", "turnId"}));
    EXPECT_EQ(deltas[i]["params"]["sessionId"], sid);
    text += deltas[i]["params"]["delta"].get<std::string>();
  }
  EXPECT_EQ(text, answer);
  // Completion is announced before the session counts as idle. The sink refers to locals of this
  // test, so it waits up to 100 × 10 ms = 1 s before returning.
  for (int i = 0; i < 100 && !t.idle(sid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace
