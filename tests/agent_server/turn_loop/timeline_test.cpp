// The live-turn timeline: forwarding, recording by session and turn, suppression.
#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "agent_server/timeline/timeline.hpp"
#include "tests/agent_server/turn_loop/fixture.hpp"

namespace {

using namespace loop_test;
using tovira_app_server::timeline::Timeline;

// Params are taken by value so that the two ids can be added after the caller's own fields. The
// defaults put frames in one session and turn; a test passes other ids to step outside it.
Json frame(const std::string& method, Json params, const std::string& sid = "s", const std::string& tid = "t") {
  params["sessionId"] = sid;
  params["turnId"] = tid;
  return Json::object({{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
}
// The item has no text field, so a "text" found later on a recorded item must have come from
// deltas.
Json item_frame(const std::string& method, const std::string& id, const std::string& tid = "t") {
  return frame(method, Json::object({{"item", Json::object({{"id", id}, {"kind", "agentMessage"}})}}), "s", tid);
}
Json delta(const std::string& id, const std::string& piece) {
  return frame("item/delta", Json::object({{"itemId", id}, {"delta", piece}}));
}

// Keeps a copy of each forwarded frame in arrival order. The function fn() returns holds this
// object's address, so the Sink must outlive it and must not be moved.
struct Sink {
  std::vector<Json> seen;
  tovira_app_server::timeline::Sink fn() {
    return [this](const Json& f) { seen.push_back(f); };
  }
};

TEST(Timeline, WithoutRecordingEveryFrameIsForwardedAndNothingKept) {
  Timeline tl;
  Sink sink;
  tl.publish(frame("turn/started", Json::object()), sink.fn());
  tl.publish(item_frame("item/started", "a"), sink.fn());
  EXPECT_EQ(sink.seen.size(), 2u);
  EXPECT_TRUE(tl.snapshot().turns.empty());
  EXPECT_EQ(tl.snapshot().version, 0u);
}

TEST(Timeline, RecordsItemsOfTheCurrentTurn) {
  Timeline tl;
  tl.start_recording();
  Timeline clone = tl;  // clones share the registry
  Sink sink;
  // Frames go in through the clone while snapshots are read from tl, so a registry that was not
  // shared would show up as empty.
  auto publish = [&](Json f) { clone.publish(std::move(f), sink.fn()); };
  publish(frame("turn/started", Json::object()));
  publish(item_frame("item/started", "a"));
  publish(delta("a", "Hel"));
  publish(delta("a", "lo"));
  // A delta whose id has no recorded item is forwarded but creates no item.
  publish(delta("never-started", "x"));
  publish(item_frame("item/completed", "b"));  // completed without a start: appended
  publish(item_frame("item/started", ""));     // no usable id: forwarded only
  publish(item_frame("item/started", "old", "t0"));
  auto st = tl.snapshot();
  ASSERT_EQ(st.turns.count("s"), 1u);
  const auto& live = st.turns.at("s");
  ASSERT_EQ(live.items.size(), 2u);
  EXPECT_EQ(live.items[0]["text"], "Hello");
  EXPECT_EQ(live.items[1]["id"], "b");
  // Eight frames went in and eight came out, though two items were recorded: a frame the registry
  // ignores still reaches the page.
  EXPECT_EQ(sink.seen.size(), 8u);
  // The page gets the whole frame even though the registry takes the item out of it.
  EXPECT_EQ(sink.seen[1], item_frame("item/started", "a"));
  EXPECT_EQ(sink.seen[5], item_frame("item/completed", "b"));

  publish(item_frame("item/completed", "a"));  // the completed form replaces what deltas added
  EXPECT_FALSE(tl.snapshot().turns.at("s").items[0].contains("text"));

  publish(frame("turn/completed", Json::object(), "s", "other"));
  EXPECT_EQ(tl.snapshot().turns.count("s"), 1u);
  uint64_t version = tl.snapshot().version;
  // A new start replaces the session's live turn without waiting for its completion, and the items
  // of "t" go with it. The version rises by one here and by one more at the completion below.
  publish(frame("turn/started", Json::object(), "s", "t2"));
  EXPECT_TRUE(tl.snapshot().turns.at("s").items.empty());
  EXPECT_EQ(tl.snapshot().version, version + 1);
  publish(frame("turn/completed", Json::object(), "s", "t2"));
  EXPECT_TRUE(tl.snapshot().turns.empty());
  EXPECT_EQ(tl.snapshot().version, version + 2);
}

TEST(Timeline, SuppressionLetsOnlyWithdrawalsThrough) {
  for (bool recording : {false, true}) {
    Timeline tl;
    if (recording) tl.start_recording();
    auto suppressed = std::make_shared<std::atomic<bool>>(true);
    Sink sink;
    tl.publish(frame("turn/started", Json::object()), sink.fn(), suppressed);
    tl.publish(frame("host/requestCancelled", Json::object()), sink.fn(), suppressed);
    // The start is neither forwarded nor, when recording is on, entered in the registry; the one
    // frame seen is the withdrawal.
    ASSERT_EQ(sink.seen.size(), 1u) << recording;
    EXPECT_EQ(sink.seen[0]["method"], "host/requestCancelled");
    EXPECT_TRUE(tl.snapshot().turns.empty());
  }
}

TEST(Timeline, RetiredSessionsLeaveTheRegistry) {
  Timeline tl;
  tl.start_recording();
  Sink sink;
  tl.publish(frame("turn/started", Json::object(), "s1"), sink.fn());
  tl.publish(frame("turn/started", Json::object(), "s2"), sink.fn());
  tl.remove_sessions({"s1", "unknown"});
  auto st = tl.snapshot();
  EXPECT_EQ(st.turns.size(), 1u);
  EXPECT_EQ(st.turns.count("s2"), 1u);
  // Two starts and one removal make 3; the unknown id in the same call adds no step.
  EXPECT_EQ(st.version, 3u);
}

}  // namespace
