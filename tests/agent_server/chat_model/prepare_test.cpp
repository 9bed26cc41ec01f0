#include <gtest/gtest.h>

#include "agent_server/chat_model/model.hpp"
#include "agent_server/chat_model/texts.hpp"
#include "tests/agent_server/chat_model/helpers.hpp"

namespace {

namespace cm = tovira_app_server::chat_model;
namespace texts = cm::texts;
using chat_model_test::D;
using chat_model_test::J;
using chat_model_test::Json;
using cm::ChatModel;
using cm::Message;

struct PrepareCase {
  const char* name;
  const char* spec;
  std::optional<std::string> key;
  bool local;
  std::string expected;  // the endpoint, or the refusal text
};

class Prepare : public ::testing::TestWithParam<PrepareCase> {};

TEST_P(Prepare, EndpointOrRefusal) {
  const auto& c = GetParam();
  auto m = ChatModel::prepare(J(c.spec), {}, c.key, c.local, {});
  EXPECT_EQ(m ? m->record().endpoint().href() : m.error(), c.expected);
}

const std::string kVertexClaudeBase = "https://aiplatform.googleapis.com/v1/projects/my-proj1/locations/global";

INSTANTIATE_TEST_SUITE_P(
    Table, Prepare,
    ::testing::Values(
        PrepareCase{"no_protocol_is_chat", R"({"baseUrl":"https://203.0.113.7/v1","model":"m"})", "k", false,
                    "https://203.0.113.7/v1/chat/completions"},
        PrepareCase{"protocol_capital_r", R"({"apiProtocol":"Responses","baseUrl":"https://h/v1"})", "k", false,
                    texts::fill(texts::kUnknownProtocol, "Responses")},
        PrepareCase{"normalised_base", R"({"baseUrl":"  https://203.0.113.7/v1///  "})", "k", false,
                    "https://203.0.113.7/v1/chat/completions"},
        PrepareCase{"full_endpoint_kept", R"({"baseUrl":"https://203.0.113.7/v1/chat/completions"})", "k", false,
                    "https://203.0.113.7/v1/chat/completions"},
        PrepareCase{"responses", R"({"apiProtocol":"responses","baseUrl":"https://h.example/v1"})", "k", false,
                    "https://h.example/v1/responses"},
        PrepareCase{"anthropic_root", R"({"apiProtocol":"anthropic-messages","baseUrl":"https://h.example"})", "k",
                    false, "https://h.example/messages"},
        PrepareCase{"query_refused", R"({"baseUrl":"https://h.example/v1?x=1"})", "k", false, texts::kBaseUrlForm},
        PrepareCase{"user_refused", R"({"baseUrl":"https://me@h.example/v1"})", "k", false, texts::kBaseUrlForm},
        PrepareCase{"fragment_refused", R"({"baseUrl":"https://h.example/v1#x"})", "k", false, texts::kBaseUrlForm},
        PrepareCase{"ftp_refused", R"({"baseUrl":"ftp://h.example/v1"})", "k", false, texts::kBaseUrlForm},
        PrepareCase{"ws_refused", R"({"baseUrl":"ws://h.example/v1"})", "k", false, texts::kBaseUrlForm},
        PrepareCase{"no_base", R"({})", "k", false, texts::kBadBaseUrl},
        PrepareCase{"not_a_url", R"({"baseUrl":"h.example/v1"})", "k", false, texts::kBadBaseUrl},
        PrepareCase{"gemini",
                    R"({"apiProtocol":"gemini","model":"models/gemini-x","baseUrl":"https://g.example/v1beta"})", "k",
                    false, "https://g.example/v1beta/models/gemini-x:streamGenerateContent?alt=sse"},
        PrepareCase{"gemini_bad_model", R"({"apiProtocol":"gemini","model":"a/b","baseUrl":"https://g.example"})", "k",
                    false, texts::kGeminiModel},
        PrepareCase{"gemini_empty_model", R"({"apiProtocol":"gemini","model":"models/","baseUrl":"https://g.example"})",
                    "k", false, texts::kGeminiModel},
        PrepareCase{"gemini_model_encoded", R"({"apiProtocol":"gemini","model":"x y","baseUrl":"https://g.example"})",
                    "k", false, "https://g.example/models/x%20y:streamGenerateContent?alt=sse"},
        PrepareCase{"local_private_http",
                    R"({"baseUrl":"http://192.168.1.20:11434/v1"})",
                    {},
                    true,
                    "http://192.168.1.20:11434/v1/chat/completions"},
        PrepareCase{
            "local_remote_http", R"({"baseUrl":"http://203.0.113.7:11434"})", {}, true, texts::kLocalNeedsHttps},
        PrepareCase{"local_remote_https",
                    R"({"baseUrl":"https://203.0.113.7"})",
                    {},
                    true,
                    "https://203.0.113.7/chat/completions"},
        PrepareCase{"local_mapped_ipv6",
                    R"({"baseUrl":"http://[::ffff:10.0.0.5]/v1"})",
                    {},
                    true,
                    "http://[::ffff:a00:5]/v1/chat/completions"},
        PrepareCase{"local_unique_local_ipv6",
                    R"({"baseUrl":"http://[fd00::1]/v1"})",
                    {},
                    true,
                    "http://[fd00::1]/v1/chat/completions"},
        PrepareCase{
            "local_link_local_refused", R"({"baseUrl":"http://169.254.0.1/v1"})", {}, true, texts::kLocalNeedsHttps},
        PrepareCase{"loopback_without_key",
                    R"({"baseUrl":"http://127.0.0.1:8000/v1"})",
                    {},
                    false,
                    "http://127.0.0.1:8000/v1/chat/completions"},
        PrepareCase{"localhost_any_case",
                    R"({"baseUrl":"http://LocalHost:8000/v1"})",
                    {},
                    false,
                    "http://localhost:8000/v1/chat/completions"},
        PrepareCase{"remote_without_key", R"({"baseUrl":"https://203.0.113.7"})", {}, false, texts::kNoKey},
        PrepareCase{"blank_key", R"({"baseUrl":"https://203.0.113.7"})", "   ", false, texts::kNoKey},
        PrepareCase{"key_in_clear_to_remote", R"({"baseUrl":"http://203.0.113.7/v1"})", "k", false,
                    texts::kPlainHttpKey},
        PrepareCase{"key_in_clear_to_private_not_local", R"({"baseUrl":"http://192.168.1.2/v1"})", "k", false,
                    texts::kPlainHttpKey},
        PrepareCase{"key_in_clear_to_private_local", R"({"baseUrl":"http://192.168.1.2/v1"})", "k", true,
                    "http://192.168.1.2/v1/chat/completions"},
        PrepareCase{"copilot",
                    R"({"serviceProfile":"github-copilot","baseUrl":"https://api.githubcopilot.com/"})",
                    {},
                    false,
                    "https://api.githubcopilot.com/chat/completions"},
        PrepareCase{"copilot_other_base",
                    R"({"serviceProfile":"github-copilot","baseUrl":"https://x.example"})",
                    {},
                    false,
                    texts::kCopilotOfficial},
        PrepareCase{
            "copilot_other_protocol",
            R"({"serviceProfile":"github-copilot","apiProtocol":"responses","baseUrl":"https://api.githubcopilot.com"})",
            {},
            false,
            texts::kCopilotOfficial},
        PrepareCase{
            "vertex_claude",
            R"({"serviceProfile":"vertex-claude","apiProtocol":"anthropic-messages","model":"claude-x@2025","baseUrl":"https://aiplatform.googleapis.com/v1/projects/my-proj1/locations/global/"})",
            {},
            false,
            kVertexClaudeBase + "/publishers/anthropic/models/claude-x@2025:streamRawPredict"},
        PrepareCase{
            "vertex_claude_bad_model",
            R"({"serviceProfile":"vertex-claude","apiProtocol":"anthropic-messages","model":"claude x","baseUrl":"https://aiplatform.googleapis.com/v1/projects/my-proj1/locations/global"})",
            {},
            false,
            texts::kVertexClaudeModel},
        PrepareCase{
            "vertex_claude_wrong_protocol",
            R"({"serviceProfile":"vertex-claude","model":"c","baseUrl":"https://aiplatform.googleapis.com/v1/projects/my-proj1/locations/global"})",
            {},
            false,
            texts::kVertexProtocol},
        PrepareCase{
            "vertex_regional",
            R"({"serviceProfile":"vertex-claude","apiProtocol":"anthropic-messages","model":"c","baseUrl":"https://aiplatform.googleapis.com/v1/projects/my-proj1/locations/us-east1"})",
            {},
            false,
            texts::kVertexBase},
        PrepareCase{
            "vertex_short_project",
            R"({"serviceProfile":"vertex-claude","apiProtocol":"anthropic-messages","model":"c","baseUrl":"https://aiplatform.googleapis.com/v1/projects/proj1/locations/global"})",
            {},
            false,
            texts::kVertexBase},
        PrepareCase{
            "vertex_port",
            R"({"serviceProfile":"vertex-claude","apiProtocol":"anthropic-messages","model":"c","baseUrl":"https://aiplatform.googleapis.com:8443/v1/projects/my-proj1/locations/global"})",
            {},
            false,
            texts::kVertexBase},
        PrepareCase{
            "vertex_openapi",
            R"({"serviceProfile":"vertex","model":"google/gemini","baseUrl":"https://aiplatform.googleapis.com:443/v1/projects/my-proj1/locations/global/endpoints/openapi"})",
            {},
            false,
            "https://aiplatform.googleapis.com/v1/projects/my-proj1/locations/global/endpoints/openapi/chat/"
            "completions"},
        PrepareCase{
            "vertex_needs_openapi",
            R"({"serviceProfile":"vertex","baseUrl":"https://aiplatform.googleapis.com/v1/projects/my-proj1/locations/global"})",
            {},
            false,
            texts::kVertexBase},
        PrepareCase{
            "chatgpt",
            R"({"serviceProfile":"chatgpt-plan","apiProtocol":"responses","baseUrl":"https://api.openai.com/v1"})",
            R"({"database":"/tmp/x.db","providerId":4})", false, "https://api.openai.com/v1/responses"},
        PrepareCase{
            "chatgpt_array_reference",
            R"({"serviceProfile":"chatgpt-plan","apiProtocol":"responses","baseUrl":"https://api.openai.com/v1"})",
            R"(["/tmp/x.db",4])", false, "https://api.openai.com/v1/responses"},
        PrepareCase{
            "chatgpt_repeated_member",
            R"({"serviceProfile":"chatgpt-plan","apiProtocol":"responses","baseUrl":"https://api.openai.com/v1"})",
            R"({"database":"/tmp/x.db","providerId":4,"providerId":5})", false, texts::kChatgptReconnect},
        PrepareCase{
            "chatgpt_no_key",
            R"({"serviceProfile":"chatgpt-plan","apiProtocol":"responses","baseUrl":"https://api.openai.com/v1"})",
            {},
            false,
            texts::kChatgptConnect},
        PrepareCase{"chatgpt_other_host",
                    R"({"serviceProfile":"chatgpt-plan","apiProtocol":"responses","baseUrl":"https://h.example/v1"})",
                    "k", false, texts::kChatgptResponsesOnly},
        PrepareCase{
            "effort_refused",
            R"({"baseUrl":"https://h.example","reasoningEffort":"xhigh","reasoningExplicit":true,"capabilities":{"reasoningEfforts":"low, high, xhigh"}})",
            "k", false, texts::fill(texts::kEffortRefused, "xhigh")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PrepareRecord, FieldsFromTheResolvedModel) {
  auto m = ChatModel::prepare(
      J(R"({"providerId":7,"apiProtocol":"responses","baseUrl":" https://h.example/v1/ ","model":"m","capabilities":{"vision":"supported","tools":"unsupported"}})"),
      {}, std::string("  key  "), false, {J(R"({"name":"t"})")});
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(*m->record().key(), "  key  ");
  EXPECT_TRUE(m->record().vision_supported());
  EXPECT_FALSE(m->record().tools_enabled());
  EXPECT_FALSE(m->record().send_stream_options());
  EXPECT_EQ(m->record().preview_chars(), 0u);
  EXPECT_EQ(D(m->record().origin()),
            R"({"providerId":7,"protocol":"responses","baseUrl":"https://h.example/v1","model":"m"})");
  EXPECT_EQ(D(m->body()), R"({"model":"m","input":[],"stream":true,"store":false})");
  EXPECT_EQ(m->record().model_name(), "m");

  for (const char* id : {"2.5", "\"3\"", "9223372036854775808"}) {
    auto other =
        ChatModel::prepare(J(std::string(R"({"baseUrl":"https://h.example","model":5,"providerId":)") + id + "}"), {},
                           std::string("k"), false, {});
    ASSERT_TRUE(other);
    EXPECT_EQ(other->record().origin()["providerId"], 0) << id;
    EXPECT_EQ(other->record().model_name(), "");
    EXPECT_TRUE(other->record().send_stream_options());
  }
  auto account = ChatModel::prepare(
      J(R"({"serviceProfile":"chatgpt-plan","apiProtocol":"responses","baseUrl":"https://api.openai.com/v1"})"), {},
      std::string(R"({"database":"/tmp/x.db","providerId":4,"other":1})"), false, {});
  ASSERT_TRUE(account);
  EXPECT_FALSE(account->record().key());
  EXPECT_EQ(account->record().account()->database, "/tmp/x.db");
  EXPECT_EQ(account->record().account()->provider_id, 4);
}

TEST(PrepareImages, VisionAndGeminiGif) {
  auto images = [](std::string_view mime) { return std::vector<cm::image::Image>{{"QUJD", mime}}; };
  std::vector<Message> with_gif;
  with_gif.push_back(Message::text("user", "x", images("image/gif")));
  auto no_vision = ChatModel::prepare(J(R"({"baseUrl":"https://h.example","capabilities":{"vision":"unsupported"}})"),
                                      std::move(with_gif), std::string("k"), false, {});
  EXPECT_EQ(no_vision.error(), texts::kNoVision);
  std::vector<Message> gif_again;
  gif_again.push_back(Message::text("user", "x", images("image/gif")));
  auto gemini = ChatModel::prepare(J(R"({"apiProtocol":"gemini","model":"g","baseUrl":"https://h.example"})"),
                                   std::move(gif_again), std::string("k"), false, {});
  EXPECT_EQ(gemini.error(), texts::kGeminiGif);
}

// The endpoints of recent settings are kept: asked again, in any order and past the number
// kept, every settings' endpoint or refusal is the same as the first time, and the key and
// the local flag still decide the transport rules each time.
TEST(PrepareKept, EndpointsAndRefusalsStayTheSameAcrossManySettings) {
  std::vector<PrepareCase> cases;
  std::vector<std::string> hosts;
  for (int i = 0; i < 12; ++i) hosts.push_back("https://h" + std::to_string(i) + ".example/v1");
  for (const auto& h : hosts) cases.push_back({"host", nullptr, "k", false, h + "/chat/completions"});
  std::vector<std::string> specs;
  for (const auto& h : hosts) specs.push_back(R"({"baseUrl":")" + h + R"("})");
  auto add = [&](std::string spec, std::optional<std::string> key, bool local, std::string expected) {
    specs.push_back(std::move(spec));
    cases.push_back({"other", nullptr, std::move(key), local, std::move(expected)});
  };
  add(R"({"baseUrl":"http://203.0.113.9/v1"})", "k", false, texts::kPlainHttpKey);
  add(R"({"baseUrl":"http://203.0.113.9/v1"})", {}, true, texts::kLocalNeedsHttps);
  add(R"({"baseUrl":"http://203.0.113.9/v1"})", {}, false, texts::kNoKey);
  add(R"({"baseUrl":"http://127.0.0.1:9/v1"})", "k", false, "http://127.0.0.1:9/v1/chat/completions");
  add(R"({"baseUrl":"ftp://h.example/v1"})", "k", false, texts::kBaseUrlForm);
  add(R"({"baseUrl":"https://h0.example/v1","apiProtocol":"responses"})", "k", false,
      "https://h0.example/v1/responses");
  add(R"({"baseUrl":"https://g.example/v1beta","apiProtocol":"gemini","model":"m1"})", "k", false,
      "https://g.example/v1beta/models/m1:streamGenerateContent?alt=sse");
  add(R"({"baseUrl":"https://g.example/v1beta","apiProtocol":"gemini","model":"m2"})", "k", false,
      "https://g.example/v1beta/models/m2:streamGenerateContent?alt=sse");
  add(R"({"baseUrl":"https://g.example/v1beta","apiProtocol":"gemini","model":"a/b"})", "k", false,
      texts::kGeminiModel);
  for (int round = 0; round < 3; ++round)
    for (std::size_t n = 0; n < cases.size(); ++n) {
      // Forwards, then backwards, then every other one first.
      std::size_t i = round == 1   ? cases.size() - 1 - n
                      : round == 2 ? (n * 2) % cases.size() + (n * 2 / cases.size()) % 2
                                   : n;
      if (i >= cases.size()) continue;
      const auto& c = cases[i];
      auto m = ChatModel::prepare(J(specs[i]), {}, c.key, c.local, {});
      EXPECT_EQ(m ? m->record().endpoint().href() : m.error(), c.expected) << specs[i] << " round " << round;
    }
}

}  // namespace
