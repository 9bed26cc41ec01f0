// A request sent ahead of the task that reads it: the first stream of the unchanged body
// takes it over (one request, the same bytes a stream would send); anything that changes
// what the stream would send drops it, closing its connection, and sends afresh.
#include <gtest/gtest.h>

#include "agent_server/chat_model/model.hpp"
#include "platform/async/cancel.hpp"
#include "platform/async/runtime.hpp"
#include "tests/agent_server/chat_model/helpers.hpp"
#include "tests/support/scripted_model_server.hpp"

namespace {

namespace cm = tovira_app_server::chat_model;
namespace async = tovira::platform::async;
using chat_model_test::Collected;
using chat_model_test::J;
using chat_model_test::Json;
using tovira::testing::ScriptedModelServer;
using tovira::testing::ScriptedReply;
using namespace std::chrono_literals;

const std::string kAnswer =
    "data: {\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Hi\"}}]}\n\n"
    "data: {\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
    "data: [DONE]\n\n";

cm::ChatModel model_for(const ScriptedModelServer& server, std::string_view spec_text = R"({"model":"gpt-x"})",
                        std::optional<std::string> key = "sk-test") {
  Json spec = J(spec_text);
  spec["baseUrl"] = server.base_url() + "/v1";
  std::vector<cm::Message> messages;
  messages.push_back(cm::Message::text("user", "hello"));
  auto m = cm::ChatModel::prepare(spec, std::move(messages), std::move(key), false, {});
  if (!m) {
    ADD_FAILURE() << m.error();
    std::abort();
  }
  m->link().set_transport(cm::Transport::create());
  return std::move(*m);
}

struct Streamed {
  std::expected<cm::Round, cm::ModelError> round = std::unexpected(cm::ModelError::from("not run"));
  Collected seen;
  cm::TokenUsage usage;
};

Streamed stream(cm::ChatModel& model, const Json* runtime_state = nullptr) {
  async::Runtime rt;
  Streamed r;
  r.round = rt.block_on([&]() -> async::Task<std::expected<cm::Round, cm::ModelError>> {
    co_return co_await model.stream_with_runtime(runtime_state, r.usage, r.seen);
  });
  return r;
}

// What a stream sends without a request ahead, as the reference bytes.
tovira::testing::RecordedRequest reference_request(std::string_view spec, const std::string& answer) {
  ScriptedModelServer server;
  server.push(ScriptedReply::sse(answer));
  auto model = model_for(server, spec);
  auto r = stream(model);
  EXPECT_TRUE(r.round) << r.round.error().message();
  EXPECT_EQ(server.call_count(), 1u);
  return server.calls().at(0).request;
}

TEST(SendAhead, TheFirstStreamTakesTheRequestOverWithTheSameBytes) {
  for (std::string_view spec : {R"({"model":"gpt-x"})", R"({"model":"gpt-x","apiProtocol":"responses"})",
                                R"({"model":"claude-x","apiProtocol":"anthropic-messages"})"}) {
    SCOPED_TRACE(spec);
    std::string answer = kAnswer;
    if (std::string_view(spec).find("responses") != std::string_view::npos)
      answer = ScriptedModelServer::read_fixture("agent_server/chat_model/fixtures/responses/text.sse");
    if (std::string_view(spec).find("anthropic") != std::string_view::npos)
      answer = ScriptedModelServer::read_fixture("agent_server/chat_model/fixtures/anthropic-messages/text.sse");
    auto reference = reference_request(spec, answer);
    ScriptedModelServer server;
    server.push(ScriptedReply::sse(answer));
    auto model = model_for(server, spec);
    async::CancellationToken cancel;
    ASSERT_TRUE(model.link().send_ahead(cancel));
    // Out before anything reads it.
    ASSERT_TRUE(server.wait_for_calls(1, 10s));
    std::this_thread::sleep_for(50ms);  // the answer waits, queued, for its reader
    auto r = stream(model);
    ASSERT_TRUE(r.round) << r.round.error().message();
    EXPECT_FALSE(r.seen.text.empty());
    ASSERT_EQ(server.call_count(), 1u);
    auto sent = server.calls().at(0).request;
    EXPECT_EQ(sent.body, reference.body);
    EXPECT_EQ(sent.path, reference.path);
    EXPECT_EQ(sent.header("authorization"), reference.header("authorization"));
    EXPECT_EQ(sent.header("x-api-key"), reference.header("x-api-key"));
    EXPECT_EQ(sent.header("anthropic-version"), reference.header("anthropic-version"));
    EXPECT_EQ(sent.header("content-type"), reference.header("content-type"));
    EXPECT_EQ(server.http().client_closes(), 0u);
    // Taken over once: the next stream sends its own request.
    server.push(ScriptedReply::sse(answer));
    auto again = stream(model);
    ASSERT_TRUE(again.round) << again.round.error().message();
    EXPECT_EQ(server.call_count(), 2u);
    EXPECT_TRUE(server.problems().empty());
  }
}

// Whatever would make the stream send other bytes drops the request ahead and sends afresh.
TEST(SendAhead, AChangedBodyOrARuntimeNoteDropsItAndSendsAfresh) {
  struct Case {
    const char* name;
    std::function<void(cm::ChatModel&)> edit;
    bool note;
  };
  std::vector<Case> cases = {
      {"current context", [](cm::ChatModel& m) { m.edits().append_current_context("a note of now"); }, false},
      {"agent mail", [](cm::ChatModel& m) { m.edits().append_agent_mail("mail from a child"); }, false},
      {"runtime note", [](cm::ChatModel&) {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedModelServer server;
    ScriptedReply held = ScriptedReply::sse(kAnswer);
    held.stall_before_head = true;
    server.push(held);
    server.push(ScriptedReply::sse(kAnswer));
    auto model = model_for(server);
    async::CancellationToken cancel;
    ASSERT_TRUE(model.link().send_ahead(cancel));
    ASSERT_TRUE(server.wait_for_calls(1, 10s));
    c.edit(model);
    Json state = J(R"({"elapsedMs":1})");
    auto r = stream(model, c.note ? &state : nullptr);
    ASSERT_TRUE(r.round) << r.round.error().message();
    EXPECT_TRUE(server.http().wait_for_client_closes(1, 10s));
    ASSERT_EQ(server.call_count(), 2u);
    auto calls = server.calls();
    EXPECT_NE(calls[1].request.body, calls[0].request.body);
    EXPECT_TRUE(server.problems().empty());
  }
}

TEST(SendAhead, CancellingOrDroppingItClosesTheRequest) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped" : "cancelled");
    ScriptedModelServer server;
    ScriptedReply held = ScriptedReply::sse(kAnswer);
    held.stall_before_head = true;
    server.push(held);
    async::CancellationToken cancel;
    std::optional<cm::ChatModel> model(model_for(server));
    ASSERT_TRUE(model->link().send_ahead(cancel));
    ASSERT_TRUE(server.wait_for_calls(1, 10s));
    if (drop)
      model.reset();
    else
      cancel.cancel();
    EXPECT_TRUE(server.http().wait_for_client_closes(1, 10s));
    if (!drop) {
      // The stream that takes a cancelled request over sees it cancelled, as any transfer.
      auto r = stream(*model);
      EXPECT_FALSE(r.round);
      EXPECT_EQ(server.call_count(), 1u);
    }
  }
}

TEST(SendAhead, RoutesThatNeedMoreFirstSendNothing) {
  ScriptedModelServer server;
  async::CancellationToken cancel;
  // Without stream options the body goes out as a copy, built when the stream runs.
  auto stripped = model_for(server);
  ASSERT_TRUE(stripped.body().contains("stream_options"));
  stripped.edits().stop_stream_options();
  EXPECT_FALSE(stripped.link().send_ahead(cancel));
  EXPECT_FALSE(stripped.link().sent_ahead());
  // A credential that would split the request is never sent, ahead or not.
  auto bad_key = model_for(server, R"({"model":"gpt-x"})", std::string("sk\r\nInjected: 1"));
  EXPECT_FALSE(bad_key.link().send_ahead(cancel));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.call_count(), 0u);
}

}  // namespace
