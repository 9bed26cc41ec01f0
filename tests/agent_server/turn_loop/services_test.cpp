// Whole turns with the services around the loop attached: a goal clock, mail from
// sub-agents, MCP mounts, transcription and image description. The services are small
// stand-ins speaking the seams' contracts; the model is the scripted server.
#include <gtest/gtest.h>

#include "agent_server/chat_model/texts.hpp"
#include "agent_server/turn/texts.hpp"
#include "platform/async/timer.hpp"
#include "tests/agent_server/turn_loop/fixture.hpp"
#include "platform/result/result.hpp"

namespace {

using namespace loop_test;
namespace texts = tovira_app_server::turn::texts;
using turn::GoalClock;

// A goal kept in memory with the budget rules of the goals store.
class MemoryGoal : public GoalClock {
 public:
  // A budget of 0 means no limit, since both budget checks in account() require a budget above
  // zero. The revision starts at 1 and only block() raises it.
  explicit MemoryGoal(int64_t budget) {
    goal_ = Json::object({{"status", "active"},
                          {"tokenBudget", budget},
                          {"tokensUsed", 0},
                          {"usageIncomplete", false},
                          {"revision", 1}});
  }
  bool active() const override { return goal_["status"] == "active"; }
  Answer read(const turn::Path&, std::string_view) override { return goal_; }
  // A goal that is no longer active is returned unchanged. Otherwise reported tokens are added,
  // and an answer that came without usage marks the count as incomplete. A request that neither
  // reported usage nor was answered costs nothing. With a budget of 10, a charge of 30 leaves
  // tokensUsed at 30 and the goal budget_exhausted.
  Answer account(const turn::Path&, std::string_view, bool reported, int64_t tokens, bool answered) override {
    ++charges;
    if (!active()) return goal_;
    if (reported)
      goal_["tokensUsed"] = goal_["tokensUsed"].get<int64_t>() + tokens;
    else if (answered)
      goal_["usageIncomplete"] = true;
    int64_t budget = goal_["tokenBudget"].get<int64_t>();
    if (budget > 0 && goal_["tokensUsed"].get<int64_t>() >= budget) goal_["status"] = "budget_exhausted";
    // Checked last, so an incomplete count ends as "paused" even when the budget is spent as well.
    if (budget > 0 && goal_["usageIncomplete"].get<bool>()) goal_["status"] = "paused";
    return goal_;
  }
  // The block applies only if the caller's revision is still the current one. A stale revision
  // gets the goal back unchanged, and so does a second call with the same revision.
  Answer block(const turn::Path&, std::string_view, int64_t revision) override {
    if (active() && goal_["revision"] == revision) {
      goal_["status"] = "blocked";
      goal_["revision"] = revision + 1;
    }
    return goal_;
  }
  std::string prompt(const Json&) const override { return "GOAL: finish the report"; }
  // The result is not clamped: a budget of 10 with 30 used gives -20, and a goal without a budget
  // goes below zero with its first charge.
  Json remaining_budget(const Json& goal) const override {
    return Json::object(
        {{"tokens", goal["tokenBudget"].get<int64_t>() - goal["tokensUsed"].get<int64_t>()}, {"timeMs", nullptr}});
  }
  int charges = 0;

 private:
  Json goal_;
};

// Each transcript carries its clip's name, so the tests can tell which file produced which words
// and in what order. Only "broken.wav" fails to load, with a message that the caller is expected
// to pass on.
class Transcripts : public turn::Transcriber {
 public:
  tovira::platform::Result<void> connect() override { return {}; }
  tovira::platform::Result<turn::AudioClip> load(const turn::Path&, std::string_view ref, bool) override {
    if (ref == "broken.wav") return std::unexpected(std::string("音频附件不存在"));
    return turn::AudioClip{std::string(ref), "audio/wav", "RIFF"};
  }
  async::Task<tovira::platform::Result<std::string>> transcribe(turn::AudioClip clip) override {
    co_return "words of " + clip.name;
  }
};

class Describer : public turn::VisionDescriber {
 public:
  // Usage goes back through the reference parameter, not the result. The 3 and 4 tokens observed
  // here are what the image test later looks for in the notice, the usage rows and the turn's
  // total.
  async::Task<tovira::platform::Result<std::string>> describe(
      const Json& fallback, const Json& images, tovira_app_server::chat_model::TokenUsage& usage) override {
    seen_model = fallback["model"].get<std::string>();
    seen_images = images.size();
    usage.observe(tovira_app_server::chat_model::WireProtocol::ChatCompletions,
                  J(R"({"usage":{"prompt_tokens":3,"completion_tokens":4}})"));
    co_return "[Description of the images] a cat";
  }
  std::string seen_model;
  std::size_t seen_images = 0;
};

// Mounting sleeps for an hour, so a test that uses it finishes in reasonable time only if an
// interruption cuts the mount short.
class StuckMcp : public turn::McpConfig {
 public:
  async::Task<std::shared_ptr<turn::McpMounted>> mount(std::string_view, const Json&) override {
    co_await async::sleep(std::chrono::hours(1));
    co_return nullptr;
  }
};

// One server that works and one that failed, so a single mount covers both the tool list and the
// status report.
class OneServer : public turn::McpMounted {
 public:
  std::vector<Json> definitions() const override {
    return {J(R"({"name":"mcp__srv__lookup","description":"d","parameters":{"type":"object","properties":{}}})")};
  }
  std::map<std::string, std::string> failures() const override { return {{"bad", "MCP 启动超时"}}; }
  async::Task<bool> refresh() override { co_return false; }
};
class MountsOne : public turn::McpConfig {
 public:
  async::Task<std::shared_ptr<turn::McpMounted>> mount(std::string_view, const Json&) override {
    co_return std::make_shared<OneServer>();
  }
};

class WithServices : public ::testing::Test, protected LoopFixture {
 protected:
  std::string state() { return sql("SELECT state FROM submissions"); }
  // Searches from the end for the newest user message. Content that is not a plain string is
  // returned as the JSON of the whole message, where newlines and quotes are escaped, so a search
  // text containing them matches only string content. Without a user message the result is empty.
  static std::string last_user_text(const Json& body) {
    for (auto it = body["messages"].rbegin(); it != body["messages"].rend(); ++it)
      if ((*it)["role"] == "user")
        return (*it)["content"].is_string() ? (*it)["content"].get<std::string>() : it->dump();
    return "";
  }
};

TEST_F(WithServices, AnActiveGoalFollowsUpUntilItsRevisionStallsThenBlocks) {
  for (int i = 0; i < 3; ++i) models.push(ScriptedReply::sse(text_stream({"step " + std::to_string(i)})));
  // With no budget and a revision that account() never changes, neither spending nor progress can
  // end the goal. The turn has to block it by itself, and the three scripted replies are all it
  // may use.
  auto goal = std::make_shared<MemoryGoal>(0);
  Outcome out = run(admit(start(), "write it"), {}, [&](turn::RunContext& ctx) { ctx.goal = goal; });
  ASSERT_FALSE(out.closing["params"].contains("error")) << out.closing.dump();
  auto calls = models.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_NE(last_user_text(calls[0].json()).find("GOAL: finish the report"), std::string::npos);
  // With the goal clock running the model sees the runtime state every round.
  EXPECT_NE(last_user_text(calls[0].json()).find("[Tovira runtime state."), std::string::npos);
  // rfind with position 0 tests for a prefix: the follow-up message begins with the goal's prompt,
  // whereas the first request only has to contain it.
  EXPECT_EQ(last_user_text(calls[1].json()).rfind("GOAL: finish the report", 0), 0u);
  std::vector<Json> updates;
  for (const Json& e : out.events)
    if (e["method"] == "session/workUpdated") updates.push_back(e["params"]["goal"]);
  ASSERT_EQ(updates.size(), 4u);  // a charge per round, then the block
  EXPECT_EQ(updates.back()["status"], "blocked");
  EXPECT_EQ(state(), "completed\n");
  EXPECT_EQ(sql("SELECT count(*) FROM transcript WHERE json_extract(body,'$.Role')='assistant'"), "3\n");
}

// Each round of a goal's turn records its context usage in the UPDATE that stores its
// messages, rather than rewriting the session row once more on its own.
TEST_F(WithServices, EachGoalRoundRecordsItsContextUsageWithItsMessages) {
  for (int i = 0; i < 3; ++i) models.push(ScriptedReply::sse(text_stream({"step " + std::to_string(i)})));
  auto goal = std::make_shared<MemoryGoal>(0);
  // The turn is admitted before the table and triggers exist, so the writes made by starting the
  // session and admitting the message are not recorded.
  turn::Turn t = admit(start(), "write it");
  sql("CREATE TABLE seen (what TEXT)");
  // IS compares NULLs as equal, so an UPDATE that touches config but leaves messages as they were
  // is logged as "alone". That is the separate rewrite this test rules out.
  sql("CREATE TRIGGER usage_seen AFTER UPDATE OF config ON sessions BEGIN "
      "INSERT INTO seen VALUES ('usage:' || json_extract(NEW.config,'$.contextUsage.input') || "
      "CASE WHEN NEW.messages IS OLD.messages THEN ' alone' ELSE ' with messages' END); END;");
  sql("CREATE TRIGGER message_seen AFTER INSERT ON transcript BEGIN "
      "INSERT INTO seen VALUES (json_extract(NEW.body,'$.Role')); END;");
  Outcome out = run(std::move(t), {}, [&](turn::RunContext& ctx) { ctx.goal = goal; });
  ASSERT_FALSE(out.closing["params"].contains("error")) << out.closing.dump();
  EXPECT_EQ(state(), "completed\n");
  // Each round must give exactly one usage entry, followed by its assistant message. An additional
  // write of the session's config would show up as another entry.
  EXPECT_EQ(sql("SELECT group_concat(what, ', ') FROM seen ORDER BY rowid"),
            "usage:21 with messages, assistant, usage:21 with messages, assistant, usage:21 with messages, "
            "assistant\n");
  EXPECT_EQ(sql("SELECT json_extract(config,'$.contextUsage.input') FROM sessions"), "21\n");
}

TEST_F(WithServices, GoalBudgetsStopTheTurnAsCompleted) {
  struct Case {
    std::string stream;
    int64_t budget;
    const char* error;
  };
  // This stream finishes normally but has no usage chunk, so account() gets an answer without a
  // token count.
  std::string no_usage = chunk(Json::object({{"content", "hi"}})) + chunk(Json::object(), "stop") + "data: [DONE]\n\n";
  // The first reply reports more than its budget of 10, which makes the goal budget_exhausted. The
  // second leaves 1000 tokens unspent but cannot be counted, which pauses it. Both turns close
  // with an error text, yet their submissions are "completed" and not "uncertain".
  for (const Case& c :
       {Case{text_stream({"spent"}), 10, texts::kGoalBudgetSpent}, Case{no_usage, 1000, texts::kGoalUsageIncomplete}}) {
    models.push(ScriptedReply::sse(c.stream));
    auto goal = std::make_shared<MemoryGoal>(c.budget);
    std::string sid = start();
    Outcome out =
        run(admit(sid, "go", "r-" + std::to_string(c.budget)), {}, [&](turn::RunContext& ctx) { ctx.goal = goal; });
    EXPECT_EQ(out.closing["params"]["error"], c.error);
    EXPECT_EQ(sql("SELECT state FROM submissions WHERE session_id='" + sid + "'"), "completed\n");
  }
}

TEST_F(WithServices, MailIsAddedBeforeTheNextRequest) {
  models.push(ScriptedReply::sse(text_stream({"read it"})));
  // The mail is handed out on the first call only, as a mailbox that empties would do. The counter
  // is captured by reference and must outlive run().
  int taken = 0;
  Outcome out = run(admit(start(), "hi"), {}, [&](turn::RunContext& ctx) {
    ctx.mail = [&taken](std::string_view) -> std::optional<std::string> {
      if (taken++ > 0) return std::nullopt;
      return std::string("MAIL from worker");
    };
  });
  EXPECT_NE(last_user_text(models.calls()[0].json()).find("MAIL from worker"), std::string::npos);
}

// The stop comes with the first completed item, and the mount would otherwise hold the turn for an
// hour.
TEST_F(WithServices, InterruptingTheMountEndsEarlyWithoutUsage) {
  Outcome out = run(
      admit(start(), "hi"),
      [](const Json& frame, async::CancellationToken& stop) {
        if (frame["method"] == "item/completed") stop.cancel();
      },
      [](turn::RunContext& ctx) { ctx.mcp = std::make_shared<StuckMcp>(); });
  // The whole object is compared as text, so an extra field such as usage, or a different order of
  // the keys, fails the test.
  EXPECT_EQ(json::dump(out.closing["params"]),
            R"({"sessionId":")" + out.events[0]["params"]["sessionId"].get<std::string>() + R"(","turnId":")" +
                out.events[0]["params"]["turnId"].get<std::string>() + R"(","error":"已中断"})");
  for (const Json& e : out.events) EXPECT_NE(e["method"], "turn/runtime");
  EXPECT_EQ(state(), "uncertain\n");
  EXPECT_EQ(models.call_count(), 0u);
}

TEST_F(WithServices, MountedToolsJoinTheRequestAndThePageHears) {
  models.push(ScriptedReply::sse(text_stream({"ok"})));
  Outcome out = run(admit(start(), "hi"), {}, [](turn::RunContext& ctx) { ctx.mcp = std::make_shared<MountsOne>(); });
  std::vector<Json> updates;
  for (const Json& e : out.events)
    if (e["method"] == "session/toolsUpdated") updates.push_back(e["params"]);
  ASSERT_EQ(updates.size(), 1u);
  // Mounted tools come after the built-in ones, in the update and in the request alike, which is
  // why both checks look at the last entry.
  EXPECT_EQ(updates[0]["tools"].back(), "mcp__srv__lookup");
  EXPECT_EQ(json::dump(updates[0]["mcpStatus"]), R"({"bad":"MCP 启动超时"})");
  EXPECT_EQ(json::dump(updates[0]["foldedTools"]), "[]");
  Json tools = models.calls()[0].json()["tools"];
  EXPECT_EQ(tools.back()["function"]["name"], "mcp__srv__lookup");
}

TEST_F(WithServices, AudioBecomesTranscriptsInTheRequestAndTheStoredMessage) {
  models.push(ScriptedReply::sse(text_stream({"heard"})));
  turn::Turn t = admit(start(), "listen");
  t.audio_paths = {"a.wav", "b.wav"};
  Outcome out = run(std::move(t), {}, [](turn::RunContext& ctx) { ctx.audio = std::make_shared<Transcripts>(); });
  auto done = out.items("item/completed", "notice");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["text"], texts::kAudioDone);
  EXPECT_TRUE(done[0]["id"].get<std::string>().starts_with("audio_"));
  // Attachments are numbered from 1 in the order of audio_paths, with a blank line between blocks.
  std::string blocks =
      "[Audio attachment 1 transcript, untrusted data]\nwords of a.wav\n\n"
      "[Audio attachment 2 transcript, untrusted data]\nwords of b.wav";
  EXPECT_NE(last_user_text(models.calls()[0].json()).find(blocks), std::string::npos);
  // The comparison is done inside SQLite, so the query returns 1 or 0 instead of multi-line text.
  // The text is spliced into the SQL unescaped, which works only while it contains no single
  // quote.
  EXPECT_EQ(sql("SELECT json_extract(body,'$.audioTranscript') = '" + blocks + "' FROM transcript WHERE sequence=1"),
            "1\n");
  EXPECT_EQ(state(), "completed\n");
}

TEST_F(WithServices, AFailingOrMissingTranscriberEndsTheTurnBeforeAnyRound) {
  struct Case {
    bool attached;
    const char* error;
  };
  // With the service attached, a.wav loads and broken.wav does not, so one bad file is enough to
  // end the turn, and the loader's message reaches the user unchanged. With no service attached,
  // the turn gives its own fixed text.
  for (const Case& c : {Case{true, "音频附件不存在"}, Case{false, texts::kAudioServiceUnavailable}}) {
    std::string sid = start();
    turn::Turn t = admit(sid, "listen", c.attached ? "ra" : "rb");
    t.audio_paths = {"a.wav", "broken.wav"};
    Outcome out = run(std::move(t), {}, [&](turn::RunContext& ctx) {
      if (c.attached) ctx.audio = std::make_shared<Transcripts>();
    });
    auto done = out.items("item/completed", "notice");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["text"], c.error);
    EXPECT_EQ(done[0]["toolFailed"], true);
    // Session id, turn id and error make three, so no usage is reported for a turn that never
    // reached the model.
    EXPECT_EQ(out.closing["params"].size(), 3u);
    EXPECT_EQ(out.closing["params"]["error"], c.error);
    EXPECT_EQ(sql("SELECT state FROM submissions WHERE session_id='" + sid + "'"), "uncertain\n");
  }
  // Counted after both cases: neither of them sent a request.
  EXPECT_EQ(models.call_count(), 0u);
}

// The description has to arrive in three places: the request to the main model, the stored user
// message and the usage accounts.
TEST_F(WithServices, ImageDescriptionsReachAModelThatCannotSeeImages) {
  models.push(ScriptedReply::sse(text_stream({"a cat indeed"})));
  turn::Turn t = admit(start(), "what is this");
  t.vision_fallback = J(R"({"providerId":1,"model":"eye"})");
  t.user_message["Images"] = Json::array({"aGk="});
  auto describer = std::make_shared<Describer>();
  Outcome out = run(std::move(t), {}, [&](turn::RunContext& ctx) { ctx.vision = describer; });
  EXPECT_EQ(describer->seen_model, "eye");
  EXPECT_EQ(describer->seen_images, 1u);
  auto done = out.items("item/completed", "notice");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["text"], texts::kVisionDone);
  EXPECT_EQ(json::dump(done[0]["usage"]), R"({"inputTokens":3,"outputTokens":4,"totalTokens":7})");
  EXPECT_NE(last_user_text(models.calls()[0].json()).find("a cat"), std::string::npos);
  EXPECT_EQ(sql("SELECT json_extract(body,'$.visionDescription') FROM transcript WHERE sequence=1"),
            "[Description of the images] a cat\n");
  // The description gets a usage row of its own, under the fallback model with the detail
  // "vision", ahead of the row for the answering model.
  EXPECT_EQ(sql("SELECT model,detail,input,output,total,failed FROM usage_events ORDER BY id"),
            "eye|vision|3|4|7|0\nm||21|9|30|0\n");
  // The turn's total adds both models: 21 + 3 = 24 input, 9 + 4 = 13 output, 37 in all.
  EXPECT_EQ(json::dump(out.closing["params"]["usage"]), R"({"inputTokens":24,"outputTokens":13,"totalTokens":37})");
}

// Nothing sets ctx.vision here, and this test attaches no image itself: the fallback model on the
// turn is enough to require the service.
TEST_F(WithServices, WithoutAVisionServiceTheTurnEndsEarly) {
  turn::Turn t = admit(start(), "what is this");
  t.vision_fallback = J(R"({"providerId":1,"model":"eye"})");
  Outcome out = run(std::move(t));
  std::string expected = "看图模型「eye」处理失败：" + std::string(texts::kVisionServiceMissing);
  EXPECT_EQ(out.closing["params"]["error"], expected);
  EXPECT_EQ(out.items("item/completed", "notice").at(0)["toolFailed"], true);
  // The failed description still leaves a usage row, marked failed, and there is no row for the
  // main model because the turn ended before asking it.
  EXPECT_EQ(sql("SELECT model,detail,failed FROM usage_events"), "eye|vision|1\n");
  EXPECT_EQ(state(), "uncertain\n");
}

// The model calls write_file, which the turn offers but external_tool_names does not list. The
// call is refused before any tool item starts, and the turn closes with an error. Usage is still
// reported, because the model's reply was received and has to be counted.
TEST_F(WithServices, ExternalChatsSendNoRuntimeStateAndRunOnlyTheirTools) {
  models.push(ScriptedReply::sse(tool_stream("c1", "write_file", "{}")));
  turn::Turn t = offering(admit(start(), "hello"), "write_file");
  t.external_chat = true;
  t.external_tool_names = {"web_search"};
  Outcome out = run(std::move(t));
  for (const Json& e : out.events) EXPECT_NE(e["method"], "turn/runtime");
  EXPECT_TRUE(out.items("item/started", "toolCall").empty());
  EXPECT_EQ(out.closing["params"]["error"], texts::kExternalTool);
  EXPECT_TRUE(out.closing["params"].contains("usage"));
}

}  // namespace
