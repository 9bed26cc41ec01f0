// The quick look at text deltas must agree with the full parser and decoders on every
// event it accepts, and must hand everything else to them.
#include "agent_server/chat_model/wire/quick_event.hpp"

#include <gtest/gtest.h>

#include <random>

#include "agent_server/chat_model/wire/native.hpp"
#include "agent_server/chat_model/wire/responses.hpp"
#include "agent_server/chat_model/tool_calls.hpp"
#include "agent_server/chat_model/usage.hpp"
#include "tests/agent_server/chat_model/helpers.hpp"

namespace {

namespace cm = tovira_app_server::chat_model;
namespace quick = cm::quick;
using chat_model_test::Collected;
using chat_model_test::Json;
using cm::WireProtocol;

// What the full path makes of an accepted event: the text it streams, or nullopt when the
// event would be anything but a plain text delta (a parse failure, an error event, a
// finish reason, usage, tool calls).
std::optional<std::string> full_path_text(WireProtocol protocol, std::string_view data) {
  auto parsed = tovira::platform::json::parse(data);
  if (!parsed) return std::nullopt;
  const auto& e = *parsed;
  if (!e.is_object()) return std::nullopt;
  if (e.contains("error") && !e["error"].is_null()) return std::nullopt;
  if (e.contains("type") && (e["type"] == "error" || e["type"] == "response.failed")) return std::nullopt;
  cm::TokenUsage usage;
  usage.observe(protocol, e);
  Collected seen;
  cm::DeltaSink sink(seen);
  if (protocol == WireProtocol::Gemini) {
    cm::native::GeminiStream stream;
    cm::Round round;
    auto r = stream.apply(e, sink, round);
    if (!r || *r || round.output.size() != 1 || !round.tool_calls.empty()) return std::nullopt;
    // The usage goes with the text: "text|input,output,total".
    auto n = [](std::optional<int64_t> v) { return v ? std::to_string(*v) : std::string("-"); };
    return seen.text + "|" + n(usage.input()) + "," + n(usage.output()) + "," + n(usage.total()) + "|" +
           chat_model_test::D(round.output[0]);
  }
  if (usage.reported()) return std::nullopt;
  if (protocol == WireProtocol::ChatCompletions) {
    cm::tool_calls::ChatCalls calls;
    auto r = calls.apply(e, sink);
    if (!r || *r || !calls.calls().empty()) return std::nullopt;
  } else if (protocol == WireProtocol::Responses) {
    cm::Round round;
    auto r = cm::handle_response(e, false, sink, round);
    if (!r || *r) return std::nullopt;
  } else {
    cm::native::AnthropicStream stream;
    cm::Round round;
    auto start = stream.apply(chat_model_test::J(R"({"type":"message_start"})"), sink, round);
    auto block = stream.apply(
        chat_model_test::J(R"({"type":"content_block_start","index":)" + std::to_string(e.value("index", 0)) +
                           R"(,"content_block":{"type":"text","text":""}})"),
        sink, round);
    if (!start || !block) return std::nullopt;
    auto r = stream.apply(e, sink, round);
    if (!r || *r) return std::nullopt;
  }
  return seen.text;
}

// The quick result in the form full_path_text gives.
std::string quick_text(WireProtocol protocol, const quick::Event& q) {
  if (protocol != WireProtocol::Gemini) return std::string(q.text);
  auto n = [](std::optional<int64_t> v) { return v ? std::to_string(*v) : std::string("-"); };
  std::optional<int64_t> output;
  if (q.usage.candidates || q.usage.thoughts) output = q.usage.candidates.value_or(0) + q.usage.thoughts.value_or(0);
  Json part = Json::object();
  part["text"] = std::string(q.text);
  return std::string(q.text) + "|" + n(q.usage.prompt) + "," + n(output) + "," + n(q.usage.total) + "|" +
         chat_model_test::D(part);
}

void expect_agreement(WireProtocol protocol, const std::string& data, quick::Frame* frame = nullptr) {
  std::string scratch;
  auto q = frame ? quick::look(protocol, data, scratch, *frame) : quick::look(protocol, data, scratch);
  if (q.shape == quick::Shape::Other) return;  // the full path decides
  auto full = full_path_text(protocol, data);
  ASSERT_TRUE(full) << "accepted an event the full path treats otherwise: " << data;
  EXPECT_EQ(quick_text(protocol, q), *full) << data;
}

struct Case {
  WireProtocol protocol;
  std::string data;
  bool quick;  // the look takes it
  std::string text;
};

TEST(QuickEvent, Table) {
  constexpr auto C = WireProtocol::ChatCompletions;
  constexpr auto R = WireProtocol::Responses;
  constexpr auto A = WireProtocol::AnthropicMessages;
  constexpr auto G = WireProtocol::Gemini;
  std::vector<Case> cases = {
      {C, R"({"choices":[{"index":0,"delta":{"content":"hi"},"finish_reason":null}]})", true, "hi"},
      {C, R"({"id":"x","created":1700000000,"choices":[{"delta":{"role":"assistant"}}],"usage":null})", true, ""},
      {C, " \r\n{\"choices\":[{\"delta\":\n{\"content\":\"a\\nb\\u00e9\\u4e2d\\\"\\/\"}}]}\t ", true,
       "a\nb\xc3\xa9\xe4\xb8\xad\"/"},
      {C, R"({"choices":[{"delta":{"content":"中文 ✓"}}]})", true, "中文 ✓"},
      {C, R"({"choices":[{"delta":{"content":"a"}},{"delta":{"tool_calls":[1]}}]})", true, "a"},
      {C, R"({"choices":[{"delta":{"content":"first"}}],"choices":[{"delta":{"content":"last"}}]})", true, "last"},
      {C, R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", true, "b"},
      {C, R"({"choices":[{"delta":{"content":"x","tool_calls":null}}],"error":null,"type":"chunk"})", true, "x"},
      {C, R"({"choices":[{"delta":{"content":"x"}}],"n":-0.5,"m":[true,false,null,{}]})", true, "x"},
      {C, R"({"choices":[{"delta":{"content":5}}]})", true, ""},
      // Everything below goes to the full parser.
      {C, R"({"choices":[{"delta":{"content":"x"},"finish_reason":"stop"}]})", false, ""},
      {C, R"({"choices":[{"delta":{"tool_calls":[{"index":0}]}}]})", false, ""},
      {C, R"({"choices":[],"usage":{"prompt_tokens":1}})", false, ""},
      {C, R"({"choices":[{"delta":{"content":"x"}}],"usage":{"prompt_tokens":1}})", false, ""},
      {C, R"({"choices":[{"delta":{"content":"x"}}],"error":{"message":"m"}})", false, ""},
      {C, R"({"choices":[{"delta":{"content":"x"}}],"type":"error"})", false, ""},
      {C, R"({"choices":[{"delta":{"content":"x"}}],"type":"err\u006fr"})", false, ""},
      {C, R"({"cho\u0069ces":[{"delta":{"content":"x"}}]})", false, ""},
      {C, R"({"choices":[{"delta":{"content":"\ud83d\ude00"}}]})", false, ""},
      {C, R"({"choices":[{"delta":{"content":"x"}}],"n":1e5})", false, ""},
      {C, R"({"choices":[{"delta":{"content":"x"}}],"n":01})", false, ""},
      {C, R"({"choices":[{"delta":{"content":"x"}}]} x)", false, ""},
      {C, R"({"choices":[{"delta":{"content":"x"}}],})", false, ""},
      {C, "\xEF\xBB\xBF{\"choices\":[{\"delta\":{\"content\":\"x\"}}]}", false, ""},
      {C, "{\"choices\":[{\"delta\":{\"content\":\"\xC0\xAF\"}}]}", false, ""},
      {C, "{\"choices\":[{\"delta\":{\"content\":\"\xED\xA0\x80\"}}]}", false, ""},
      {C, "{\"choices\":[{\"delta\":{\"content\":\"a\x01\"}}]}", false, ""},
      {C, R"([{"choices":[]}])", false, ""},
      {R, R"({"type":"response.output_text.delta","delta":"Hel","output_index":0,"sequence_number":4})", true, "Hel"},
      {R, R"({"type":"response.refusal.delta","delta":"no"})", true, "no"},
      {R, R"({"type":"response.output_text.delta","delta":"x","response":{"usage":{}}})", false, ""},
      {R, R"({"type":"response.completed","response":{}})", false, ""},
      {R, R"({"type":"response.output_text.delta","delta":"x","error":{"code":"e"}})", false, ""},
      {A, R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})", true, "Hi"},
      {A, R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"h"}})", false, ""},
      {A, R"({"type":"content_block_delta","index":-1,"delta":{"type":"text_delta","text":"x"}})", false, ""},
      {A, R"({"type":"content_block_delta","index":0.0,"delta":{"type":"text_delta","text":"x"}})", false, ""},
      {A, R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":1}})", false, ""},
      {G,
       R"({"candidates":[{"content":{"parts":[{"text":"x"}],"role":"model"},"index":0}],"usageMetadata":{"promptTokenCount":9,"thoughtsTokenCount":2}})",
       true, "x"},
      {G, R"({"candidates":[{"content":{"parts":[{"text":"a\"b\n"}]},"finishReason":null}],"modelVersion":"g"})", true,
       "a\"b\n"},
      {G, R"({"candidates":[{"content":{"parts":[{"text":"x"}]},"finishReason":"STOP"}]})", false, ""},
      {G, R"({"candidates":[{"content":{"parts":[{"text":"x","thought":true}]}}]})", false, ""},
      {G, R"({"candidates":[{"content":{"parts":[{"text":"x"},{"text":"y"}]}}]})", false, ""},
      {G, R"({"candidates":[{"content":{"parts":[{"text":"x"}]}},{"index":1}]})", false, ""},
      {G, R"({"candidates":[{"index":2,"content":{"parts":[{"text":"x"}]}}]})", false, ""},
      {G, R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"f"}}]}}]})", false, ""},
      {G, R"({"promptFeedback":{"blockReason":"SAFETY"},"candidates":[{"content":{"parts":[{"text":"x"}]}}]})", false,
       ""},
      {G, R"({"candidates":[{"content":{"parts":[{"text":"x"}]}}],"usageMetadata":[1]})", false, ""},
      {G,
       R"({"candidates":[{"content":{"parts":[{"text":"x"}]}}],"usageMetadata":{"promptTokenCount":2147483648,"totalTokenCount":-1,"candidatesTokenCount":1.0}})",
       true, "x"},
  };
  for (const auto& c : cases) {
    std::string scratch;
    auto q = quick::look(c.protocol, c.data, scratch);
    EXPECT_EQ(q.shape != quick::Shape::Other, c.quick) << c.data;
    if (c.quick) {
      EXPECT_EQ(std::string(q.text), c.text) << c.data;
    }
    expect_agreement(c.protocol, c.data);
  }
}

TEST(QuickEvent, FrameOfThePreviousDelta) {
  constexpr auto C = WireProtocol::ChatCompletions;
  quick::Frame frame;
  std::string scratch;
  auto first =
      quick::look(C, R"({"id":"a","choices":[{"delta":{"content":"one"},"finish_reason":null}]})", scratch, frame);
  ASSERT_EQ(first.shape, quick::Shape::ChatText);
  EXPECT_EQ(frame.before, R"({"id":"a","choices":[{"delta":{"content":)");
  EXPECT_EQ(frame.after, R"(},"finish_reason":null}]})");
  auto same =
      quick::look(C, R"({"id":"a","choices":[{"delta":{"content":"téo"},"finish_reason":null}]})", scratch, frame);
  EXPECT_EQ(same.shape, quick::Shape::ChatText);
  EXPECT_EQ(std::string(same.text), "t\xc3\xa9o");
  // The same frame around something that is not one string token: the full look decides.
  for (
      const char* data :
      {R"({"id":"a","choices":[{"delta":{"content":"x","tool_calls":[1],"y":"z"},"finish_reason":null}]})",
       R"({"id":"a","choices":[{"delta":{"content":"x" },"finish_reason":null}]})",
       R"({"id":"a","choices":[{"delta":{"content":"x"},"finish_reason":"stop"},{"delta":{"content":"y"},"finish_reason":null}]})"}) {
    expect_agreement(C, data, &frame);
  }
  EXPECT_EQ(quick::look(
                C, R"({"id":"a","choices":[{"delta":{"content":"x","tool_calls":[1],"y":"z"},"finish_reason":null}]})",
                scratch, frame)
                .shape,
            quick::Shape::Other);
}

// Random byte changes to typical events: whenever the look still accepts one, the full path
// must agree with it.
TEST(QuickEvent, MutationsNeverDisagreeWithTheParser) {
  const std::vector<std::pair<WireProtocol, std::string>> seeds = {
      {WireProtocol::ChatCompletions,
       R"({"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"h\u00e9\"llo"},"finish_reason":null}],"usage":null})"},
      {WireProtocol::Responses,
       R"({"type":"response.output_text.delta","item_id":"m","output_index":0,"delta":"a\nb"})"},
      {WireProtocol::AnthropicMessages,
       R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x\ty"}})"},
      {WireProtocol::Gemini,
       R"({"candidates":[{"content":{"parts":[{"text":"h\u00e9\"\u0001"}],"role":"model"},"index":0}],"usageMetadata":{"promptTokenCount":9,"candidatesTokenCount":3,"totalTokenCount":12}})"},
  };
  const std::string alphabet = "{}[]\":,\\ \n0123456789-.eEtrufalsn\x80\xC3\xA9u\x01";
  std::mt19937 rng(20261227);
  for (const auto& [protocol, seed] : seeds) {
    for (int round = 0; round < 4000; ++round) {
      std::string data = seed;
      int edits = 1 + static_cast<int>(rng() % 3);
      for (int k = 0; k < edits; ++k) {
        std::size_t at = rng() % data.size();
        char c = alphabet[rng() % alphabet.size()];
        switch (rng() % 3) {
          case 0: data[at] = c; break;
          case 1: data.insert(data.begin() + static_cast<std::ptrdiff_t>(at), c); break;
          default: data.erase(at, 1);
        }
      }
      expect_agreement(protocol, data);
      // Also through the frame of the unchanged event, as the deltas of one answer go.
      quick::Frame frame;
      std::string scratch;
      quick::look(protocol, seed, scratch, frame);
      expect_agreement(protocol, data, &frame);
      if (HasFailure()) return;
    }
  }
}

}  // namespace
