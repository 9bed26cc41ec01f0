/*
 * Pins down how a provider's type, base URL, cached metadata and user settings become a profile, a
 * default endpoint and a per-model route, and which addresses may receive a key. Tests fill in a
 * bare Provider through make() and its public fields, then ask it questions. route() answers are
 * compared by member or as dumped JSON text, where a change of member order fails just like a
 * change of value. Cached metadata takes part in a route only if its profile, base URL and, where
 * present, identity stamp fit the provider, so tests that use it must fill those in first.
 */
#include <gtest/gtest.h>

#include "agent_server/providers/endpoint_url.hpp"
#include "agent_server/providers/routes.hpp"
#include "agent_server/providers/texts.hpp"
#include "platform/json/json.hpp"
#include "tests/agent_server/providers/fixtures.hpp"

namespace {

namespace providers = tovira_app_server::providers;
namespace json = tovira::platform::json;
using provider_tests::J;
using providers::Json;
using providers::Provider;

// Fields not set here keep the Provider's own defaults, and tests assign the ones they examine
// directly.
Provider make(std::string type, std::string base_url = "") {
  Provider p;
  p.id = 1;
  p.name = "p";
  p.type = std::move(type);
  p.base_url = std::move(base_url);
  return p;
}

// The generic type "openai-compatible" is refined by the host of the base URL, while a specific
// type is kept: "openai" at gw.example.com stays "openai", and its default endpoint is OpenAI's
// own address, not the gateway. Upper case, port 443 and a trailing slash make no difference to
// the match. An Azure host needs a resource label in front of openai.azure.com. Gemini's path
// ending in /openai, with or without extra slashes, counts as generic.
TEST(Profiles, FromTypeAndHost) {
  struct Case {
    const char* type;
    // An empty or unparsable base falls back to the type instead of failing.
    const char* base;
    const char* profile;
    const char* chat_default;  // default endpoint for chat completions
  } cases[] = {
      {"openai-compatible", "https://api.openai.com/v1", "openai", "https://api.openai.com/v1"},
      {"openai-compatible", "https://API.OPENAI.COM:443/v1/", "openai", "https://api.openai.com/v1"},
      {"openai-compatible", "https://openrouter.ai/api/v1", "openrouter", "https://openrouter.ai/api/v1"},
      {"openai-compatible", "https://res-1.openai.azure.com/openai", "azure", ""},
      {"openai-compatible", "https://openai.azure.com/openai", "openai-compatible", ""},
      {"openai-compatible", "https://generativelanguage.googleapis.com/v1beta", "gemini",
       "https://generativelanguage.googleapis.com/v1beta/openai"},
      {"openai-compatible", "https://generativelanguage.googleapis.com/v1beta/openai", "openai-compatible", ""},
      {"openai-compatible", "https://generativelanguage.googleapis.com/v1beta/openai//", "openai-compatible", ""},
      {"openai-compatible", "https://api.anthropic.com/v1", "claude", "https://api.anthropic.com/v1"},
      {"openai-compatible", "https://gw.example.com/v1", "openai-compatible", ""},
      {"openai-compatible", "", "openai-compatible", ""},
      {"openai-compatible", "not a url", "openai-compatible", ""},
      {"openai", "https://gw.example.com/v1", "openai", "https://api.openai.com/v1"},
      {"qwen", "", "qwen", "https://dashscope.aliyuncs.com/compatible-mode/v1"},
      {"kimi", "", "kimi", "https://api.moonshot.cn/v1"},
      {"chatgpt-plan", "", "chatgpt-plan", "https://api.openai.com/v1"},
      {"ollama", "", "ollama", "http://127.0.0.1:11434/v1"},
      {"lm-studio", "", "lm-studio", "http://127.0.0.1:1234/v1"},
      {"local", "", "local", ""},
      {"qwen-global", "", "qwen-global", ""},
      {"vertex", "", "vertex", ""},
  };
  for (const auto& c : cases) {
    Provider p = make(c.type, c.base);
    EXPECT_EQ(p.profile(), c.profile) << c.type << " " << c.base;
    EXPECT_EQ(p.default_endpoint("chat-completions"), c.chat_default) << c.type << " " << c.base;
  }
}

// The default depends on the protocol as well as the profile. A generic gateway has no default for
// chat completions but does have one for "gemini", and a gemini provider asked for
// "anthropic-messages" gets Anthropic's address.
TEST(Profiles, ProtocolDefaults) {
  EXPECT_EQ(make("local").default_endpoint("gemini"), "");
  EXPECT_EQ(make("ollama").default_endpoint("anthropic-messages"), "http://127.0.0.1:11434/v1");
  EXPECT_EQ(make("openai-compatible", "https://gw.example.com").default_endpoint("gemini"),
            "https://generativelanguage.googleapis.com/v1beta");
  EXPECT_EQ(make("gemini").default_endpoint("anthropic-messages"), "https://api.anthropic.com/v1");
  EXPECT_EQ(make("vertex-claude").default_endpoint("anthropic-messages"), "https://api.anthropic.com/v1");
  // A Gemini provider routed by hand to chat completions uses Gemini's OpenAI path.
  Provider gemini = make("gemini");
  // The two fields work as a pair: the flag turns manual routing on, and api_protocol says which
  // protocol it forces.
  gemini.manual_routing = true;
  gemini.api_protocol = "chat-completions";
  // dump() writes a JSON string with its quotes, hence the escaped quotes in the expected text.
  EXPECT_EQ(json::dump(gemini.route("", std::nullopt)["apiProtocol"]), "\"chat-completions\"");
  // FromTypeAndHost expects the same address for a Gemini host without manual routing, so it
  // follows from the profile and the protocol passed in, not from the flag.
  EXPECT_EQ(gemini.default_endpoint("chat-completions"), "https://generativelanguage.googleapis.com/v1beta/openai");
}

// Compares complete answers, so an added, missing or reordered member fails too. Each capability
// has an evidence entry under the same name that says which source set it, and evidence ends with
// one more entry for the chosen protocol.
TEST(Routes, BuiltinTableBInFull) {
  Provider p = make("openai");
  EXPECT_EQ(
      json::dump(p.route("gpt-6.2-sol", std::nullopt)),
      R"({"apiProtocol":"responses","source":"builtin:2026-11-18:openai","capabilities":{"contextWindow":922000,)"
      R"("audioInput":"unsupported","tools":"supported","vision":"supported","reasoning":"supported",)"
      R"("reasoningEfforts":"low,medium,high,xhigh,max,ultra"},"evidence":{"contextWindow":{"source":"builtin:2026-11-18:openai"},)"
      R"("audioInput":{"source":"builtin:2026-11-18:openai"},"tools":{"source":"builtin:2026-11-18:openai"},)"
      R"("vision":{"source":"builtin:2026-11-18:openai"},"reasoning":{"source":"builtin:2026-11-18:openai"},)"
      R"("reasoningEfforts":{"source":"builtin:2026-11-18:openai"},"apiProtocol":{"source":"builtin:2026-11-18:openai"}}})");
  // A model outside the table gets the profile's own protocol. The source then starts with
  // "service:" instead of "builtin:", and capabilities is an empty object, not a missing member.
  EXPECT_EQ(json::dump(p.route("gpt-4o", std::nullopt)),
            R"({"apiProtocol":"chat-completions","source":"service:openai","capabilities":{},)"
            R"("evidence":{"apiProtocol":{"source":"service:openai"}}})");
  // Names are compared exactly.
  EXPECT_EQ(p.route(" gpt-6.2-sol", std::nullopt)["source"], "service:openai");
}

// Table lookup goes by profile, not by type, so two providers of the same type can get different
// answers for one model.
TEST(Routes, TablesFollowTheProfile) {
  Provider azure = make("openai-compatible", "https://res.openai.azure.com/openai");
  EXPECT_EQ(azure.route("gpt-6-sol", std::nullopt)["source"], "builtin:2026-11-02:azure");
  // The OpenAI table has this name, but tables are not shared between profiles, so Azure falls
  // back to its service default.
  EXPECT_EQ(azure.route("gpt-6.2-sol", std::nullopt)["source"], "service:azure");
  Provider compatible = make("openai-compatible", "https://api.openai.com/v1");
  Json r = compatible.route("gpt-6-sol", std::nullopt);
  EXPECT_EQ(r["apiProtocol"], "responses");
  EXPECT_EQ(r["source"], "builtin:2026-11-02:openai");
  EXPECT_EQ(json::dump(r["capabilities"]), R"({"tools":"supported","reasoning":"supported"})");
  // The model name alone does not pull in the OpenAI entry: under the claude profile the answer is
  // that service's protocol.
  EXPECT_EQ(make("claude").route("gpt-6-sol", std::nullopt)["apiProtocol"], "anthropic-messages");
}

// Each source overrides the ones before it: public catalog < built-in tables < the
// provider's own list < the "vision" mark (only where nothing set vision) < the user.
struct PrecedenceCase {
  // Becomes the last part of the test's name, so GoogleTest needs it to be unique and made of
  // letters, digits and underscores.
  const char* name;
  const char* type;
  const char* base;
  const char* metadata;  // without profile and baseUrl, which are filled in to match
  // Entries in the model list syntax: name, marks, context window. The 8000 in "m#vision@8000"
  // does not reach the expected capabilities; only the mark does.
  std::vector<std::string> models;
  // JSON object from model name to capability values, for example {"m":{"contextWindow":3000}}.
  // Values taken from here are reported with the source "user".
  const char* capability_overrides;
  // JSON object from model name to protocol. An empty protocol counts as no override.
  const char* model_overrides;
  bool manual_chat;
  const char* model;
  const char* expected_protocol;
  // Names the source that chose the protocol, which need not be the one that set the capabilities.
  const char* expected_source;
  const char* expected_capabilities;
  const char* expected_evidence;
};

// Holds no state and exists to carry the parameter. Its cases run through the instantiation below
// that names this class.
class Precedence : public ::testing::TestWithParam<PrecedenceCase> {};

TEST_P(Precedence, Route) {
  const auto& c = GetParam();
  Provider p = make(c.type, c.base);
  p.model_metadata = J(c.metadata);
  // Metadata with another profile or base URL would be ignored, and the catalog and endpoint cases
  // would lose their values. Both members are filled in after make() has set the type and URL they
  // must match.
  p.model_metadata["profile"] = p.profile();
  p.model_metadata["baseUrl"] = p.base_url;
  p.models = c.models;
  p.capability_overrides = J(c.capability_overrides);
  p.model_overrides = J(c.model_overrides);
  if (c.manual_chat) {
    p.manual_routing = true;
    p.api_protocol = "chat-completions";
  }
  // No key is passed and the metadata has no identity member, a pair that counts as a match.
  Json r = p.route(c.model, std::nullopt);
  EXPECT_EQ(r["apiProtocol"], c.expected_protocol);
  EXPECT_EQ(r["source"], c.expected_source);
  // Member order does not follow the order of the input. In table_over_catalog the catalog lists
  // tools before contextWindow, yet the result has contextWindow first, and in
  // user_vision_over_table the overridden vision stays in its place.
  EXPECT_EQ(json::dump(r["capabilities"]), c.expected_capabilities);
  EXPECT_EQ(json::dump(r["evidence"]), c.expected_evidence);
}

// A host with no special meaning, so the profile stays "openai-compatible" and no built-in table
// entry mixes with the source under test.
constexpr const char* kGw = "https://gw.example.com/v1";
constexpr const char* kOpenaiBase = "https://api.openai.com/v1";

// Metadata under "supplemental" is reported as "public-catalog" and metadata under "models" as
// "endpoint". In the first three cases contextWindow goes from 1000 in the catalog to 2000 once
// the endpoint lists it and 3000 once the user sets it. A bad user value such as 0 or "yes" leaves
// the lower source in force. Turning reasoning off also removes reasoningEfforts and its evidence.
// Manual routing rewrites apiProtocol inside capabilities where a source had put one there, and
// adds none otherwise.
INSTANTIATE_TEST_SUITE_P(
    Table, Precedence,
    ::testing::Values(
        PrecedenceCase{
            "catalog",
            "openai-compatible",
            kGw,
            R"({"supplemental":{"m":{"contextWindow":1000}}})",
            {},
            "{}",
            "{}",
            false,
            "m",
            "chat-completions",
            "service:openai-compatible",
            R"({"contextWindow":1000})",
            R"({"contextWindow":{"source":"public-catalog"},"apiProtocol":{"source":"service:openai-compatible"}})"},
        PrecedenceCase{
            "endpoint_over_catalog",
            "openai-compatible",
            kGw,
            R"({"supplemental":{"m":{"contextWindow":1000,"tools":"supported"}},"models":{"m":{"contextWindow":2000}}})",
            {},
            "{}",
            "{}",
            false,
            "m",
            "chat-completions",
            "service:openai-compatible",
            R"({"contextWindow":2000,"tools":"supported"})",
            R"({"contextWindow":{"source":"endpoint"},"tools":{"source":"public-catalog"},"apiProtocol":{"source":"service:openai-compatible"}})"},
        PrecedenceCase{"user_over_endpoint",
                       "openai-compatible",
                       kGw,
                       R"({"supplemental":{"m":{"contextWindow":1000}},"models":{"m":{"contextWindow":2000}}})",
                       {},
                       R"({"m":{"contextWindow":3000}})",
                       "{}",
                       false,
                       "m",
                       "chat-completions",
                       "service:openai-compatible",
                       R"({"contextWindow":3000})",
                       R"({"contextWindow":{"source":"user"},"apiProtocol":{"source":"service:openai-compatible"}})"},
        PrecedenceCase{
            "unacceptable_user_values_change_nothing",
            "openai-compatible",
            kGw,
            R"({"models":{"m":{"contextWindow":2000,"tools":"supported"}}})",
            {},
            R"({"m":{"contextWindow":0,"tools":"yes","vision":"128000"}})",
            "{}",
            false,
            "m",
            "chat-completions",
            "service:openai-compatible",
            R"({"contextWindow":2000,"tools":"supported"})",
            R"({"contextWindow":{"source":"endpoint"},"tools":{"source":"endpoint"},"apiProtocol":{"source":"service:openai-compatible"}})"},
        PrecedenceCase{"mark_fills_vision",
                       "openai-compatible",
                       kGw,
                       "{}",
                       {"m#vision@8000"},
                       "{}",
                       "{}",
                       false,
                       "m",
                       "chat-completions",
                       "service:openai-compatible",
                       R"({"vision":"supported"})",
                       R"({"vision":{"source":"model-mark"},"apiProtocol":{"source":"service:openai-compatible"}})"},
        PrecedenceCase{
            "mark_never_over_catalog",
            "openai-compatible",
            kGw,
            R"({"supplemental":{"m":{"vision":"unsupported"}}})",
            {"m#vision"},
            "{}",
            "{}",
            false,
            "m",
            "chat-completions",
            "service:openai-compatible",
            R"({"vision":"unsupported"})",
            R"({"vision":{"source":"public-catalog"},"apiProtocol":{"source":"service:openai-compatible"}})"},
        PrecedenceCase{"user_over_mark",
                       "openai-compatible",
                       kGw,
                       "{}",
                       {"m#vision"},
                       R"({"m":{"vision":"unsupported"}})",
                       "{}",
                       false,
                       "m",
                       "chat-completions",
                       "service:openai-compatible",
                       R"({"vision":"unsupported"})",
                       R"({"vision":{"source":"user"},"apiProtocol":{"source":"service:openai-compatible"}})"},
        PrecedenceCase{
            "table_over_catalog",
            "openai",
            kOpenaiBase,
            R"({"supplemental":{"gpt-6-sol":{"tools":"unsupported","contextWindow":5}}})",
            {},
            "{}",
            "{}",
            false,
            "gpt-6-sol",
            "responses",
            "builtin:2026-11-02:openai",
            R"({"contextWindow":5,"tools":"supported","reasoning":"supported"})",
            R"({"contextWindow":{"source":"public-catalog"},"tools":{"source":"builtin:2026-11-02:openai"},"reasoning":{"source":"builtin:2026-11-02:openai"},"apiProtocol":{"source":"builtin:2026-11-02:openai"}})"},
        PrecedenceCase{
            "endpoint_over_table",
            "openai",
            kOpenaiBase,
            R"({"models":{"gpt-6-sol":{"tools":"unsupported"}}})",
            {},
            "{}",
            "{}",
            false,
            "gpt-6-sol",
            "responses",
            "builtin:2026-11-02:openai",
            R"({"tools":"unsupported","reasoning":"supported"})",
            R"({"tools":{"source":"endpoint"},"reasoning":{"source":"builtin:2026-11-02:openai"},"apiProtocol":{"source":"builtin:2026-11-02:openai"}})"},
        PrecedenceCase{
            "user_vision_over_table",
            "openai",
            kOpenaiBase,
            "{}",
            {},
            R"({"gpt-6.2-sol":{"vision":"unsupported"}})",
            "{}",
            false,
            "gpt-6.2-sol",
            "responses",
            "builtin:2026-11-18:openai",
            R"({"contextWindow":922000,"audioInput":"unsupported","tools":"supported","vision":"unsupported","reasoning":"supported","reasoningEfforts":"low,medium,high,xhigh,max,ultra"})",
            R"({"contextWindow":{"source":"builtin:2026-11-18:openai"},"audioInput":{"source":"builtin:2026-11-18:openai"},"tools":{"source":"builtin:2026-11-18:openai"},"vision":{"source":"user"},"reasoning":{"source":"builtin:2026-11-18:openai"},"reasoningEfforts":{"source":"builtin:2026-11-18:openai"},"apiProtocol":{"source":"builtin:2026-11-18:openai"}})"},
        PrecedenceCase{
            "reasoning_off_drops_efforts",
            "openai",
            kOpenaiBase,
            "{}",
            {},
            R"({"gpt-6.2-sol":{"reasoning":"unsupported"}})",
            "{}",
            false,
            "gpt-6.2-sol",
            "responses",
            "builtin:2026-11-18:openai",
            R"({"contextWindow":922000,"audioInput":"unsupported","tools":"supported","vision":"supported","reasoning":"unsupported"})",
            R"({"contextWindow":{"source":"builtin:2026-11-18:openai"},"audioInput":{"source":"builtin:2026-11-18:openai"},"tools":{"source":"builtin:2026-11-18:openai"},"vision":{"source":"builtin:2026-11-18:openai"},"reasoning":{"source":"user"},"apiProtocol":{"source":"builtin:2026-11-18:openai"}})"},
        // The protocol: learned capability < manual routing < per-model override.
        PrecedenceCase{"endpoint_protocol",
                       "openai-compatible",
                       kGw,
                       R"({"models":{"m":{"apiProtocol":"responses"}}})",
                       {},
                       "{}",
                       "{}",
                       false,
                       "m",
                       "responses",
                       "endpoint",
                       R"({"apiProtocol":"responses"})",
                       R"({"apiProtocol":{"source":"endpoint"}})"},
        PrecedenceCase{"user_protocol_over_catalog",
                       "openai-compatible",
                       kGw,
                       R"({"supplemental":{"m":{"apiProtocol":"responses"}}})",
                       {},
                       R"({"m":{"apiProtocol":"gemini"}})",
                       "{}",
                       false,
                       "m",
                       "gemini",
                       "user",
                       R"({"apiProtocol":"gemini"})",
                       R"({"apiProtocol":{"source":"user"}})"},
        PrecedenceCase{"manual_over_endpoint",
                       "openai-compatible",
                       kGw,
                       R"({"models":{"m":{"apiProtocol":"responses"}}})",
                       {},
                       "{}",
                       "{}",
                       true,
                       "m",
                       "chat-completions",
                       "service-override",
                       R"({"apiProtocol":"chat-completions"})",
                       R"({"apiProtocol":{"source":"service-override"}})"},
        PrecedenceCase{
            "manual_over_table",
            "openai",
            kOpenaiBase,
            "{}",
            {},
            "{}",
            "{}",
            true,
            "gpt-6-sol",
            "chat-completions",
            "service-override",
            R"({"tools":"supported","reasoning":"supported"})",
            R"({"tools":{"source":"builtin:2026-11-02:openai"},"reasoning":{"source":"builtin:2026-11-02:openai"},"apiProtocol":{"source":"service-override"}})"},
        PrecedenceCase{
            "model_override_over_manual",
            "openai",
            kOpenaiBase,
            "{}",
            {},
            "{}",
            R"({"gpt-6-sol":"responses"})",
            true,
            "gpt-6-sol",
            "responses",
            "model-override",
            R"({"tools":"supported","reasoning":"supported"})",
            R"({"tools":{"source":"builtin:2026-11-02:openai"},"reasoning":{"source":"builtin:2026-11-02:openai"},"apiProtocol":{"source":"model-override"}})"},
        PrecedenceCase{"empty_model_override_ignored",
                       "openai-compatible",
                       kGw,
                       "{}",
                       {},
                       "{}",
                       R"({"m":""})",
                       true,
                       "m",
                       "chat-completions",
                       "service-override",
                       "{}",
                       R"({"apiProtocol":{"source":"service-override"}})"}),
    [](const auto& info) { return std::string(info.param.name); });

// Cached metadata is tied to a profile, a base URL and a key. The test changes one of these at a
// time and watches whether the cached data still reaches the route.
TEST(Routes, CachedMetadataAppliesOnlyToItsEndpointAndKey) {
  Provider p = make("openai-compatible", kGw);
  std::string stamp = providers::identity(p, "key-1");
  // With nullopt the identity member is left out entirely, which is a different input from an
  // empty string; both are tried below.
  auto meta = [&](std::optional<std::string> identity, std::string base) {
    Json m = Json::object();
    if (identity) m["identity"] = *identity;
    m["profile"] = "openai-compatible";
    m["baseUrl"] = base;
    m["models"] = J(R"({"m":{"tools":"supported"}})");
    return m;
  };
  // "tools" serves as the probe: model "m" at this gateway gets it from the cached list alone, so
  // its presence shows that the metadata was used.
  auto applies = [&](const std::optional<std::string>& key) {
    return p.route("m", key)["capabilities"].contains("tools");
  };
  p.model_metadata = meta(stamp, kGw);
  EXPECT_TRUE(applies("key-1"));
  EXPECT_FALSE(applies("key-2"));
  // Once the metadata carries a stamp, having no key is a mismatch as well.
  EXPECT_FALSE(applies(std::nullopt));
  p.model_metadata = meta(std::nullopt, kGw);
  EXPECT_TRUE(applies(std::nullopt));
  // An empty stamp is handled like a missing one: the profile and base URL decide.
  p.model_metadata = meta(std::string(), kGw);
  EXPECT_TRUE(applies(std::nullopt));
  // The base URL is compared as written. One extra slash is enough to drop the cached data,
  // although profile detection tolerates it.
  p.model_metadata = meta(std::nullopt, std::string(kGw) + "/");
  EXPECT_FALSE(applies(std::nullopt));
  p.model_metadata = meta(std::nullopt, kGw);
  p.model_metadata["profile"] = "openai";
  EXPECT_FALSE(applies(std::nullopt));
  // Metadata of the wrong JSON shape is ignored, and route() still answers.
  p.model_metadata = J("[1,2]");
  EXPECT_FALSE(applies(std::nullopt));
}

// Metadata carries the stamp, so equal inputs must give equal stamps, and a change of key or URL
// must show. If the computation changes, metadata stamped earlier stops matching.
TEST(Routes, IdentityIsStableAndSensitive) {
  Provider p = make("openai-compatible", kGw);
  std::string a = providers::identity(p, "sk-1");
  EXPECT_EQ(a, providers::identity(p, "sk-1"));
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, providers::identity(p, "sk-2"));
  Provider q = make("openai-compatible", std::string(kGw) + "2");
  EXPECT_NE(a, providers::identity(q, "sk-1"));
  // The separators keep the fields apart: type "ab" + url "c" differs from "a" + "bc".
  EXPECT_NE(providers::identity(make("ab", "c"), ""), providers::identity(make("a", "bc"), ""));
}

// catalog_metadata() returns the cached data stamped for the given key if it still fits the
// provider, and otherwise an object with just the stamp, profile and base URL.
TEST(Routes, CatalogMetadataKeepsOnlyWhatStillMatches) {
  Provider p = make("openai-compatible", kGw);
  std::string stamp = providers::identity(p, "k");
  p.model_metadata = J(
      R"({"supplemental":{"m":{}},"fetchedAt":5,"profile":"openai-compatible","baseUrl":"https://gw.example.com/v1"})");
  // Unstamped metadata fits, so supplemental and fetchedAt survive and the new identity is added
  // at the end.
  EXPECT_EQ(
      json::dump(p.catalog_metadata("k")),
      R"({"supplemental":{"m":{}},"fetchedAt":5,"profile":"openai-compatible","baseUrl":"https://gw.example.com/v1","identity":")" +
          stamp + R"("})");
  // A stamp made with another key discards the cached data. The result now starts with identity,
  // unlike the kept object above, where it comes last.
  p.model_metadata["identity"] = providers::identity(p, "old");
  EXPECT_EQ(json::dump(p.catalog_metadata("k")),
            R"({"identity":")" + stamp + R"(","profile":"openai-compatible","baseUrl":"https://gw.example.com/v1"})");
  // Here the base URL is what no longer fits. contains() looks for the member itself, so even an
  // empty supplemental object that survived would be caught.
  p.model_metadata = J(R"({"supplemental":{},"profile":"openai-compatible","baseUrl":"https://other.example.com"})");
  EXPECT_FALSE(p.catalog_metadata("k").contains("supplemental"));
}

// A "vertex-claude" base must be https on aiplatform.googleapis.com at port 443, with a path that
// ends at locations/global, give or take a trailing slash. For "vertex" the path goes on to
// /endpoints/openapi, and neither type takes the other's form. Project ids have 6 to 30
// characters: abcde fails and abcdef passes, the id with 30 passes and the one with 31 fails.
// Upper case, a leading digit and a trailing hyphen fail too.
TEST(Vertex, BaseCheck) {
  struct Case {
    const char* type;
    const char* url;
    bool ok;
  } cases[] = {
      {"vertex-claude", "https://aiplatform.googleapis.com/v1/projects/my-proj-1/locations/global/", true},
      {"vertex-claude", "https://aiplatform.googleapis.com/v1/projects/my-proj-1/locations/global", true},
      {"vertex-claude", "https://aiplatform.googleapis.com:443/v1/projects/my-proj-1/locations/global", true},
      {"vertex-claude", "https://aiplatform.googleapis.com/v1/projects/my-proj-1/locations/us-east5", false},
      {"vertex-claude", "https://aiplatform.googleapis.com/v1/projects/My-Proj-1/locations/global", false},
      {"vertex-claude", "https://aiplatform.googleapis.com/v1/projects/abcde/locations/global", false},
      {"vertex-claude", "https://aiplatform.googleapis.com/v1/projects/abcdef/locations/global", true},
      {"vertex-claude", "https://aiplatform.googleapis.com/v1/projects/abcdef-/locations/global", false},
      {"vertex-claude", "https://aiplatform.googleapis.com/v1/projects/1abcdef/locations/global", false},
      {"vertex-claude", "https://aiplatform.googleapis.com/v1/projects/a23456789012345678901234567890/locations/global",
       true},
      {"vertex-claude",
       "https://aiplatform.googleapis.com/v1/projects/a234567890123456789012345678901/locations/global", false},
      {"vertex-claude", "https://aiplatform.googleapis.com:8443/v1/projects/my-proj-1/locations/global", false},
      {"vertex-claude", "https://aiplatform.googleapis.com/v1/projects/my-proj-1/locations/global?alt=sse", false},
      {"vertex-claude", "http://aiplatform.googleapis.com/v1/projects/my-proj-1/locations/global", false},
      {"vertex-claude", "https://us-aiplatform.googleapis.com/v1/projects/my-proj-1/locations/global", false},
      {"vertex-claude", "https://u@aiplatform.googleapis.com/v1/projects/my-proj-1/locations/global", false},
      {"vertex-claude", "https://aiplatform.googleapis.com/v1/projects/my-proj-1/locations/global/endpoints/openapi",
       false},
      {"vertex", "https://aiplatform.googleapis.com/v1/projects/my-proj-1/locations/global/endpoints/openapi", true},
      {"vertex", "https://aiplatform.googleapis.com/v1/projects/my-proj-1/locations/global", false},
      {"openai", "https://aiplatform.googleapis.com/v1/projects/my-proj-1/locations/global", false},
  };
  for (const auto& c : cases) {
    auto url = providers::parse_endpoint(c.url);
    // ASSERT ends the test here, which keeps the dereference below from touching an empty result.
    // It also shows that the bad rows parse as URLs, so their refusal comes from validate_base().
    ASSERT_TRUE(url) << c.url;
    auto r = providers::vertex::validate_base(c.type, *url);
    // The error is read only when the check failed. Refusals share one message, so a row shows
    // that a URL was refused, not which rule did it.
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.ok ? "ok" : providers::texts::kVertexBase) << c.type << " " << c.url;
  }
  EXPECT_TRUE(providers::vertex::uses_adc("vertex"));
  EXPECT_TRUE(providers::vertex::uses_adc("vertex-claude"));
  EXPECT_FALSE(providers::vertex::uses_adc("gemini"));
}

TEST(Transport, KeysTravelInClearOnlyToThisMachineOrTheLocalNetwork) {
  struct Case {
    const char* url;
    bool local;
    bool allowed;
  } cases[] = {
      {"https://api.example.com/v1", false, true},
      {"http://api.example.com/v1", false, false},
      {"http://127.0.0.1:8080/v1", false, true},
      {"http://localhost/v1", false, true},
      {"http://[::1]/v1", false, true},
      {"http://192.168.1.9/v1", false, false},
      {"http://192.168.1.9/v1", true, true},
      {"http://10.0.0.2/v1", true, true},
      {"http://[::ffff:10.0.0.2]/v1", true, true},
      {"http://[::ffff:10.0.0.2]/v1", false, false},
      {"http://8.8.8.8/v1", true, false},
      {"http://models.example.com/v1", true, false},
  };
  for (const auto& c : cases) {
    auto url = providers::parse_endpoint(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(providers::credential_transport_allowed(*url, c.local), c.allowed) << c.url << " local=" << c.local;
  }
}

}  // namespace
