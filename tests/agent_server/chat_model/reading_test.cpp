// The reading of response bodies against the fixture streams of every protocol: each fed
// whole and one byte at a time must give the same deltas, round, error and usage.
#include "agent_server/chat_model/reading.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent_server/chat_model/model.hpp"
#include "agent_server/chat_model/texts.hpp"
#include "tests/agent_server/chat_model/helpers.hpp"

namespace {

namespace cm = tovira_app_server::chat_model;
namespace texts = cm::texts;
namespace fs = std::filesystem;
using chat_model_test::Collected;
using chat_model_test::D;
using chat_model_test::J;
using chat_model_test::Json;

const fs::path kFixtures = fs::path(TOVIRA_SOURCE_DIR) / "tests/agent_server/chat_model/fixtures";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string retry_name(const cm::ModelError& e) {
  switch (e.retry().kind()) {
    case cm::RetryHint::Kind::After: return "after";
    case cm::RetryHint::Kind::Never: return "never";
    case cm::RetryHint::Kind::ContextOverflow: return "overflow";
  }
  return "?";
}

// What one reading gave, in the form of the expectation files.
Json result_json(const cm::StreamReading::Outcome& outcome, const Collected& seen, const cm::TokenUsage& usage) {
  Json out = Json::object();
  out["deltas"] = seen.pieces;
  // Reasoning the page is not shown, handed on only to be counted.
  if (!seen.hidden.empty()) out["hidden"] = seen.hidden;
  if (outcome) {
    Json round = Json::object();
    round["tool_calls"] = cm::tool_calls::to_json(outcome->tool_calls);
    round["output"] = Json(outcome->output);
    round["ended_normally"] = outcome->ended_normally;
    out["round"] = std::move(round);
  } else {
    out["error"] = Json{{"message", outcome.error().message()}, {"retry", retry_name(outcome.error())}};
  }
  auto settled = usage.settle();
  out["usage"] = settled ? settled->to_json() : Json(nullptr);
  return out;
}

// Feeds `body` in pieces of `step` bytes (0: whole); the body's end follows the last piece.
Json read_body(cm::WireProtocol protocol, const Json& request, std::string_view body, std::size_t step) {
  Collected seen;
  cm::TokenUsage usage;
  cm::StreamReading reading(protocol, request, usage, seen);
  std::optional<cm::StreamReading::Outcome> outcome;
  if (step == 0) step = std::max<std::size_t>(body.size(), 1);
  for (std::size_t at = 0; at < body.size() && !outcome; at += step) outcome = reading.feed(body.substr(at, step));
  if (!outcome) outcome = reading.end_of_body();
  return result_json(*outcome, seen, usage);
}

struct Fixture {
  std::string protocol;
  std::string name;
};

std::vector<Fixture> fixtures() {
  std::vector<Fixture> out;
  for (const auto& dir : fs::directory_iterator(kFixtures))
    for (const auto& file : fs::directory_iterator(dir.path()))
      if (file.path().extension() == ".sse")
        out.push_back({dir.path().filename().string(), file.path().stem().string()});
  std::sort(out.begin(), out.end(), [](const Fixture& a, const Fixture& b) {
    return std::tie(a.protocol, a.name) < std::tie(b.protocol, b.name);
  });
  return out;
}

class FixtureStream : public ::testing::TestWithParam<Fixture> {};

TEST_P(FixtureStream, WholeAndByteByByteAgree) {
  const auto& f = GetParam();
  auto protocol = cm::protocol_named(f.protocol);
  ASSERT_TRUE(protocol) << f.protocol;
  std::string body = slurp(kFixtures / f.protocol / (f.name + ".sse"));
  Json expect = J(slurp(kFixtures / f.protocol / (f.name + ".json")));
  Json request = expect["body"];
  expect.erase("body");
  Json whole = read_body(*protocol, request, body, 0);
  EXPECT_EQ(whole.dump(1), expect.dump(1));
  EXPECT_EQ(read_body(*protocol, request, body, 1).dump(1), whole.dump(1));
  EXPECT_EQ(read_body(*protocol, request, body, 7).dump(1), whole.dump(1));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FixtureStream, ::testing::ValuesIn(fixtures()), [](const auto& info) {
  std::string name = info.param.protocol + "_" + info.param.name;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
});

// Reasoning that is never shown reaches the callback as hidden pieces in every protocol, so
// that it counts against the reply's bounds, and nothing of it shows as text or summary;
// whole, byte by byte, on the quick look's path and on the parser's.
TEST(ReadingHidden, UnshownReasoningOfEveryProtocolIsHandedOn) {
  struct Case {
    const char* name;
    cm::WireProtocol protocol;
    const char* request;
    std::string body;
    const char* hidden;
    const char* text;
  };
  auto events = [](std::initializer_list<const char*> data) {
    std::string out;
    for (const char* d : data) out += std::string("data: ") + d + "\n\n";
    return out;
  };
  const Case cases[] = {
      {"completions reasoning_content", cm::WireProtocol::ChatCompletions, "{}",
       events({R"({"choices":[{"delta":{"reasoning_content":"think "}}]})",
               R"({"choices":[{"delta":{"reasoning_content":"more","content":null}}]})",
               R"({"choices":[{"delta":{"content":"A","reasoning_content":null}}]})",
               R"({"choices":[{"delta":{},"finish_reason":"stop"}]})", "[DONE]"}),
       "think more", "A"},
      {"completions reasoning", cm::WireProtocol::ChatCompletions, "{}",
       events({R"({"choices":[{"delta":{"reasoning":"r1"}}]})", R"({"choices":[{"delta":{"content":"B"}}]})",
               R"({"choices":[{"delta":{},"finish_reason":"stop"}]})", "[DONE]"}),
       "r1", "B"},
      {"responses reasoning text and unasked summary", cm::WireProtocol::Responses, "{}",
       events(
           {R"({"type":"response.reasoning_text.delta","delta":"raw "})",
            R"({"type":"response.reasoning_summary_text.delta","delta":"sum"})",
            R"({"type":"response.output_text.delta","delta":"C"})",
            R"({"type":"response.completed","response":{"status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":"C"}]}]}})"}),
       "raw sum", "C"},
      {"anthropic thinking", cm::WireProtocol::AnthropicMessages, "{}",
       events({R"({"type":"message_start","message":{}})",
               R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"t0 "}})",
               R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"t1"}})",
               R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"sig"}})",
               R"({"type":"content_block_stop","index":0})",
               R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})",
               R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"D"}})",
               R"({"type":"content_block_stop","index":1})",
               R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})", R"({"type":"message_stop"})"}),
       "t0 t1", "D"},
      {"gemini thoughts", cm::WireProtocol::Gemini, "{}",
       events(
           {R"({"candidates":[{"content":{"parts":[{"text":"g0 ","thought":true}]}}]})",
            R"({"candidates":[{"content":{"parts":[{"text":"g1","thought":true},{"text":"E"}]}}]})",
            R"({"candidates":[{"content":{"parts":[{"text":""}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":1}})"}),
       "g0 g1", "E"},
  };
  for (const Case& c : cases) {
    for (std::size_t step : {std::size_t{0}, std::size_t{1}}) {
      Collected seen;
      cm::TokenUsage usage;
      Json request = J(c.request);
      cm::StreamReading reading(c.protocol, request, usage, seen);
      std::optional<cm::StreamReading::Outcome> outcome;
      std::string_view body = c.body;
      std::size_t n = step == 0 ? body.size() : step;
      for (std::size_t at = 0; at < body.size() && !outcome; at += n) outcome = reading.feed(body.substr(at, n));
      if (!outcome) outcome = reading.end_of_body();
      EXPECT_TRUE(*outcome) << c.name;
      EXPECT_EQ(seen.hidden, c.hidden) << c.name << " step " << step;
      EXPECT_EQ(seen.text, c.text) << c.name;
      EXPECT_EQ(seen.reasoning, "") << c.name;
    }
  }
}

// An event whose data is `size` bytes of valid JSON (a string value padded to fit).
std::string event_of(std::size_t size) {
  std::string head = R"({"pad":")";
  std::string data = head + std::string(size - head.size() - 2, 'p') + "\"}";
  return "data: " + data + "\n\n";
}

TEST(ReadingLimits, FourMiBEventAndLine) {
  for (auto protocol : {cm::WireProtocol::ChatCompletions, cm::WireProtocol::Responses,
                        cm::WireProtocol::AnthropicMessages, cm::WireProtocol::Gemini}) {
    std::string ok = event_of(cm::kMaxEventBytes);
    std::string too_big = event_of(cm::kMaxEventBytes + 1);
    for (std::size_t step : {std::size_t{0}, std::size_t{65536}, std::size_t{1000003}}) {
      auto fine = read_body(protocol, Json::object(), ok, step);
      EXPECT_EQ(fine["error"]["message"], texts::kEndedEarly) << step;
      auto refused = read_body(protocol, Json::object(), too_big, step);
      EXPECT_EQ(refused["error"]["message"], texts::kEventTooLarge) << step;
      EXPECT_EQ(refused["error"]["retry"], "never");
    }
    // Two data lines that together pass the limit.
    std::string half(cm::kMaxEventBytes / 2, 'x');
    auto joined = read_body(protocol, Json::object(), "data: " + half + "\ndata: " + half + "\n\n", 4096);
    EXPECT_EQ(joined["error"]["message"], texts::kEventTooLarge);
  }
  // An open line is refused as soon as it passes the limit, before its line feed arrives.
  Collected seen;
  cm::TokenUsage usage;
  Json request = Json::object();
  cm::StreamReading reading(cm::WireProtocol::ChatCompletions, request, usage, seen);
  std::string piece(1 << 20, ' ');
  EXPECT_FALSE(reading.feed(": " + piece.substr(2)));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(reading.feed(piece));  // exactly 4 MiB open
  auto refused = reading.feed("x");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error().message(), texts::kEventTooLarge);
}

TEST(ReadingEnd, FailuresAndTheGeminiGrace) {
  Json request = Json::object();
  {
    Collected seen;
    cm::TokenUsage usage;
    cm::StreamReading reading(cm::WireProtocol::ChatCompletions, request, usage, seen);
    EXPECT_FALSE(reading.feed("data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n"));
    auto failed = reading.read_failed(cm::error::TransportFailure::Timeout);
    EXPECT_EQ(failed.error().message(), texts::kReadFailed);
    EXPECT_TRUE(failed.error().retryable());
    EXPECT_EQ(seen.text, "x");
  }
  {
    Collected seen;
    cm::TokenUsage usage;
    cm::StreamReading reading(cm::WireProtocol::Gemini, request, usage, seen);
    EXPECT_FALSE(reading.feed(
        "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"a\"}]},\"finishReason\":\"STOP\"}]}\n\n"));
    EXPECT_TRUE(reading.in_grace());
    auto done = reading.grace_over();
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->ended_normally);
    EXPECT_FALSE(usage.reported());
  }
  {
    Collected seen;
    cm::TokenUsage usage;
    cm::StreamReading reading(cm::WireProtocol::Gemini, request, usage, seen);
    EXPECT_FALSE(reading.feed(
        "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"a\"}]},\"finishReason\":\"STOP\"}]}\n\n"));
    auto done = reading.read_failed(cm::error::TransportFailure::Body);
    EXPECT_TRUE(done);
  }
}

// A multi-round conversation: the second request replays the first round's output items
// verbatim (thinking signature included) and pairs the tool result with its call.
TEST(NativeRounds, SecondRequestReplaysTheFirstRound) {
  for (std::string protocol_name : {"anthropic-messages", "gemini"}) {
    auto protocol = *cm::protocol_named(protocol_name);
    std::string fixture = protocol == cm::WireProtocol::Gemini ? "thought_and_call" : "thinking_and_tool_use";
    Json spec = Json{{"apiProtocol", protocol_name}, {"model", "m"}, {"baseUrl", "https://h.example/v1"}};
    std::vector<cm::Message> first;
    first.push_back(cm::Message::text("user", "read a.txt"));
    auto model = cm::ChatModel::prepare(spec, std::move(first), std::string("k"), false,
                                        {J(R"({"name":"read_file","description":"Read","parameters":{}})")});
    ASSERT_TRUE(model) << model.error();

    Collected seen;
    cm::TokenUsage usage;
    Json sent = model->body();
    cm::StreamReading reading(protocol, sent, usage, seen);
    std::string body = slurp(kFixtures / protocol_name / (fixture + ".sse"));
    auto outcome = reading.feed(body);
    cm::StreamReading::Outcome round = outcome ? std::move(*outcome) : reading.end_of_body();
    ASSERT_TRUE(round) << round.error().message();
    ASSERT_EQ(round->tool_calls.size(), 1u);

    model->edits().follow_tools(seen.text, *round, std::vector<std::string>{"contents of a"});
    const Json& list = model->body()[std::string(cm::list_key(protocol))];
    ASSERT_EQ(list.size(), 3u) << D(list);
    std::string parts = protocol == cm::WireProtocol::Gemini ? "parts" : "content";
    EXPECT_EQ(list[1]["role"], protocol == cm::WireProtocol::Gemini ? "model" : "assistant");
    EXPECT_EQ(D(list[1][parts]), D(Json(round->output)));
    const Json& result = list[2][parts][0];
    if (protocol == cm::WireProtocol::Gemini) {
      EXPECT_EQ(D(result),
                R"({"functionResponse":{"name":"read_file","response":{"result":"contents of a"},"id":"fc-1"}})");
      EXPECT_EQ(list[1][parts][1]["thoughtSignature"], "CiQB-sig");
    } else {
      EXPECT_EQ(D(result),
                R"({"type":"tool_result","tool_use_id":"toolu_1","content":"contents of a","is_error":false})");
      EXPECT_EQ(list[1][parts][0]["signature"], "EqQBCgIYAh");
    }
    // Stored and rebuilt later, the same history encodes to the same conversation.
    auto state = model->request().state(*round);
    ASSERT_TRUE(state);
    std::vector<cm::Message> history;
    history.push_back(cm::Message::text("user", "read a.txt"));
    history.push_back(cm::Message::calls(seen.text, round->tool_calls, *state));
    history.push_back(cm::Message::tool_output(round->tool_calls[0].id, "contents of a"));
    auto rebuilt = cm::ChatModel::prepare(spec, std::move(history), std::string("k"), false, {});
    ASSERT_TRUE(rebuilt) << rebuilt.error();
    EXPECT_EQ(D(rebuilt->body()[std::string(cm::list_key(protocol))]), D(list));
  }
}

}  // namespace
