// Model requests end to end over loopback, against the scripted model server: what goes
// out (URL, headers, body), what comes back (deltas, round, usage), the resend without
// stream_options, status classification, TLS with the test CA, and cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent_server/chat_model/copilot.hpp"
#include "agent_server/chat_model/model.hpp"
#include "agent_server/chat_model/texts.hpp"
#include "platform/async/runtime.hpp"
#include "platform/http/http.hpp"
#include "tests/agent_server/chat_model/helpers.hpp"
#include "tests/support/scripted_model_server.hpp"
#include "tests/support/temp_home.hpp"

#include <fstream>

namespace {

namespace cm = tovira_app_server::chat_model;
namespace texts = cm::texts;
namespace async = tovira::platform::async;
using chat_model_test::Collected;
using chat_model_test::D;
using chat_model_test::J;
using chat_model_test::Json;
using tovira::testing::ScriptedModelServer;
using tovira::testing::ScriptedReply;
using namespace std::chrono_literals;

const std::string kFixtures = std::string(TOVIRA_SOURCE_DIR) + "/tests/agent_server/chat_model/fixtures/";

cm::ChatModel model_for(const std::string& base, const std::string& spec_text,
                        std::optional<std::string> key = "sk-test", bool local = false, std::vector<Json> tools = {},
                        cm::TransportOptions options = {}) {
  Json spec = J(spec_text);
  spec["baseUrl"] = base;
  std::vector<cm::Message> messages;
  messages.push_back(cm::Message::text("user", "hello"));
  auto m = cm::ChatModel::prepare(spec, std::move(messages), std::move(key), local, std::move(tools));
  if (!m) {
    ADD_FAILURE() << m.error();
    std::abort();
  }
  auto transport = cm::Transport::create(std::move(options));
  m->link().set_transport(transport);
  return std::move(*m);
}

struct Streamed {
  std::expected<cm::Round, cm::ModelError> round = std::unexpected(cm::ModelError::from("not run"));
  Collected seen;
  cm::TokenUsage usage;
};

Streamed stream(cm::ChatModel& model) {
  async::Runtime rt;
  Streamed r;
  r.round = rt.block_on([&]() -> async::Task<std::expected<cm::Round, cm::ModelError>> {
    co_return co_await model.stream(r.usage, r.seen);
  });
  return r;
}

// Tools given in their printed form stand in the body only as their text until the body is
// asked for whole: the request carries them as the definitions themselves would, the estimate
// counts them, and the answer's tool calls are taken as offered.
TEST(StreamEndToEnd, PrintedToolsAreSentCountedAndTheirCallsTaken) {
  ScriptedModelServer server;
  server.push(ScriptedReply::stream(kFixtures + "chat-completions/several_tool_calls.sse", 5));
  Json list = J(R"({"name":"list","description":"d","parameters":{}})");
  const std::string spec = R"({"model":"gpt-x","maxTokens":50})";
  auto plain = model_for(server.base_url() + "/v1", spec, "sk-test", false, {list});
  auto model = model_for(server.base_url() + "/v1", spec);
  model.edits().extend_tools(cm::print_tools(cm::WireProtocol::ChatCompletions, {list}));
  EXPECT_EQ(model.request().estimate(), plain.request().estimate());
  auto r = stream(model);
  ASSERT_TRUE(r.round) << r.round.error().message();
  EXPECT_EQ(r.round->tool_calls.size(), 3u);
  ASSERT_EQ(server.call_count(), 1u);
  EXPECT_EQ(server.calls()[0].request.body, D(plain.body()));
  EXPECT_EQ(D(model.body()), D(plain.body()));
  EXPECT_EQ(model.request().estimate(), plain.request().estimate());
}

TEST(StreamEndToEnd, ChatCompletionsRequestAndAnswer) {
  ScriptedModelServer server;
  server.push(ScriptedReply::stream(kFixtures + "chat-completions/several_tool_calls.sse", 5));
  auto model = model_for(server.base_url() + "/v1", R"({"model":"gpt-x","maxTokens":50})", "sk-test", false,
                         {J(R"({"name":"list","description":"d","parameters":{}})")});
  auto r = stream(model);
  ASSERT_TRUE(r.round) << r.round.error().message();
  EXPECT_EQ(r.round->tool_calls.size(), 3u);
  EXPECT_EQ(r.seen.text, "Looking.");
  EXPECT_EQ(r.usage.settle(), (cm::Tokens{12, 5, 17}));
  ASSERT_EQ(server.call_count(), 1u);
  auto call = server.calls()[0];
  EXPECT_EQ(call.request.path, "/v1/chat/completions");
  EXPECT_EQ(call.request.header("authorization"), "Bearer sk-test");
  EXPECT_EQ(call.request.header("accept"), "text/event-stream");
  EXPECT_EQ(call.request.header("content-type"), "application/json");
  EXPECT_FALSE(call.request.header("x-api-key"));
  EXPECT_EQ(D(call.json()), D(model.body()));
  EXPECT_TRUE(server.problems().empty());
}

TEST(StreamEndToEnd, HttpsWithTheTestCa) {
  ScriptedModelServer server(ScriptedModelServer::Options{.tls = true});
  server.push(ScriptedReply::stream(kFixtures + "responses/text.sse", 1));
  cm::TransportOptions options;
  options.extra_ca_file = ScriptedModelServer::ca_file();
  auto model =
      model_for(server.base_url() + "/v1", R"({"apiProtocol":"responses","model":"o"})", "sk-test", false, {}, options);
  auto r = stream(model);
  ASSERT_TRUE(r.round) << r.round.error().message();
  EXPECT_EQ(r.seen.text, "Hello there");
  EXPECT_EQ(server.calls().at(0).request.path, "/v1/responses");
  // Without the test CA the same server is refused, and the error text names no secret.
  ScriptedModelServer other(ScriptedModelServer::Options{.tls = true});
  auto untrusted = model_for(other.base_url() + "/v1", R"({"apiProtocol":"responses"})", "sk-secret-value");
  auto failed = stream(untrusted);
  ASSERT_FALSE(failed.round);
  EXPECT_EQ(failed.round.error().message(), texts::kConnectFailed);
  EXPECT_TRUE(failed.round.error().retryable());
}

TEST(StreamEndToEnd, StreamOptionsRefusedOnceThenLeftOut) {
  ScriptedModelServer server;
  server.push(
      ScriptedReply::error(400, R"({"error":{"message":"Unrecognized request argument supplied: stream_options"}})"));
  server.push(ScriptedReply::stream(kFixtures + "chat-completions/text.sse"));
  server.push(ScriptedReply::stream(kFixtures + "chat-completions/text.sse"));
  auto model = model_for(server.base_url() + "/v1", R"({"model":"m"})");
  auto first = stream(model);
  ASSERT_TRUE(first.round) << first.round.error().message();
  EXPECT_EQ(first.seen.text, "你好, world");
  EXPECT_FALSE(model.record().send_stream_options());
  auto review = model.command_review_client();
  EXPECT_FALSE(review.record().send_stream_options());
  auto second = stream(model);
  ASSERT_TRUE(second.round);
  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[0].json().contains("stream_options"));
  EXPECT_FALSE(calls[1].json().contains("stream_options"));
  EXPECT_FALSE(calls[2].json().contains("stream_options"));
  EXPECT_TRUE(model.body().contains("stream_options"));  // the body itself is never edited
}

TEST(StreamEndToEnd, StreamOptionsResendOnlyOnce) {
  ScriptedModelServer server;
  server.push(ScriptedReply::error(422, R"({"detail":[{"type":"extra_forbidden","loc":["body","include_usage"]}]})"));
  server.push(ScriptedReply::error(422, R"({"detail":[{"type":"extra_forbidden","loc":["body","stream_options"]}]})"));
  auto model = model_for(server.base_url() + "/v1", R"({"model":"m"})");
  auto r = stream(model);
  ASSERT_FALSE(r.round);
  EXPECT_EQ(r.round.error().message(), texts::fill(texts::kHttpStatus, "422"));
  EXPECT_EQ(server.call_count(), 2u);
}

struct StatusCase {
  const char* name;
  const char* protocol;
  int status;
  std::string body;
  std::optional<std::string> retry_after;
  std::string message;
  cm::RetryHint::Kind kind;
  std::chrono::milliseconds delay;
  std::size_t calls;
};

class StatusAnswers : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusAnswers, AreClassified) {
  const auto& c = GetParam();
  ScriptedModelServer server;
  auto reply = ScriptedReply::error(c.status, c.body);
  if (c.retry_after) reply.header("Retry-After", *c.retry_after);
  if (c.status == 302) reply.header("Location", server.base_url() + "/elsewhere");
  server.push(reply);
  server.push(ScriptedReply::stream(kFixtures + "chat-completions/text.sse"));
  auto model =
      model_for(server.base_url() + "/v1", std::string(R"({"model":"gemini-x","apiProtocol":")") + c.protocol + "\"}");
  auto r = stream(model);
  ASSERT_FALSE(r.round);
  EXPECT_EQ(r.round.error().message(), c.message);
  EXPECT_EQ(r.round.error().retry().kind(), c.kind);
  if (c.kind == cm::RetryHint::Kind::After) {
    EXPECT_EQ(r.round.error().retry().delay(), c.delay);
  }
  EXPECT_EQ(server.call_count(), c.calls);
}

std::string status_text(int s) { return texts::fill(texts::kHttpStatus, std::to_string(s)); }

INSTANTIATE_TEST_SUITE_P(
    Table, StatusAnswers,
    ::testing::Values(
        StatusCase{"rate_limited", "chat-completions", 429, "{}", "10", status_text(429), cm::RetryHint::Kind::After,
                   10s, 1},
        StatusCase{"retry_after_not_ascii", "chat-completions", 503, "{}", "1\xC3\xA9", status_text(503),
                   cm::RetryHint::Kind::After, 0ms, 1},
        StatusCase{"stream_options_on_500",
                   "chat-completions",
                   500,
                   R"({"error":"stream_options unknown"})",
                   {},
                   status_text(500),
                   cm::RetryHint::Kind::After,
                   0ms,
                   1},
        StatusCase{"stream_options_but_overflow",
                   "chat-completions",
                   400,
                   R"({"error":{"message":"maximum context length; stream_options unknown"}})",
                   {},
                   texts::kContextOverflow,
                   cm::RetryHint::Kind::ContextOverflow,
                   0ms,
                   1},
        StatusCase{"responses_never_resent",
                   "responses",
                   400,
                   R"({"error":{"message":"stream_options unknown"}})",
                   {},
                   status_text(400),
                   cm::RetryHint::Kind::Never,
                   0ms,
                   1},
        StatusCase{"not_json",
                   "anthropic-messages",
                   500,
                   "<html>oops</html>",
                   {},
                   status_text(500),
                   cm::RetryHint::Kind::After,
                   0ms,
                   1},
        StatusCase{
            "redirect_not_followed", "gemini", 302, "", {}, status_text(302), cm::RetryHint::Kind::Never, 0ms, 1},
        StatusCase{"huge_error_body_is_cut",
                   "chat-completions",
                   400,
                   R"({"error":{"message":"maximum context length )" + std::string(20000, 'x') + "\"}}",
                   {},
                   status_text(400),
                   cm::RetryHint::Kind::Never,
                   0ms,
                   1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StreamEndToEnd, CredentialsPerProtocol) {
  ScriptedModelServer server;
  for (int i = 0; i < 3; ++i) server.push(ScriptedReply::stream(kFixtures + "gemini/text.sse"));
  auto anthropic = model_for(server.base_url() + "/v1", R"({"apiProtocol":"anthropic-messages","model":"c"})");
  auto gemini = model_for(server.base_url() + "/v1beta", R"({"apiProtocol":"gemini","model":"models/g-1"})");
  auto local = model_for(server.base_url() + "/v1", R"({"model":"llama"})", std::nullopt, true);
  stream(anthropic);
  stream(gemini);
  stream(local);
  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].request.header("x-api-key"), "sk-test");
  EXPECT_EQ(calls[0].request.header("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(calls[0].request.header("authorization"));
  EXPECT_EQ(calls[1].request.target, "/v1beta/models/g-1:streamGenerateContent?alt=sse");
  EXPECT_EQ(calls[1].request.header("x-goog-api-key"), "sk-test");
  EXPECT_FALSE(calls[1].request.header("authorization"));
  EXPECT_FALSE(calls[2].request.header("authorization"));
  EXPECT_FALSE(calls[2].request.header("x-api-key"));
}

TEST(StreamEndToEnd, KeyWithALineBreakIsNeverSent) {
  ScriptedModelServer server;
  auto model = model_for(server.base_url() + "/v1", R"({"model":"m"})", "sk-a\nX-Injected: 1");
  auto r = stream(model);
  ASSERT_FALSE(r.round);
  EXPECT_EQ(r.round.error().message(), texts::kConnectFailed);
  EXPECT_FALSE(r.round.error().retryable());
  EXPECT_EQ(server.call_count(), 0u);
}

TEST(StreamEndToEnd, ConnectionRefusedIsRetryable) {
  std::string base;
  {
    ScriptedModelServer gone;
    base = gone.base_url();
  }
  auto model = model_for(base + "/v1", R"({"model":"m"})", "sk-secret-value");
  auto r = stream(model);
  ASSERT_FALSE(r.round);
  EXPECT_EQ(r.round.error().message(), texts::kConnectFailed);
  EXPECT_TRUE(r.round.error().retryable());
  EXPECT_EQ(r.round.error().message().find("sk-secret"), std::string::npos);
}

TEST(StreamEndToEnd, BrokenAndSilentBodies) {
  ScriptedModelServer server;
  auto cut = ScriptedReply::stream(kFixtures + "chat-completions/text.sse");
  cut.close_after = 120;
  server.push(cut);
  auto silent = ScriptedReply::stream(kFixtures + "chat-completions/text.sse");
  silent.stall_after = 60;
  server.push(silent);
  cm::TransportOptions options;
  options.request_limit = 400ms;
  auto model = model_for(server.base_url() + "/v1", R"({"model":"m"})", "sk-test", false, {}, options);
  auto broken = stream(model);
  ASSERT_FALSE(broken.round);
  EXPECT_TRUE(broken.round.error().retryable());
  auto waited = stream(model);
  ASSERT_FALSE(waited.round);
  EXPECT_EQ(waited.round.error().message(), texts::kReadFailed);
  EXPECT_TRUE(waited.round.error().retryable());
  // Never idle, never done: a byte every 50 ms is still cut at the request's whole limit.
  auto drip = ScriptedReply::stream(kFixtures + "chat-completions/text.sse", 1);
  drip.chunk_delay = 50ms;
  server.push(drip);
  auto began = std::chrono::steady_clock::now();
  auto dripped = stream(model);
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(dripped.round);
  EXPECT_EQ(dripped.round.error().message(), texts::kReadFailed);
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 3s);
}

TEST(StreamEndToEnd, CancelMidBodyClosesTheConnectionAndKeepsUsage) {
  ScriptedModelServer server;
  std::string head =
      "data: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":77,\"output_tokens\":1}}}\n\n"
      "data: "
      "{\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"partial\"}}\n\n";
  auto reply = ScriptedReply::sse(head + std::string(1000, '\n'));
  reply.stall_after = head.size();
  server.push(reply);
  auto model = model_for(server.base_url() + "/v1", R"({"apiProtocol":"anthropic-messages","model":"c"})");
  async::Runtime rt;
  Collected seen;
  cm::TokenUsage usage;
  std::atomic<bool> text_seen{false}, resumed{false};
  auto callback = [&](const cm::StreamDelta& d) {
    seen(d);
    text_seen = true;
  };
  auto handle = rt.spawn([&]() -> async::Task<void> {
    co_await model.stream(usage, callback);
    resumed = true;
  });
  for (int i = 0; i < 500 && !text_seen; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(text_seen);
  handle.abort();
  EXPECT_TRUE(server.http().wait_for_client_closes(1, 5s));
  for (int i = 0; i < 500 && !handle.finished(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(handle.finished());
  EXPECT_FALSE(resumed);
  EXPECT_EQ(seen.text, "partial");
  EXPECT_EQ(usage.input(), 77);
}

TEST(StreamEndToEnd, GeminiWaitsBrieflyForUsage) {
  ScriptedModelServer server;
  std::string stop =
      "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"a\"}]},\"finishReason\":\"STOP\"}]}\n\n";
  auto reply = ScriptedReply::sse(stop + "data: {\"usageMetadata\":{\"promptTokenCount\":3}}\n\n");
  reply.stall_after = stop.size();
  server.push(reply);
  server.push(ScriptedReply::sse(stop + "data: {\"usageMetadata\":{\"promptTokenCount\":3}}\n\n", 1));
  auto model = model_for(server.base_url() + "/v1beta", R"({"apiProtocol":"gemini","model":"g"})");
  auto started = std::chrono::steady_clock::now();
  auto stalled = stream(model);
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(stalled.round);
  EXPECT_TRUE(stalled.round->ended_normally);
  EXPECT_FALSE(stalled.usage.reported());
  EXPECT_GE(waited, 240ms);
  EXPECT_TRUE(server.http().wait_for_client_closes(1, 5s));
  auto in_time = stream(model);
  ASSERT_TRUE(in_time.round);
  EXPECT_EQ(in_time.usage.input(), 3);
}

TEST(StreamEndToEnd, RuntimeNoteOnlyInTheRequest) {
  ScriptedModelServer server;
  server.push(ScriptedReply::stream(kFixtures + "chat-completions/text.sse"));
  auto model = model_for(server.base_url() + "/v1", R"({"model":"m"})");
  Json before = model.body();
  Json runtime = J(R"({"window":0,"budget":null})");
  async::Runtime rt;
  Collected seen;
  cm::TokenUsage usage;
  auto r = rt.block_on([&]() -> async::Task<std::expected<cm::Round, cm::ModelError>> {
    co_return co_await model.stream_with_runtime(&runtime, usage, seen);
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(D(model.body()), D(before));
  std::string sent = server.calls().at(0).json()["messages"][0]["content"];
  EXPECT_EQ(sent, "hello\n\n" + texts::fill(texts::kRuntimeNote, R"({"window":0,"budget":null})"));
}

// The note joins the parts of a message with a picture, behind a run of earlier items that
// stays apart; whether the request succeeds or fails, the body is as it was afterwards.
TEST(StreamEndToEnd, RuntimeNoteJoinsPartsAndLeavesTheBodyAsItWas) {
  for (bool fails : {false, true}) {
    ScriptedModelServer server;
    server.push(fails ? ScriptedReply::error(500, R"({"error":{"message":"down"}})")
                      : ScriptedReply::stream(kFixtures + "chat-completions/text.sse"));
    Json spec = J(R"({"model":"m"})");
    spec["baseUrl"] = server.base_url() + "/v1";
    auto run = std::make_shared<cm::EncodedRun>();
    std::vector<cm::Message> stored;
    stored.push_back(cm::Message::text("user", "stored question"));
    stored.push_back(cm::Message::text("assistant", "stored answer"));
    ASSERT_TRUE(cm::encode_run(cm::WireProtocol::ChatCompletions, stored,
                               cm::origin_of(spec, cm::WireProtocol::ChatCompletions), *run));
    std::vector<cm::Message> messages;
    messages.push_back(cm::Message::text("system", "s"));
    std::vector<cm::image::Image> images;
    images.push_back(*cm::image::read_image(chat_model_test::b64(chat_model_test::png_bytes(64))));
    messages.push_back(cm::Message::text("user", "now", std::move(images)));
    auto model = cm::ChatModel::prepare(spec, std::move(messages), std::string("sk-test"), false, {}, run, 1);
    ASSERT_TRUE(model);
    model->link().set_transport(cm::Transport::create({}));
    std::string before = model->request().sent_text();
    Json runtime = J(R"({"window":0})");
    async::Runtime rt;
    Collected seen;
    cm::TokenUsage usage;
    auto r = rt.block_on([&]() -> async::Task<std::expected<cm::Round, cm::ModelError>> {
      co_return co_await model->stream_with_runtime(&runtime, usage, seen);
    });
    EXPECT_EQ(bool(r), !fails);
    EXPECT_NE(model->request().run_items(), nullptr);
    EXPECT_EQ(model->request().sent_text(), before);
    Json sent = server.calls().at(0).json()["messages"];
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[1]["content"], "stored question");
    EXPECT_EQ(sent[2]["content"], "stored answer");
    EXPECT_EQ(sent[3]["content"].size(), 3u);
    EXPECT_EQ(sent[3]["content"].back(),
              Json::object({{"type", "text"}, {"text", texts::fill(texts::kRuntimeNote, D(runtime))}}));
    EXPECT_EQ(D(model->body()), before);
  }
}

TEST(StreamEndToEnd, SummaryAndReview) {
  ScriptedModelServer server;
  server.push(ScriptedReply::stream(kFixtures + "anthropic-messages/text.sse"));
  server.push(ScriptedReply::stream(kFixtures + "anthropic-messages/text.sse"));
  server.push(ScriptedReply::stream(kFixtures + "anthropic-messages/refusal.sse"));
  auto model = model_for(server.base_url() + "/v1", R"({"apiProtocol":"anthropic-messages","model":"c"})", "sk-test",
                         false, {J(R"({"name":"t"})")});
  async::Runtime rt;
  cm::TokenUsage usage;
  auto summary = rt.block_on([&]() -> async::Task<std::expected<std::string, cm::ModelError>> {
    co_return co_await model.summarize("the excerpt", 512, usage);
  });
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(*summary, "Hi there");
  auto review_client = model.command_review_client();
  auto review = rt.block_on([&]() -> async::Task<std::expected<std::string, cm::ModelError>> {
    co_return co_await review_client.review_completion("rules", "ls", usage);
  });
  ASSERT_TRUE(review) << review.error().message();
  EXPECT_EQ(*review, "Hi there");
  auto refused = rt.block_on([&]() -> async::Task<std::expected<std::string, cm::ModelError>> {
    co_return co_await review_client.review_completion("rules", "rm -rf /", usage);
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), texts::kReviewIncomplete);
  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_FALSE(calls[0].json().contains("tools"));
  EXPECT_EQ(calls[0].json()["max_tokens"], 512);
  EXPECT_EQ(calls[1].json()["max_tokens"], 128);
  EXPECT_EQ(calls[1].json()["system"][0]["text"], "rules");
}

TEST(StreamEndToEnd, CopilotGoesToTheAgentNotToHttp) {
  ScriptedModelServer server;
  auto before = cm::copilot::settings();
  auto missing = before;
  missing.program = "/nonexistent/copilot";
  cm::copilot::configure(missing);
  Json spec = J(R"({"serviceProfile":"github-copilot","baseUrl":"https://api.githubcopilot.com","model":"gpt"})");
  auto model = cm::ChatModel::prepare(spec, {}, std::nullopt, false, {});
  ASSERT_TRUE(model) << model.error();
  auto r = stream(*model);
  cm::copilot::configure(before);
  ASSERT_FALSE(r.round);
  EXPECT_EQ(r.round.error().message(), texts::kCliMissing);
  EXPECT_TRUE(server.calls().empty());
}

TEST(StreamRequest, VertexClaudeUsesTheGoogleToken) {
  Json spec = J(R"({"serviceProfile":"vertex-claude","apiProtocol":"anthropic-messages","model":"claude-x@1",)"
                R"("baseUrl":"https://aiplatform.googleapis.com/v1/projects/my-proj1/locations/global"})");
  auto model = cm::ChatModel::prepare(spec, {}, std::nullopt, false, {});
  ASSERT_TRUE(model) << model.error();
  auto request = model->request().stream_request(model->body(), std::string("ya29.tok"));
  Json body = J(request.body);
  EXPECT_FALSE(body.contains("model"));
  EXPECT_EQ(body["anthropic_version"], "vertex-2023-10-16");
  bool bearer = false, version = false;
  for (const auto& h : request.headers) {
    if (h.name == "Authorization") bearer = h.value == "Bearer ya29.tok" && h.secret;
    if (h.name == "anthropic-version") version = true;
  }
  EXPECT_TRUE(bearer);
  EXPECT_FALSE(version);
  EXPECT_NE(tovira::platform::http::describe(request).find("[secret]"), std::string::npos);
}

}  // namespace

namespace {

TEST(StreamEndToEnd, SlowErrorBodyIsReadForOneSecondAtMost) {
  ScriptedModelServer server;
  auto reply = ScriptedReply::error(400, std::string(100, 'x') + std::string(100, 'y'));
  reply.stall_after = 100;
  server.push(reply);
  auto model = model_for(server.base_url() + "/v1", R"({"model":"m"})");
  auto started = std::chrono::steady_clock::now();
  auto r = stream(model);
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.round);
  EXPECT_EQ(r.round.error().message(), texts::fill(texts::kHttpStatus, "400"));
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 5s);
  EXPECT_TRUE(server.http().wait_for_client_closes(1, 5s));
}

TEST(StreamEndToEnd, ReviewClientKeepsTheFlagItWasMadeWith) {
  ScriptedModelServer server;
  server.push(ScriptedReply::error(400, R"({"error":{"message":"unknown field stream_options"}})"));
  server.push(ScriptedReply::stream(kFixtures + "chat-completions/text.sse"));
  auto model = model_for(server.base_url() + "/v1", R"({"model":"m"})");
  auto early = model.command_review_client();
  ASSERT_TRUE(stream(model).round);
  EXPECT_FALSE(model.record().send_stream_options());
  EXPECT_TRUE(early.record().send_stream_options());
}

TEST(StreamEndToEnd, VertexTokenComesFromTheGcloudCommand) {
  tovira::testing::TempHome home;
  auto script = [&](const std::string& name, const std::string& body) {
    std::string path = (home / name).string();
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  };
  Json spec =
      J(R"({"serviceProfile":"vertex","model":"google/gemini",)"
        R"("baseUrl":"https://aiplatform.googleapis.com/v1/projects/my-proj1/locations/global/endpoints/openapi"})");
  auto model = cm::ChatModel::prepare(spec, {}, std::nullopt, false, {});
  ASSERT_TRUE(model) << model.error();
  cm::TransportOptions good;
  good.gcloud_program = script("gcloud", "echo ya29.from-gcloud");
  model->link().set_transport(cm::Transport::create(good));
  async::Runtime rt;
  auto token = rt.block_on([&]() -> async::Task<std::expected<std::optional<std::string>, cm::ModelError>> {
    co_return co_await model->link().access_token();
  });
  ASSERT_TRUE(token);
  EXPECT_EQ(**token, "ya29.from-gcloud");

  // A failing command ends the request before anything is sent.
  cm::TransportOptions bad;
  bad.gcloud_program = script("gcloud-bad", "exit 1");
  model->link().set_transport(cm::Transport::create(bad));
  auto r = stream(*model);
  ASSERT_FALSE(r.round);
  EXPECT_EQ(r.round.error().message(), texts::kGcloudUnusable);
  EXPECT_FALSE(r.round.error().retryable());
}

}  // namespace
