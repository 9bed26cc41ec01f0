// A tool list printed once and offered by many bodies: the body, the text sent and the
// estimate are exactly those of extending the body with the definitions themselves, before
// and after the edits a turn makes, with and without a run of earlier items.
#include <gtest/gtest.h>

#include "agent_server/chat_model/model.hpp"
#include "platform/http/http.hpp"
#include "tests/agent_server/chat_model/helpers.hpp"

namespace {

namespace cm = tovira_app_server::chat_model;
using chat_model_test::D;
using chat_model_test::J;
using chat_model_test::Json;
using cm::ChatModel;
using cm::Message;
using cm::WireProtocol;

const char* const kProtocols[] = {"chat-completions", "responses", "anthropic-messages", "gemini"};

Json spec_for(const std::string& protocol, const std::string& extra = "") {
  return J(R"({"model":"gpt","baseUrl":"https://h.example/v1/","providerId":7,"apiProtocol":")" + protocol + "\"" +
           extra + "}");
}

std::vector<Json> definitions() {
  return {J(R"({"name":"read_file","description":"Reads \"one\" file é 中文.","parameters":{"type":"object",
              "properties":{"path":{"type":"string"}},"required":["path"]}})"),
          J(R"({"name":"current_time","description":"Now.","parameters":{"type":"object","properties":{}}})")};
}

std::vector<Message> conversation() {
  std::vector<Message> out;
  out.push_back(Message::text("system", "be brief"));
  out.push_back(Message::text("user", "an earlier question"));
  out.push_back(Message::text("assistant", "an answer"));
  out.push_back(Message::text("user", "the current question"));
  return out;
}

// One model extended with the definitions, one with their printed form.
struct Pair {
  ChatModel plain;
  ChatModel printed;
};

Pair prepare_both(const std::string& protocol, const std::string& extra = "", bool with_run = false) {
  Json spec = spec_for(protocol, extra);
  WireProtocol p = *cm::protocol_of(spec);
  std::shared_ptr<cm::EncodedRun> run;
  std::vector<Message> messages = conversation();
  if (with_run) {
    run = std::make_shared<cm::EncodedRun>();
    std::vector<Message> stored(messages.begin() + 1, messages.begin() + 3);
    EXPECT_TRUE(cm::encode_run(p, stored, cm::origin_of(spec, p), *run));
    messages.erase(messages.begin() + 1, messages.begin() + 3);
  }
  auto plain = ChatModel::prepare(spec, conversation(), std::string("key"), false, definitions());
  auto printed = ChatModel::prepare(spec, std::move(messages), std::string("key"), false, {}, run, 1);
  if (!plain || !printed) {
    ADD_FAILURE() << (plain ? printed.error() : plain.error());
    std::abort();
  }
  printed->edits().extend_tools(cm::print_tools(p, definitions()));
  return Pair{std::move(*plain), std::move(*printed)};
}

void expect_same(Pair& p, const std::string& label) {
  std::string expected = D(p.plain.body());
  // Before the printed model's body is asked for whole, and after.
  EXPECT_EQ(p.printed.request().estimate(), p.plain.request().estimate()) << label;
  EXPECT_EQ(p.printed.request().sent_text(), expected) << label;
  EXPECT_EQ(p.printed.request().stream_request(p.printed.body(), std::nullopt).body, expected) << label;
  EXPECT_EQ(D(p.printed.body()), expected) << label;
  EXPECT_EQ(p.printed.request().estimate(), p.plain.request().estimate()) << label;
  EXPECT_EQ(p.printed.request().sent_text(), expected) << label;
}

TEST(PrintedTools, SendTheBytesOfTheDefinitionsInEveryProtocol) {
  for (std::string protocol : kProtocols) {
    Pair p = prepare_both(protocol);
    expect_same(p, protocol);
    EXPECT_NE(D(p.printed.body()).find("read_file"), std::string::npos) << protocol;
  }
  for (std::string protocol : {"chat-completions", "responses"}) {
    Pair p = prepare_both(protocol, "", true);
    EXPECT_NE(p.printed.request().run_items(), nullptr) << protocol;
    expect_same(p, protocol + " with a run");
  }
}

TEST(PrintedTools, EditsAfterThemAreSent) {
  for (std::string protocol : kProtocols) {
    Pair p = prepare_both(protocol);
    for (ChatModel* m : {&p.plain, &p.printed}) {
      m->edits().request_reasoning_summary(Json("auto"));
      m->edits().append_current_context("notes");
      cm::Round round;
      round.tool_calls.push_back({"k1", "read_file", R"({"path":"a"})"});
      m->edits().follow_tools("checking", round, std::vector<std::string>{"the output"});
    }
    expect_same(p, protocol + ", after a round");
    for (ChatModel* m : {&p.plain, &p.printed})
      m->edits().extend_tools({J(R"({"name":"other","description":"x","parameters":{}})")});
    expect_same(p, protocol + ", with one more tool");
    EXPECT_NE(p.printed.request().sent_text().find("\"other\""), std::string::npos) << protocol;

    Pair q = prepare_both(protocol);
    for (ChatModel* m : {&q.plain, &q.printed})
      m->edits().replace_tools({J(R"({"name":"only","description":"y","parameters":{}})")});
    expect_same(q, protocol + ", with the tools replaced");
    EXPECT_EQ(q.printed.request().sent_text().find("read_file"), std::string::npos) << protocol;

    // A checkpoint's body carries its own tools.
    Pair r = prepare_both(protocol);
    Json body = r.plain.body();
    body.erase("tools");
    r.printed.edits().install_checkpoint(body);
    EXPECT_EQ(r.printed.request().sent_text(), D(body)) << protocol;
  }
}

TEST(PrintedTools, ABodyThatAlreadyOffersToolsOrTakesNoneIsExtendedAsBefore) {
  // Tools already in the body: the printed list joins them like its definitions would.
  Json spec = spec_for("chat-completions");
  Json first = J(R"({"name":"first","description":"f","parameters":{}})");
  auto plain = ChatModel::prepare(spec, conversation(), std::string("key"), false, {first});
  auto printed = ChatModel::prepare(spec, conversation(), std::string("key"), false, {first});
  ASSERT_TRUE(plain && printed);
  plain->edits().extend_tools(definitions());
  printed->edits().extend_tools(cm::print_tools(WireProtocol::ChatCompletions, definitions()));
  EXPECT_EQ(printed->request().sent_text(), D(plain->body()));

  // A list printed for another protocol is encoded for this one.
  auto other = ChatModel::prepare(spec, conversation(), std::string("key"), false, {});
  auto direct = ChatModel::prepare(spec, conversation(), std::string("key"), false, definitions());
  ASSERT_TRUE(other && direct);
  other->edits().extend_tools(cm::print_tools(WireProtocol::Responses, definitions()));
  EXPECT_EQ(other->request().sent_text(), D(direct->body()));

  // A model without tool support, and an empty list, offer none.
  Json no_tools = spec_for("chat-completions", R"(,"capabilities":{"tools":"unsupported"})");
  auto bare = ChatModel::prepare(no_tools, conversation(), std::string("key"), false, {});
  ASSERT_TRUE(bare);
  bare->edits().extend_tools(cm::print_tools(WireProtocol::ChatCompletions, definitions()));
  EXPECT_FALSE(bare->body().contains("tools"));
  EXPECT_EQ(cm::print_tools(WireProtocol::ChatCompletions, {}), nullptr);
  auto empty = ChatModel::prepare(spec, conversation(), std::string("key"), false, {});
  ASSERT_TRUE(empty);
  empty->edits().extend_tools(std::shared_ptr<const cm::PrintedTools>());
  EXPECT_FALSE(empty->body().contains("tools"));

  // The reviewer's copy has no body and prints none of the list.
  Pair p = prepare_both("chat-completions");
  ChatModel reviewer = p.printed.command_review_client();
  EXPECT_EQ(reviewer.request().sent_text(), "null");
}

}  // namespace
