/*
 * Pins down the rules for provider settings and for entries in a provider's model list. Most
 * validators return a Result, which outcome() flattens to "ok" or the error message, so a table
 * row also fixes which message a bad value gets. Model entries are strings of the form
 * name#marks@context: split_model() takes one apart, format_model() writes it in canonical form,
 * and merge_models() joins entries that name the same model.
 */
#include <gtest/gtest.h>

#include "agent_server/providers/mutations.hpp"
#include "agent_server/providers/texts.hpp"
#include "tests/agent_server/providers/fixtures.hpp"

namespace {

namespace mutations = tovira_app_server::providers::mutations;
namespace texts = tovira_app_server::providers::texts;
using provider_tests::J;

// The error is read only after the Result has tested false, since a successful one carries none.
std::string outcome(const tovira::platform::Result<void>& r) { return r ? "ok" : r.error().message; }

// White space at either end is refused, not trimmed. That includes U+3000, the ideographic space,
// so the check must look beyond ASCII.
TEST(FieldRules, OverrideNames) {
  EXPECT_EQ(outcome(mutations::valid_name("a b")), "ok");
  EXPECT_EQ(outcome(mutations::valid_name("gpt-4o")), "ok");
  for (const char* bad : {"", " a", "a ", "\ta", "a\u3000"})
    EXPECT_EQ(outcome(mutations::valid_name(bad)), texts::kBadOverrideName) << bad;
}

// The match is exact: a capital letter, a shortened name or a trailing space makes it fail.
TEST(FieldRules, Protocols) {
  for (const char* p : {"chat-completions", "responses", "anthropic-messages", "gemini"})
    EXPECT_TRUE(mutations::valid_protocol(p));
  for (const char* p : {"", "Gemini", "chat", "responses "}) EXPECT_FALSE(mutations::valid_protocol(p));
}

struct EndpointCase {
  const char* url;
  // Whether the provider is marked local, which tightens the rule for plain http.
  bool local;
  const char* expected;  // "ok" or the message
};

class Endpoints : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(Endpoints, Validate) {
  EXPECT_EQ(outcome(mutations::validate_endpoint(GetParam().url, GetParam().local)), GetParam().expected)
      << GetParam().url << (GetParam().local ? " (local)" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, Endpoints,
    ::testing::Values(
        // Not URLs at all.
        EndpointCase{"", false, texts::kBadEndpoint}, EndpointCase{"api.example.com/v1", false, texts::kBadEndpoint},
        EndpointCase{"http://", false, texts::kBadEndpoint}, EndpointCase{"http://[::1", false, texts::kBadEndpoint},
        // Scheme, credentials, query and fragment.
        EndpointCase{"ftp://files.example.com/v1", false, texts::kEndpointShape},
        EndpointCase{"mailto:someone@example.com", false, texts::kEndpointShape},
        EndpointCase{"https://user@api.example.com/v1", false, texts::kEndpointShape},
        EndpointCase{"https://user:pw@api.example.com/v1", false, texts::kEndpointShape},
        EndpointCase{"https://:pw@api.example.com/v1", false, texts::kEndpointShape},
        EndpointCase{"https://@api.example.com/v1", false, texts::kEndpointShape},
        EndpointCase{"https://:@api.example.com/v1", false, texts::kEndpointShape},
        EndpointCase{"https://api.example.com/v1?key=1", false, texts::kEndpointShape},
        EndpointCase{"https://api.example.com/v1?", false, texts::kEndpointShape},
        EndpointCase{"https://api.example.com/v1#frag", false, texts::kEndpointShape},
        EndpointCase{"https://api.example.com/v1#", false, texts::kEndpointShape},
        // "@" after the authority is only a path character.
        EndpointCase{"https://api.example.com/v1/@me", false, "ok"},
        // Plain http anywhere when the provider is not local.
        EndpointCase{"http://api.example.com/v1", false, "ok"}, EndpointCase{"http://8.8.8.8/v1", false, "ok"},
        EndpointCase{"HTTPS://API.EXAMPLE.COM:443/v1", false, "ok"},
        // Local providers: plain http to private and loopback hosts only.
        EndpointCase{"http://localhost:11434/v1", true, "ok"}, EndpointCase{"http://LOCALHOST/v1", true, "ok"},
        EndpointCase{"http://127.0.0.1:1234/v1", true, "ok"}, EndpointCase{"http://127.9.9.9/", true, "ok"},
        EndpointCase{"http://10.1.2.3/v1", true, "ok"}, EndpointCase{"http://172.16.0.1/v1", true, "ok"},
        EndpointCase{"http://172.31.0.1/v1", true, "ok"}, EndpointCase{"http://192.168.1.1/v1", true, "ok"},
        EndpointCase{"http://[::1]:8080/v1", true, "ok"}, EndpointCase{"http://[fd00::1]/v1", true, "ok"},
        EndpointCase{"http://[fc00::1]/v1", true, "ok"}, EndpointCase{"http://[::ffff:192.168.0.7]/v1", true, "ok"},
        EndpointCase{"http://[::ffff:127.0.0.1]/v1", true, "ok"},
        EndpointCase{"http://0x7f000001/v1", true, "ok"},  // 127.0.0.1 in hexadecimal
        EndpointCase{"http://[::ffff:8.8.8.8]/v1", true, texts::kLocalNeedsHttps},
        EndpointCase{"http://[fe80::1]/v1", true, texts::kLocalNeedsHttps},
        EndpointCase{"http://[2001:db8::1]/v1", true, texts::kLocalNeedsHttps},
        EndpointCase{"http://172.32.0.1/v1", true, texts::kLocalNeedsHttps},
        EndpointCase{"http://172.15.255.255/v1", true, texts::kLocalNeedsHttps},
        EndpointCase{"http://169.254.1.1/v1", true, texts::kLocalNeedsHttps},
        EndpointCase{"http://localhost./v1", true, texts::kLocalNeedsHttps},
        EndpointCase{"http://ollama.localhost/v1", true, texts::kLocalNeedsHttps},
        EndpointCase{"http://models.example.com/v1", true, texts::kLocalNeedsHttps},
        EndpointCase{"https://models.example.com/v1", true, "ok"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

struct BailianCase {
  const char* type;
  const char* url;
  // No key and an empty key are separate inputs, and both pass the key rule.
  std::optional<std::string> key;
  const char* expected;
};

// A token-plan provider, known by type or host, needs https, that host at port 443, one of two
// paths and, if a key is given, one with the plan's prefix. Pay-as-you-go refuses such a key,
// again by type or host: qwen-global at example.com is caught by its type, openai-compatible at
// cn-x.maas.aliyuncs.com by its host.
TEST(FieldRules, DashscopeTokenPlan) {
  const std::string plan_key = "sk-sp-0123456789";
  const BailianCase cases[] = {
      {"qwen-token-plan", "https://coding.dashscope.aliyuncs.com/compatible-mode/v1", plan_key, "ok"},
      {"qwen-token-plan", "https://coding.dashscope.aliyuncs.com/compatible-mode/v1/", plan_key, "ok"},
      {"qwen-token-plan", "https://coding.dashscope.aliyuncs.com/apps/anthropic", plan_key, "ok"},
      {"qwen-token-plan", "https://coding.dashscope.aliyuncs.com:443/apps/anthropic/", plan_key, "ok"},
      {"qwen-token-plan", "https://coding.dashscope.aliyuncs.com:8443/apps/anthropic", plan_key,
       texts::kTokenPlanAddress},
      {"qwen-token-plan", "https://coding.dashscope.aliyuncs.com/v1", plan_key, texts::kTokenPlanAddress},
      {"qwen-token-plan", "http://coding.dashscope.aliyuncs.com/apps/anthropic", plan_key, texts::kTokenPlanAddress},
      {"qwen-token-plan", "https://dashscope.aliyuncs.com/compatible-mode/v1", plan_key, texts::kTokenPlanAddress},
      {"qwen-token-plan", "", std::nullopt, texts::kTokenPlanAddress},
      {"qwen-token-plan", "https://coding.dashscope.aliyuncs.com/apps/anthropic", std::nullopt, "ok"},
      {"qwen-token-plan", "https://coding.dashscope.aliyuncs.com/apps/anthropic", "", "ok"},
      {"qwen-token-plan", "https://coding.dashscope.aliyuncs.com/apps/anthropic", "sk-abcdef", texts::kTokenPlanKey},
      {"qwen-token-plan", "https://coding.dashscope.aliyuncs.com/apps/anthropic", "sk-sp", texts::kTokenPlanKey},
      // The token-plan host makes any type a token-plan provider.
      {"openai-compatible", "https://coding.dashscope.aliyuncs.com/v2", std::nullopt, texts::kTokenPlanAddress},
      // Pay-as-you-go never takes a token-plan key.
      {"qwen", "https://dashscope.aliyuncs.com/compatible-mode/v1", plan_key, texts::kTokenPlanKey},
      {"qwen-global", "https://example.com/v1", plan_key, texts::kTokenPlanKey},
      {"openai-compatible", "https://dashscope-intl.aliyuncs.com/compatible-mode/v1", plan_key, texts::kTokenPlanKey},
      {"openai-compatible", "https://cn-x.maas.aliyuncs.com/v1", plan_key, texts::kTokenPlanKey},
      {"qwen", "https://dashscope.aliyuncs.com/compatible-mode/v1", "sk-normal", "ok"},
      {"openai-compatible", "https://api.example.com/v1", plan_key, "ok"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(mutations::validate_bailian(c.type, c.url, c.key)), c.expected) << c.type << " " << c.url;
}

// contextWindow must be a whole number from 0 to 100000000, so 100000001, 1.5 and the string
// "128000" fail. Zero passes here, while route() lets it change nothing, as the Precedence cases
// show. Effort lists may hold spaces and empty items, but their names are case-sensitive. An
// unknown member fails the whole object.
TEST(FieldRules, CapabilityOverrides) {
  struct Case {
    const char* value;
    bool ok;
  } cases[] = {
      {"{}", true},
      {R"({"contextWindow":100000000})", true},
      {R"({"contextWindow":0})", true},
      {R"({"contextWindow":100000001})", false},
      {R"({"contextWindow":-1})", false},
      {R"({"contextWindow":1.5})", false},
      {R"({"contextWindow":"128000"})", false},
      {R"({"reasoningEfforts":" low , high ,"})", true},
      {R"({"reasoningEfforts":""})", true},
      {R"({"reasoningEfforts":"low,extreme"})", false},
      {R"({"reasoningEfforts":"LOW"})", false},
      {R"({"tools":"supported","vision":"unsupported","reasoning":"","audioInput":"supported"})", true},
      {R"({"tools":"yes"})", false},
      {R"({"vision":null})", false},
      {R"({"reasoning":true})", false},
      {R"({"apiProtocol":"gemini"})", true},
      {R"({"apiProtocol":""})", true},
      {R"({"apiProtocol":"grpc"})", false},
      {R"({"temperature":"supported"})", false},
      {"[]", false},
      {"null", false},
      {"\"tools\"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(mutations::validate_capabilities(J(c.value))), c.ok ? "ok" : texts::kBadCapabilities) << c.value;
}

// Marks come out in the fixed order v, s, t, i, whatever order the entry had.
std::string describe(const mutations::ModelEntry& e) {
  std::string marks = std::string(e.vision ? "v" : "") + (e.stt ? "s" : "") + (e.tts ? "t" : "") + (e.image ? "i" : "");
  return e.name + "|" + std::to_string(e.context_window) + "|" + marks;
}

// The text is cut at the first "@" before marks are read. In "m@10#vision" the context part is
// therefore "10#vision", which is no number, so the context is 0 and the mark is lost. "b#vision"
// counts as one unknown mark and is skipped. Numbers run up to 18446744073709551615, the largest
// 64-bit unsigned value; one more gives 0, not a wrapped or clamped number.
TEST(ModelEntries, Split) {
  struct Case {
    const char* entry;
    const char* expected;  // name|context|marks
  } cases[] = {
      {"GPT-4o#Vision,tts@128000", "GPT-4o|128000|vt"},
      {"m@abc", "m|0|"},
      {"m@10#vision", "m|0|"},
      {"m@+42", "m|42|"},
      {"m@ 42 ", "m|42|"},
      {"m@+", "m|0|"},
      {"m@-", "m|0|"},
      {"m@-5", "m|0|"},
      {"m@", "m|0|"},
      {"m@18446744073709551615", "m|18446744073709551615|"},
      {"m@18446744073709551616", "m|0|"},
      {"m@1@2", "m|0|"},
      {"  spaced name  #  IMAGE , stt ,, bogus", "spaced name|0|si"},
      {"#tts", "|0|t"},
      {"plain", "plain|0|"},
      {"a#b#vision", "a|0|"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(mutations::split_model(c.entry)), c.expected) << c.entry;
}

TEST(ModelEntries, FormatKeepsTheFixedMarkOrder) {
  // Members are filled by position: name, context window, vision, stt, tts, image. Reordering the
  // bool members would still compile but change the meaning. A context window of 0 leaves the "@"
  // part out.
  EXPECT_EQ(mutations::format_model({"m", 0, true, false, false, true}), "m#vision,image");
  EXPECT_EQ(mutations::format_model({"m", 8000, false, true, true, false}), "m#stt,tts@8000");
  EXPECT_EQ(mutations::format_model({"m", 0, false, false, false, false}), "m");
  // Formatting a split entry gives its canonical form back.
  for (const char* entry : {"GPT-4o#vision,tts@128000", "x#image", "y@5"})
    EXPECT_EQ(mutations::format_model(mutations::split_model(entry)), entry);
}

// Names that match apart from case become one entry, in the place and spelling of the first. Marks
// are united and the larger context window wins: 8000 then 128000 gives 128000, 5 then 3 gives 5.
// Entries without a name, such as "#tts" and "@5", are dropped.
TEST(ModelEntries, Merge) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
  } cases[] = {
      {{"GPT-4o@8000", "gpt-4o#vision@128000", "#tts", "o1"}, {"GPT-4o#vision@128000", "o1"}},
      {{"a#stt", "A#tts@5", "b", "a@3"}, {"a#stt,tts@5", "b"}},
      {{"ÉCOLE-7B", "école-7b#image"}, {"ÉCOLE-7B#image"}},  // folded under Unicode lower-casing
      {{" x ", "x"}, {"x"}},
      {{"", "  ", "@5"}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(mutations::merge_models(c.in), c.out);
}

}  // namespace
