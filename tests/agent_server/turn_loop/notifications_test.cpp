// The notification emitter, the user-message item and the sampling attempt's events.
#include <gtest/gtest.h>

#include "agent_server/turn/sampling.hpp"
#include "tests/agent_server/turn_loop/fixture.hpp"

namespace {

using namespace loop_test;
using tovira_app_server::chat_model::StreamDelta;
using turn::SamplingAttempt;

struct Recorder {
  std::vector<Json> frames;
  turn::Emitter emitter{"s1", "t1", [this](const Json& f) { frames.push_back(f); }};
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const Json& f : frames) out.push_back(f["method"].get<std::string>());
    return out;
  }
};

StreamDelta text(std::string_view s) { return {StreamDelta::Kind::Text, s}; }
StreamDelta reasoning(std::string_view s) { return {StreamDelta::Kind::Reasoning, s}; }

TEST(Emitter, OwnParamsFirstThenSessionAndTurn) {
  Recorder r;
  r.emitter.emit("turn/started", Json::object());
  r.emitter.emit("item/delta", J(R"({"itemId":"x","delta":"d","sessionId":"old"})"));
  EXPECT_EQ(json::dump(r.frames[0]),
            R"({"jsonrpc":"2.0","method":"turn/started","params":{"sessionId":"s1","turnId":"t1"}})");
  // A member already present keeps its place and takes the turn's value.
  EXPECT_EQ(json::dump(r.frames[1]["params"]), R"({"itemId":"x","delta":"d","sessionId":"s1","turnId":"t1"})");
}

TEST(UserMessageItem, MembersFollowTheStoredRecord) {
  struct Case {
    const char* record;
    const char* item;
  };
  const Case cases[] = {
      {R"({"ID":"u1","Role":"user","Content":"c","RequestID":"r","At":5})",
       R"({"id":"u1","kind":"userMessage","text":"c","requestId":"r","at":5})"},
      {R"({"ID":"u1","Content":"c","Shown":{"Text":"shown"},"Images":["a"]})",
       R"({"id":"u1","kind":"userMessage","text":"shown","requestId":null,"at":null,"images":["a"]})"},
      {R"({"Content":3,"Shown":{"Text":null}})",
       R"({"id":null,"kind":"userMessage","text":null,"requestId":null,"at":null})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::dump(turn::user_message_item(J(c.record), {})), c.item) << c.record;
  Json with_refs = turn::user_message_item(J(R"({"ID":"u"})"), {{"abc", "Title"}});
  EXPECT_EQ(json::dump(with_refs["references"]), R"([{"id":"abc","title":"Title"}])");
}

TEST(SamplingAttempt, TextOpensTheAgentMessageOnceAndCompletesOnce) {
  Recorder r;
  uint64_t reply = 0;
  SamplingAttempt a = SamplingAttempt::start("m", 3, 2, r.emitter);
  Json started = r.frames[0]["params"]["item"];
  EXPECT_TRUE(started["id"].get<std::string>().starts_with("llm_"));
  EXPECT_EQ(started["id"].get<std::string>().size(), 4u + 32u);
  std::vector<std::string> keys;
  for (auto it = started.begin(); it != started.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "model", "summary", "seq", "round", "startedAt"}));

  a.on_delta(text("Hel"), reply, r.emitter);
  a.on_delta(text("lo"), reply, r.emitter);
  a.usage.observe(tovira_app_server::chat_model::WireProtocol::ChatCompletions,
                  J(R"({"usage":{"prompt_tokens":4,"completion_tokens":2}})"));
  a.duration_ms = 12;
  a.complete(false, r.emitter);
  a.complete(true, r.emitter);
  EXPECT_EQ(r.methods(), (std::vector<std::string>{"item/started", "item/started", "item/delta", "item/delta",
                                                   "item/completed", "item/completed"}));
  EXPECT_EQ(r.frames[1]["params"]["item"]["kind"], "agentMessage");
  EXPECT_EQ(r.frames[2]["params"]["itemId"], a.message_id);
  Json done = r.frames[4]["params"]["item"];
  EXPECT_EQ(json::dump(done["usage"]), R"({"inputTokens":4,"outputTokens":2,"totalTokens":6})");
  EXPECT_EQ(done["durationMs"], 12);
  EXPECT_FALSE(done.contains("toolFailed"));
  EXPECT_FALSE(done.contains("text"));
  EXPECT_EQ(r.frames[5]["params"]["item"]["text"], "Hello");
  EXPECT_EQ(reply, 5u);

  auto event = a.accounting("m", false);
  EXPECT_EQ(event.operation, (tovira_app_server::usage::Operation{tovira_app_server::usage::ModelUse{4, 2, 6, "m"}}));
  EXPECT_EQ(event.at, a.start_ms);
  EXPECT_EQ(event.duration_ms, 12);
}

TEST(SamplingAttempt, ReasoningOnlyShowsOnTheModelItem) {
  Recorder r;
  uint64_t reply = 0;
  SamplingAttempt a = SamplingAttempt::start("m", 1, 1, r.emitter);
  a.on_delta(reasoning("think"), reply, r.emitter);
  a.complete(true, r.emitter);
  EXPECT_EQ(r.methods(), (std::vector<std::string>{"item/started", "item/delta", "item/completed"}));
  EXPECT_EQ(r.frames[1]["params"]["itemId"], a.detail["id"]);
  Json done = r.frames[2]["params"]["item"];
  EXPECT_EQ(done["text"], "think");
  EXPECT_EQ(done["reasoningSummary"], true);
  EXPECT_EQ(done["toolFailed"], true);
  EXPECT_FALSE(done.contains("usage"));
}

TEST(SamplingAttempt, ReasoningIsCutBeforeACharacterThatWouldPassTheLimit) {
  Recorder r;
  uint64_t reply = 0;
  SamplingAttempt a = SamplingAttempt::start("m", 1, 1, r.emitter);
  a.on_delta(reasoning(std::string(turn::kMaxReasoningBytes - 1, 'a')), reply, r.emitter);
  a.on_delta(reasoning("中b"), reply, r.emitter);  // three bytes do not fit in one
  a.on_delta(reasoning("c"), reply, r.emitter);
  EXPECT_EQ(a.reasoning.size(), turn::kMaxReasoningBytes);
  EXPECT_EQ(a.reasoning.back(), 'c');
  EXPECT_EQ(r.frames.size(), 3u);  // started, the first piece, "c"
}

TEST(SamplingAttempt, AnswerTextStopsAtEightMebibytesPerTurn) {
  Recorder r;
  uint64_t reply = turn::kMaxReplyBytes - 3;
  SamplingAttempt a = SamplingAttempt::start("m", 1, 1, r.emitter);
  a.on_delta(text("abc"), reply, r.emitter);
  EXPECT_FALSE(a.oversize);
  EXPECT_EQ(reply, turn::kMaxReplyBytes);
  a.on_delta(text("d"), reply, r.emitter);
  EXPECT_TRUE(a.oversize);
  EXPECT_EQ(a.text, "abc");
  EXPECT_EQ(reply, turn::kMaxReplyBytes);
}

// Reasoning counts against the turn's reply bound as answer text does, the reasoning past
// its own cap and the reasoning that is never shown included: the piece that would pass the
// bound marks the attempt over-size, which ends it.
TEST(SamplingAttempt, ReasoningCountsAgainstTheReplyBound) {
  struct Case {
    const char* name;
    StreamDelta::Kind kind;
    std::size_t frames_for_a_piece;  // what one piece within the bound emits
  };
  const Case cases[] = {{"shown reasoning", StreamDelta::Kind::Reasoning, 1}, {"hidden", StreamDelta::Kind::Hidden, 0}};
  for (const Case& c : cases) {
    Recorder r;
    uint64_t reply = turn::kMaxReplyBytes - 5;
    SamplingAttempt a = SamplingAttempt::start("m", 1, 1, r.emitter);
    a.on_delta({c.kind, "abc"}, reply, r.emitter);
    EXPECT_FALSE(a.oversize) << c.name;
    EXPECT_EQ(reply, turn::kMaxReplyBytes - 2) << c.name;
    EXPECT_EQ(r.frames.size(), 1 + c.frames_for_a_piece) << c.name;
    a.on_delta({c.kind, "def"}, reply, r.emitter);
    EXPECT_TRUE(a.oversize) << c.name;
    EXPECT_EQ(reply, turn::kMaxReplyBytes - 2) << c.name;
    // Nothing more is kept or shown once the attempt is over its bound, text included.
    a.on_delta(text("g"), reply, r.emitter);
    a.on_delta({c.kind, "h"}, reply, r.emitter);
    EXPECT_EQ(r.frames.size(), 1 + c.frames_for_a_piece) << c.name;
    EXPECT_EQ(a.text, "") << c.name;
  }
  // Reasoning dropped past its own cap is still counted.
  Recorder r;
  uint64_t reply = 0;
  SamplingAttempt a = SamplingAttempt::start("m", 1, 1, r.emitter);
  std::string piece(turn::kMaxReasoningBytes, 'r');
  for (int i = 0; i < 3; ++i) a.on_delta(reasoning(piece), reply, r.emitter);
  EXPECT_EQ(a.reasoning.size(), turn::kMaxReasoningBytes);
  EXPECT_EQ(reply, 3 * turn::kMaxReasoningBytes);
}

TEST(Totals, SaturateInsteadOfWrapping) {
  turn::Totals t;
  t.add(INT64_MAX - 1, -5, INT64_MAX);
  t.add(5, INT64_MIN, 1);
  EXPECT_EQ(t.input, INT64_MAX);
  EXPECT_EQ(t.output, INT64_MIN);
  EXPECT_EQ(t.total, INT64_MAX);
}

}  // namespace
