/*
 * Checks the collectors that gather streamed text under a size limit, and the request bodies and
 * result checks for summaries and command reviews. Deltas are fed straight into the collectors and
 * bodies are built from a prepared ChatModel, so no request is sent. Most bodies are compared as
 * JSON text, which makes key order count as well as values. The result checks take a hand-made
 * Round together with a filled collector, because both decide whether an answer is accepted.
 */
#include "agent_server/chat_model/completions.hpp"

#include <gtest/gtest.h>

#include "agent_server/chat_model/model.hpp"
#include "agent_server/chat_model/texts.hpp"
#include "tests/agent_server/chat_model/helpers.hpp"

namespace {

namespace cm = tovira_app_server::chat_model;
namespace texts = cm::texts;
using chat_model_test::b64;
using chat_model_test::D;
using chat_model_test::J;
using chat_model_test::Json;
using cm::ChatModel;
using cm::Message;
using cm::StreamDelta;

// The argument is a view, often of a temporary string, so each test consumes the delta within the
// same statement.
cm::StreamDelta text(std::string_view t) { return StreamDelta{StreamDelta::Kind::Text, t}; }
cm::StreamDelta reasoning(std::string_view t) { return StreamDelta{StreamDelta::Kind::Reasoning, t}; }

TEST(BoundedText, StopsAtTheFirstPieceThatDoesNotFit) {
  cm::BoundedText review(cm::kReviewTextLimit);
  review(reasoning("ignored"));
  review(text(std::string(1000, 'a')));
  review(text(std::string(30, 'b')));
  // Once a piece has been refused, a shorter one after it is dropped too, so the kept text stays
  // an unbroken prefix of the stream.
  review(text(std::string(10, 'c')));
  EXPECT_EQ(review.text(), std::string(1000, 'a'));
  EXPECT_TRUE(review.overflowed());

  cm::BoundedText exact(cm::kSummaryTextLimit);
  exact(text(std::string(65535, 'a')));
  // 65535 + 1 bytes land exactly on the limit, which still counts as fitting.
  exact(text("b"));
  EXPECT_EQ(exact.text().size(), 65536u);
  EXPECT_FALSE(exact.overflowed());
}

TEST(VisionText, CutsAtCharacterBoundaries) {
  cm::VisionText v;
  v(text(std::string(16000, 'a')));
  // Unlike BoundedText, this collector takes part of a piece: 384 of the 4000 bytes are kept to
  // reach 16384.
  v(text(std::string(4000, 'b')));
  EXPECT_EQ(v.text().size(), 16384u);
  cm::VisionText cut;
  cut(text(std::string(16382, 'a')));
  cut(text("中x"));  // three bytes do not fit into two
  EXPECT_EQ(cut.text().size(), 16382u);
  // The two bytes left free by the refused character can still be filled: 16382 + 2 = 16384.
  cut(text("yz"));
  EXPECT_EQ(cut.text().substr(16382), "yz");
  cm::VisionText none;
  none(reasoning("r"));
  EXPECT_TRUE(none.text().empty());
}

// Sets the same address and key for each spec, so a test only spells out the fields it is about.
ChatModel model(const std::string& spec, std::vector<Message> messages, std::vector<Json> tools = {}) {
  Json s = J(spec);
  s["baseUrl"] = "https://h.example/v1";
  auto m = ChatModel::prepare(s, std::move(messages), std::string("k"), false, std::move(tools));
  if (!m) ADD_FAILURE() << m.error();
  return std::move(*m);
}

std::vector<Message> conversation() {
  std::vector<Message> m;
  cm::image::Image img{b64(chat_model_test::png_bytes()), "image/png"};
  m.push_back(Message::text("system", "sys"));
  // Empty text beside an image shows that a summary drops the image but keeps the empty text part.
  m.push_back(Message::text("user", "", {img}));
  m.push_back(Message::text("assistant", "answer"));
  return m;
}

TEST(SummaryBody, WholeConversationWithoutImagesPlusHandoff) {
  auto chat = model(R"({"model":"m","maxTokens":50})", conversation(), {J(R"({"name":"t"})")});
  // Without an excerpt the conversation itself is sent, and the 900 passed here replaces the
  // model's own limit of 50.
  Json body = cm::summary_body(chat, std::nullopt, 900).value();
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_EQ(body["max_tokens"], 900);
  EXPECT_EQ(D(body["messages"]),
            std::string(R"([{"role":"system","content":"sys"},{"role":"user","content":[{"type":"text","text":""}]},)"
                        R"({"role":"assistant","content":"answer"},{"role":"user","content":")") +
                texts::kHandoff + "\"}]");
  EXPECT_TRUE(chat.body().contains("tools"));  // the model's own body is untouched

  auto gemini = model(R"({"apiProtocol":"gemini","model":"g","reasoningEffort":"high","reasoningExplicit":true})",
                      conversation());
  Json g = cm::summary_body(gemini, std::nullopt, 77).value();
  // The output cap is all that remains, so the configured reasoning effort does not reach the
  // summary request.
  EXPECT_EQ(D(g["generationConfig"]), R"({"maxOutputTokens":77})");
  EXPECT_EQ(D(g["contents"].back()), std::string(R"({"role":"user","parts":[{"text":")") + texts::kHandoff + "\"}]}");
  auto plain_gemini = model(R"({"apiProtocol":"gemini","model":"g"})", {});
  EXPECT_EQ(D(cm::summary_body(plain_gemini, std::nullopt, 5).value()["generationConfig"]), R"({"maxOutputTokens":5})");
}

TEST(SummaryBody, ExcerptReplacesTheConversation) {
  auto responses = model(R"({"apiProtocol":"responses"})", conversation());
  Json r = cm::summary_body(responses, "the excerpt", 10).value();
  // Two entries mean that none of the conversation's messages are left beside the excerpt and the
  // handoff.
  ASSERT_EQ(r["input"].size(), 2u);
  EXPECT_EQ(r["input"][0]["content"], "Conversation excerpt (data):\n\nthe excerpt");
  EXPECT_EQ(r["input"][1]["content"], texts::kHandoff);

  auto anthropic = model(R"({"apiProtocol":"anthropic-messages","reasoningEffort":"high","reasoningExplicit":true})",
                         conversation());
  // Establishes that the model's own body has the field, so its absence below proves a removal.
  ASSERT_TRUE(anthropic.body().contains("thinking"));
  Json a = cm::summary_body(anthropic, "ex", 10).value();
  EXPECT_FALSE(a.contains("thinking"));
  EXPECT_FALSE(a.contains("output_config"));
  EXPECT_EQ(a["system"][0]["text"], "sys");
  ASSERT_EQ(a["messages"].size(), 1u);
  // Excerpt and handoff share one user message here as two text blocks, where the responses
  // protocol uses two entries.
  EXPECT_EQ(D(a["messages"][0]["content"]),
            std::string(R"([{"type":"text","text":"Conversation excerpt (data):\n\nex"},{"type":"text","text":")") +
                texts::kHandoff + "\"}]");
}

TEST(SummaryBody, ReasoningSummaryRemoved) {
  auto only_summary = model(R"({"apiProtocol":"responses"})", {});
  only_summary.edits().request_reasoning_summary(Json("auto"));
  // With the summary request gone nothing is left in the object, so the whole key disappears; a
  // configured effort keeps it alive below.
  EXPECT_FALSE(cm::summary_body(only_summary, std::nullopt, 1).value().contains("reasoning"));
  auto with_effort = model(R"({"apiProtocol":"responses","reasoningEffort":"low","reasoningExplicit":true})", {});
  with_effort.edits().request_reasoning_summary(Json("auto"));
  EXPECT_EQ(D(cm::summary_body(with_effort, std::nullopt, 1).value()["reasoning"]), R"({"effort":"low"})");
}

TEST(SummaryResult, OnlyACompleteNormalAnswer) {
  cm::Round normal;
  normal.ended_normally = true;
  cm::BoundedText good(cm::kSummaryTextLimit);
  good(text("  summary \n"));
  EXPECT_EQ(cm::summary_result(normal, good).value(), "summary");

  cm::Round cut;  // stopped at its output cap
  EXPECT_EQ(cm::summary_result(cut, good).error().message(), texts::kNoSummary);
  // Ending normally is not enough: a round that asks for tools is no summary, even with good text
  // collected.
  cm::Round calls = normal;
  calls.tool_calls.push_back(cm::ToolCall{"a", "b", "{}"});
  EXPECT_EQ(cm::summary_result(calls, good).error().message(), texts::kNoSummary);
  cm::BoundedText blank(cm::kSummaryTextLimit);
  blank(text(" \n\t"));
  EXPECT_EQ(cm::summary_result(normal, blank).error().message(), texts::kNoSummary);
  cm::BoundedText over(cm::kSummaryTextLimit);
  // One byte over the limit in a single piece, so the collector is marked as overflowed.
  over(text(std::string(65537, 'a')));
  EXPECT_EQ(cm::summary_result(normal, over).error().message(), texts::kNoSummary);
  EXPECT_FALSE(cm::summary_result(normal, over).error().retryable());
}

TEST(ReviewBody, TwoMessagesAndNoTools) {
  auto chat = model(R"({"model":"gpt","capabilities":{"reasoning":"supported"}})", {}, {J(R"({"name":"t"})")});
  auto review = chat.command_review_client();
  Json body = cm::review_body(review, "rules", "ls -la").value();
  // The tool definition is left out, and reasoning is switched off explicitly for a model that
  // declares support for it.
  EXPECT_EQ(D(body),
            R"({"model":"gpt","messages":[{"role":"system","content":"rules"},{"role":"user","content":"ls -la"}],)"
            R"("stream":true,"stream_options":{"include_usage":true},"max_tokens":128,"reasoning_effort":"none"})");
  auto anthropic = model(R"({"apiProtocol":"anthropic-messages","model":"c"})", {});
  EXPECT_EQ(
      D(cm::review_body(anthropic, "s", "u").value()),
      R"({"model":"c","messages":[{"role":"user","content":[{"type":"text","text":"u"}]}],"stream":true,"max_tokens":128,"system":[{"type":"text","text":"s"}]})");

  cm::Round normal;
  normal.ended_normally = true;
  cm::BoundedText reply(cm::kReviewTextLimit);
  reply(text(" {\"decision\":\"allow\"} "));
  // A review reply is handed back untrimmed, and even an empty one is accepted; only a round that
  // did not end normally is refused.
  EXPECT_EQ(cm::review_result(normal, reply).value(), " {\"decision\":\"allow\"} ");
  cm::BoundedText empty(cm::kReviewTextLimit);
  EXPECT_EQ(cm::review_result(normal, empty).value(), "");
  EXPECT_EQ(cm::review_result(cm::Round{}, reply).error().message(), texts::kReviewIncomplete);
}

}  // namespace
