// A run of conversation items rendered earlier and placed in a new body: the body, the
// text sent and the token estimate are exactly what encoding every message anew gives,
// before and after the edits a turn makes between its rounds.
#include <gtest/gtest.h>

#include "agent_server/chat_model/model.hpp"
#include "tests/agent_server/chat_model/helpers.hpp"

namespace {

namespace cm = tovira_app_server::chat_model;
using chat_model_test::b64;
using chat_model_test::D;
using chat_model_test::J;
using chat_model_test::Json;
using chat_model_test::png_bytes;
using cm::ChatModel;
using cm::Message;
using cm::WireProtocol;

Json spec_for(const std::string& protocol) {
  return J(R"({"model":"gpt","baseUrl":"https://h.example/v1/","providerId":7,"apiProtocol":")" + protocol +
           R"(","maxTokens":100})");
}

// The stored part of a conversation: plain and non-ASCII texts, control characters, broken
// UTF-8, calls with and without provider state, failed and empty tool results.
std::vector<Message> stored_messages(const Json& spec, WireProtocol protocol) {
  Json state = cm::origin_of(spec, protocol);
  state["output"] = J(R"([{"type":"reasoning","id":"rs_1","encrypted_content":"opaque","summary":[]},
    {"type":"function_call","call_id":"c2","name":"read_file","arguments":"{\"p\":2}"}])");
  Json foreign = state;
  foreign["providerId"] = 8;
  std::vector<Message> out;
  for (int i = 0; i < 40; ++i) {
    std::string n = std::to_string(i);
    out.push_back(Message::text("user", "question " + n + " é 中文 😀 \"q\" \\ tab\t ctl\x01 bad\xff byte"));
    out.push_back(Message::calls(i % 2 ? "" : "Looking now", {{"c" + n, "read_file", R"({"p":)" + n + "}"}},
                                 i % 3 == 0   ? state
                                 : i % 3 == 1 ? foreign
                                              : Json()));
    out.push_back(Message::tool_output("c" + n, i % 4 ? std::string(30, 'r') : "", i % 5 == 0));
    out.push_back(Message::text("assistant", "answer " + n + "\n\nwith a second paragraph"));
  }
  return out;
}

std::vector<Message> copy_of(const std::vector<Message>& messages) { return messages; }

struct Pair {
  ChatModel whole;
  ChatModel split;
};

// The same conversation prepared whole and with its stored part as a run.
Pair prepare_both(const std::string& protocol, bool current_image) {
  Json spec = spec_for(protocol);
  WireProtocol p = *cm::protocol_of(spec);
  std::vector<cm::image::Image> images;
  if (current_image) images.push_back(*cm::image::read_image(b64(png_bytes(64))));
  std::vector<Message> stored = stored_messages(spec, p);
  std::vector<Message> all;
  all.push_back(Message::text("system", "be brief"));
  for (const Message& m : stored) all.push_back(m);
  all.push_back(Message::text("user", "the current question", images));

  auto run = std::make_shared<cm::EncodedRun>();
  // Rendered in two parts, as a later turn extends what an earlier one kept.
  std::span<const Message> view(stored);
  EXPECT_TRUE(cm::encode_run(p, view.first(70), cm::origin_of(spec, p), *run));
  EXPECT_TRUE(cm::encode_run(p, view.subspan(70), cm::origin_of(spec, p), *run));
  std::vector<Message> rest;
  rest.push_back(Message::text("system", "be brief"));
  rest.push_back(Message::text("user", "the current question", images));

  Json tool = J(R"({"name":"read_file","description":"Reads.","parameters":{"type":"object"}})");
  auto whole = ChatModel::prepare(spec, std::move(all), std::string("key"), false, {tool});
  auto split = ChatModel::prepare(spec, std::move(rest), std::string("key"), false, {tool}, run, 1);
  if (!whole || !split) {
    ADD_FAILURE() << (whole ? split.error() : whole.error());
    std::abort();
  }
  EXPECT_NE(split->request().run_items(), nullptr);
  return Pair{std::move(*whole), std::move(*split)};
}

// The split model's text and estimate while its run stands apart, then once the whole
// body was asked for and the run placed in it.
void expect_same(Pair& p, const std::string& label, bool apart = true) {
  std::string expected = D(p.whole.body());
  EXPECT_EQ(p.split.request().run_items() != nullptr, apart) << label;
  EXPECT_EQ(p.split.request().estimate(), p.whole.request().estimate()) << label;
  EXPECT_EQ(p.split.request().sent_text(), expected) << label;
  EXPECT_EQ(p.split.request().run_items() != nullptr, apart) << label;
  EXPECT_EQ(D(p.split.body()), expected) << label;
  EXPECT_EQ(p.split.request().run_items(), nullptr) << label;
  EXPECT_EQ(p.split.request().sent_text(), expected) << label;
  EXPECT_EQ(p.split.request().estimate(), p.whole.request().estimate()) << label;
  EXPECT_EQ(p.whole.request().sent_text(), expected) << label;
  EXPECT_EQ(p.whole.request().estimate(), cm::estimate_value(p.whole.body())) << label;
}

TEST(EncodedRun, GivesTheBodyTextAndEstimateOfEncodingEverything) {
  for (std::string protocol : {"chat-completions", "responses"})
    for (bool image : {false, true}) {
      std::string label = protocol + (image ? " with an image" : "");
      Pair p = prepare_both(protocol, image);
      expect_same(p, label);
      p = prepare_both(protocol, image);

      // The edits of a turn's rounds: notes on the current message, a round's calls and
      // results, mail from another agent, a generated picture, more tools.
      for (ChatModel* m : {&p.whole, &p.split}) {
        m->edits().append_current_context("notes 中");
        cm::Round round;
        round.tool_calls.push_back({"k1", "read_file", "{}"});
        m->edits().follow_tools("checking", round, std::vector<std::string>{"the output"});
        m->edits().append_agent_mail("mail");
        m->edits().append_current_context("more notes");
        m->edits().attach_generated_preview(b64(png_bytes(32)));
        m->edits().extend_tools({J(R"({"name":"other","description":"x","parameters":{}})")});
      }
      expect_same(p, label + ", after edits");
    }
}

TEST(EncodedRun, AnEditInsideTheRunStopsUsingIt) {
  // Nothing after the run: the notes join the run's last user message, which must then be
  // printed from the body itself.
  Json spec = spec_for("chat-completions");
  std::vector<Message> stored;
  stored.push_back(Message::text("user", "stored question"));
  auto run = std::make_shared<cm::EncodedRun>();
  ASSERT_TRUE(cm::encode_run(WireProtocol::ChatCompletions, stored, Json::object(), *run));
  std::vector<Message> head;
  head.push_back(Message::text("system", "s"));
  auto split = ChatModel::prepare(spec, std::move(head), std::string("key"), false, {}, run, 1);
  std::vector<Message> all;
  all.push_back(Message::text("system", "s"));
  all.push_back(Message::text("user", "stored question"));
  auto whole = ChatModel::prepare(spec, std::move(all), std::string("key"), false, {});
  ASSERT_TRUE(split && whole);
  split->edits().append_current_context("notes");
  whole->edits().append_current_context("notes");
  EXPECT_EQ(split->request().run_items(), nullptr);
  EXPECT_EQ(split->request().sent_text(), D(whole->body()));
  EXPECT_EQ(split->request().estimate(), whole->request().estimate());
  EXPECT_EQ(run->items.size(), 1u);
  EXPECT_EQ(D(run->items[0]), R"({"role":"user","content":"stored question"})");

  // A checkpoint replaces the body and the run with it.
  auto again = ChatModel::prepare(spec, copy_of(stored), std::string("key"), false, {}, run, 0);
  ASSERT_TRUE(again);
  again->edits().install_checkpoint(whole->body());
  EXPECT_EQ(again->request().run_items(), nullptr);
  EXPECT_EQ(again->request().sent_text(), D(whole->body()));
}

TEST(EncodedRun, TheNativeProtocolsTakeNoRun) {
  for (std::string protocol : {"anthropic-messages", "gemini"}) {
    Json spec = spec_for(protocol);
    WireProtocol p = *cm::protocol_of(spec);
    cm::EncodedRun run;
    std::vector<Message> stored;
    stored.push_back(Message::text("user", "q"));
    EXPECT_FALSE(cm::encode_run(p, stored, Json::object(), run)) << protocol;
    EXPECT_TRUE(run.items.empty());
    auto given = std::make_shared<cm::EncodedRun>();
    given->append(J(R"({"role":"user","content":"q"})"));
    EXPECT_FALSE(ChatModel::prepare(spec, copy_of(stored), std::string("key"), false, {}, given, 0)) << protocol;
  }
  EXPECT_EQ(cm::protocol_of(J(R"({"apiProtocol":"nope"})")), std::nullopt);
  EXPECT_EQ(cm::protocol_of(J(R"({"model":"m"})")), WireProtocol::ChatCompletions);
}

}  // namespace
