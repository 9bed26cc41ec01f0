// Model resolution, role models, the sub-agent model list and the Copilot account read.
#include "agent_server/providers/resolve.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent_server/credentials/texts.hpp"
#include "agent_server/providers/mutations.hpp"
#include "agent_server/providers/texts.hpp"
#include "tests/agent_server/providers/fixtures.hpp"

namespace {

namespace providers = tovira_app_server::providers;
namespace mutations = tovira_app_server::providers::mutations;
namespace texts = tovira_app_server::providers::texts;
namespace json = tovira::platform::json;
using provider_tests::EnvGuard;
using provider_tests::J;
using provider_tests::Json;
using provider_tests::ProviderServer;

// An account with all its tokens filled in, kept as JSON text because it is stored in the apiKey
// field as a string.
const std::string kAccount =
    R"({"client_id":"c","subject":"s","label":"me","id_token":"i","access_token":"a","refresh_token":"r","expires_at":1})";

// Each test starts with its own database, so providers get the ids 1, 2, 3 in the order they are
// created. Many references below spell these ids out, so inserting a create call in the middle of
// a test shifts the later ones.
class Resolution : public ::testing::Test {
 protected:
  // Creates a provider and answers its id.
  int64_t create(const std::string& params, bool account = false) {
    // The third argument is false for a new provider; the calls further down that change an
    // existing one carry an id and pass true.
    auto view = mutations::save(s_.database(), J(params), false, account);
    EXPECT_TRUE(view) << (view ? "" : view.error());
    // A failed save is recorded but does not stop the test. The 0 returned then is not a provider
    // id: resolve treats a reference with providerId 0 as inline.
    return view ? (*view)["id"].get<int64_t>() : 0;
  }
  // Folds both outcomes into one string, so a success where a refusal was expected shows up as
  // "resolved" in the failure message instead of reading an error that is not there.
  std::string resolve_error(const std::string& reference) {
    auto r = providers::resolve(s_.database(), J(reference));
    return r ? "resolved" : r.error().message;
  }
  ProviderServer s_;
};

TEST_F(Resolution, InlineReferencesNeverTouchTheDatabase) {
  const Json reference = J(R"({"model":"x","baseUrl":"https://api.example.com/v1","apiProtocol":"responses"})");
  // Nothing can be opened at this path, so a successful resolve shows that the database was not
  // needed.
  auto absent = std::filesystem::path("/nonexistent/dir/tovira.db");
  auto r = providers::resolve(absent, reference);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->spec, reference);
  // Relies on TOVIRA_LLM_KEY being unset at this point, since an inline reference takes its key
  // from there.
  EXPECT_FALSE(r->key);
  EXPECT_FALSE(r->local);
  {
    // Set but empty differs from unset: the key is then present and holds an empty string. The
    // braces end this guard before the next one sets the same variable.
    EnvGuard key("TOVIRA_LLM_KEY", "");
    EXPECT_EQ(providers::resolve(std::nullopt, reference)->key, std::optional<std::string>(""));
  }
  EnvGuard key("TOVIRA_LLM_KEY", "sk-env");
  EXPECT_EQ(providers::resolve(std::nullopt, reference)->key, "sk-env");
  // Only a positive integer that fits in 64 signed bits names a provider. 3.0 fails as a
  // floating-point number despite its value, and 9223372036854775808 is one above the largest
  // int64_t. The rest of the reference is then used as inline and returned unchanged.
  for (const char* id : {"0", "-3", "2.5", "\"3\"", "3.0", "9223372036854775808", "null"}) {
    auto inline_ref = J(std::string(R"({"model":"x","providerId":)") + id + "}");
    auto resolved = providers::resolve(std::nullopt, inline_ref);
    ASSERT_TRUE(resolved) << id;
    EXPECT_EQ(resolved->spec, inline_ref) << id;
    EXPECT_EQ(resolved->key, "sk-env") << id;
  }
  // A reference a model wrote never receives the user's key.
  auto written = providers::resolve(std::nullopt, reference, {.model_written = true});
  ASSERT_TRUE(written);
  EXPECT_FALSE(written->key);
}

TEST_F(Resolution, InlineKeyStaysOffPlainHttpToOtherHosts) {
  EnvGuard key("TOVIRA_LLM_KEY", "sk-env");
  EXPECT_EQ(providers::resolve(std::nullopt, J(R"({"model":"x","baseUrl":"http://api.example.com/v1"})")).error(),
            texts::kPlainHttpKey);
  EXPECT_EQ(providers::resolve(std::nullopt, J(R"({"model":"x","baseUrl":"http://192.168.1.4/v1"})")).error(),
            texts::kPlainHttpKey);
  EXPECT_TRUE(providers::resolve(std::nullopt, J(R"({"model":"x","baseUrl":"http://127.0.0.1:8000/v1"})")));
  // Without a key there is nothing to protect.
  auto written = providers::resolve(std::nullopt, J(R"({"model":"x","baseUrl":"http://api.example.com/v1"})"),
                                    {.model_written = true});
  EXPECT_TRUE(written);
}

// The steps build on one another: each adds a row or damages an existing one, and the id in the
// reference picks the row meant to fail. Moving a step changes which failure is met.
TEST_F(Resolution, ProviderFailuresInTheirOrder) {
  EXPECT_EQ(providers::resolve(std::nullopt, J(R"({"providerId":3,"model":"m"})")).error(), texts::kNoDatabase);
  EXPECT_EQ(resolve_error(R"({"providerId":3,"model":"m"})"), texts::kOpenFailed);  // no file yet
  // Resolving must not create the database. This has to be checked before the first create, which
  // does.
  EXPECT_FALSE(std::filesystem::exists(s_.database()));
  create(R"({"name":"a","type":"openai","apiKey":"k"})");
  EXPECT_EQ(resolve_error(R"({"providerId":7,"model":"m"})"), "模型服务不存在（id=7）");
  create(R"({"name":"off","type":"openai","apiKey":"k","enabled":false})");
  EXPECT_EQ(resolve_error(R"({"providerId":2,"model":"m"})"), "模型服务已停用（id=2）");
  create(R"({"name":"nokey","type":"openai"})");
  EXPECT_EQ(resolve_error(R"({"providerId":3,"model":"m"})"), "模型服务没有配置 Key（id=3）");
  // A key made only of spaces counts as no key, with the same message as for a provider that was
  // given none.
  s_.sql("UPDATE providers SET api_key='   ' WHERE id=3");
  EXPECT_EQ(resolve_error(R"({"providerId":3,"model":"m"})"), "模型服务没有配置 Key（id=3）");
  // A local provider may go without a key, so this one gets as far as the endpoint check. The
  // gateway after it has a key but, unlike the openai type, no default address to fall back on.
  create(R"({"name":"local","type":"local"})");
  EXPECT_EQ(resolve_error(R"({"providerId":4,"model":"m"})"), "模型服务没有填端点（id=4）");
  create(R"({"name":"gw","type":"openai-compatible","apiKey":"k"})");
  EXPECT_EQ(resolve_error(R"({"providerId":5,"model":"m"})"), "模型服务没有填端点（id=5）");
  // The prefix alone marks the value as sealed, even with nothing after it. It must end in an
  // error and not be passed on as if it were a plaintext key.
  s_.sql("UPDATE providers SET api_key='enc:v1:' WHERE id=1");
  EXPECT_EQ(resolve_error(R"({"providerId":1,"model":"m"})"), tovira_app_server::credentials::texts::kCannotOpen);
  s_.sql("UPDATE providers SET base_url=7 WHERE id=1");
  // The rebuilt table declares no type for base_url, so the integer 7 stays an integer and cannot
  // be read as an address. A TEXT column would have turned it into '7'.
  s_.sql(
      "CREATE TABLE loose AS SELECT * FROM providers; DROP TABLE providers;"
      "CREATE TABLE providers (id INTEGER PRIMARY KEY, name, type, base_url, api_key, enabled);"
      "INSERT INTO providers VALUES (1, 'x', 'openai', 7, 'k', 1)");
  EXPECT_EQ(resolve_error(R"({"providerId":1,"model":"m"})"), texts::kReadFailed);
}

TEST_F(Resolution, OrdinaryProviderCompletesTheReference) {
  int64_t id = create(R"({"name":"o","type":"openai","apiKey":"sk-1","baseUrl":"  https://gw.example.com/v1/ "})");
  auto r = providers::resolve(
      s_.database(), J(R"({"providerId":)" + std::to_string(id) + R"(,"model":"gpt-6-sol","reasoningEffort":"high"})"));
  ASSERT_TRUE(r) << r.error();
  // Comparing the dumped text also pins the order of keys: those of the reference first, then the
  // added ones. The provider names no protocol, so it is chosen by model: gpt-6-sol gets
  // responses, while gpt-4o below gets chat-completions.
  EXPECT_EQ(json::dump(r->spec),
            R"({"providerId":1,"model":"gpt-6-sol","reasoningEffort":"high","baseUrl":"https://gw.example.com/v1",)"
            R"("apiProtocol":"responses","serviceProfile":"openai","protocolSource":"builtin:2026-11-02:openai",)"
            R"("capabilities":{"tools":"supported","reasoning":"supported"}})");
  EXPECT_EQ(r->key, "sk-1");
  EXPECT_FALSE(r->local);
  // Keys already in the reference keep their place and take the new value.
  auto again = providers::resolve(s_.database(), J(R"({"baseUrl":"x","providerId":1,"model":"gpt-4o"})"));
  EXPECT_EQ(
      json::dump(again->spec),
      R"({"baseUrl":"https://gw.example.com/v1","providerId":1,"model":"gpt-4o","apiProtocol":"chat-completions",)"
      R"("serviceProfile":"openai","protocolSource":"service:openai","capabilities":{}})");
}

// A resolution is kept across commits that leave its provider's row and the key file as they
// were, and never past a change of either, by another program too.
TEST_F(Resolution, AKeptResolutionOutlivesOtherCommitsButNoChangeOfItsRowOrKey) {
  int64_t id = create(R"({"name":"o","type":"openai","apiKey":"sk-1","baseUrl":"https://a.example.com/v1"})");
  const std::string reference = R"({"providerId":)" + std::to_string(id) + R"(,"model":"m"})";
  // Puts address and key, or else the error message, into one string, so that each case can state
  // its whole expected outcome.
  auto base_url = [&]() -> std::string {
    auto r = providers::resolve(s_.database(), J(reference));
    if (!r) return r.error().message;
    return std::string(json::get_str(r->spec, "baseUrl").value_or("")) + " " + r->key.value_or("");
  };
  // This first call gives resolve something to keep; without it the cases below could not show a
  // stale answer.
  ASSERT_EQ(base_url(), "https://a.example.com/v1 sk-1");
  // The cases run in order on one database and add up: the last one expects the b address written
  // by the second. The a and b addresses have equal length, so a comparison by size alone would
  // miss that change.
  struct Case {
    const char* name;
    std::string sql;
    std::string resolves;
  } cases[] = {
      {"another table written", "CREATE TABLE other (n); INSERT INTO other VALUES (1);",
       "https://a.example.com/v1 sk-1"},
      {"its address changed, as long as it was", "UPDATE providers SET base_url='https://b.example.com/v1';",
       "https://b.example.com/v1 sk-1"},
      {"switched off", "UPDATE providers SET enabled=0;",
       tovira::platform::text::fill(texts::kDisabledId, std::to_string(id))},
      {"switched on again", "UPDATE providers SET enabled=1;", "https://b.example.com/v1 sk-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The write has to succeed first, or an unchanged answer would prove nothing.
    EXPECT_EQ(s_.sql(c.sql), "");
    EXPECT_EQ(base_url(), c.resolves);
  }
  // Another key in the key file's place opens the stored key no more: it is not given again.
  ASSERT_TRUE(std::filesystem::exists(s_.key_file()));
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the rename. Renaming puts a different file at the path instead of rewriting the old one in
  // place.
  std::ofstream(s_.key_file().string() + ".new") << std::string(64, 'c') << "\n";
  std::filesystem::rename(s_.key_file().string() + ".new", s_.key_file());
  // Only the old answer is ruled out here, whatever resolve returns instead.
  EXPECT_NE(base_url(), "https://b.example.com/v1 sk-1");
}

// Spaces matter only when deciding whether there is a key at all. A value with other characters is
// handed over untouched, its outer spaces included, and without the sealing prefix it is taken as
// plaintext.
TEST_F(Resolution, KeyIsPassedOnAsOpened) {
  create(R"({"name":"o","type":"openai"})");
  s_.sql("UPDATE providers SET api_key='  sk-spaced  '");  // a legacy plaintext value
  EXPECT_EQ(providers::resolve(s_.database(), J(R"({"providerId":1,"model":"m"})"))->key, "  sk-spaced  ");
}

// Neither provider yields a key, but only ollama is marked local. Callers therefore cannot infer
// one from the other: a missing key on the vertex provider does not mean that the model runs on
// this machine or network.
TEST_F(Resolution, LocalAndVertexProviders) {
  create(R"({"name":"ollama","type":"ollama"})");
  auto ollama = providers::resolve(s_.database(), J(R"({"providerId":1,"model":"llama3"})"));
  ASSERT_TRUE(ollama) << ollama.error();
  EXPECT_EQ(ollama->spec["baseUrl"], "http://127.0.0.1:11434/v1");
  EXPECT_FALSE(ollama->key);
  EXPECT_TRUE(ollama->local);

  create(
      R"({"name":"vx","type":"vertex","baseUrl":"https://aiplatform.googleapis.com/v1/projects/my-proj/locations/global/endpoints/openapi"})");
  auto vertex = providers::resolve(s_.database(), J(R"({"providerId":2,"model":"gemini-x"})"));
  ASSERT_TRUE(vertex) << vertex.error();
  EXPECT_FALSE(vertex->key);
  EXPECT_FALSE(vertex->local);
  EXPECT_EQ(vertex->spec["serviceProfile"], "vertex");
}

TEST_F(Resolution, KeysStayOffPlainHttpToOtherHosts) {
  create(R"({"name":"plain","type":"openai-compatible","apiKey":"k","baseUrl":"http://gw.example.com/v1"})");
  EXPECT_EQ(resolve_error(R"({"providerId":1,"model":"m"})"), texts::kPlainHttpKey);
  create(R"({"name":"lan","type":"openai-compatible","apiKey":"k","baseUrl":"http://192.168.1.20:8000/v1"})");
  EXPECT_EQ(resolve_error(R"({"providerId":2,"model":"m"})"), texts::kPlainHttpKey);
  // Same address and key as the provider before it; only the type differs. Choosing the local type
  // is what permits a key over plain http to a network host.
  create(R"({"name":"lan-local","type":"local","apiKey":"k","baseUrl":"http://192.168.1.20:8000/v1"})");
  EXPECT_EQ(resolve_error(R"({"providerId":3,"model":"m"})"), "resolved");
  create(R"({"name":"loop","type":"openai-compatible","apiKey":"k","baseUrl":"http://127.0.0.1:8000/v1"})");
  EXPECT_EQ(resolve_error(R"({"providerId":4,"model":"m"})"), "resolved");
  create(R"({"name":"open","type":"openai-compatible","baseUrl":"http://gw.example.com/v1"})");
  // With an empty key the refusal names the missing key and not the plain http address, as there
  // is no key to keep off the wire.
  s_.sql("UPDATE providers SET api_key='' WHERE id=5");
  EXPECT_EQ(resolve_error(R"({"providerId":5,"model":"m"})"), "模型服务没有配置 Key（id=5）");
}

TEST_F(Resolution, DashscopeRuleAppliesToTheResolvedEndpoint) {
  // No base URL is given, so the rule has to judge the default address that resolve settles on,
  // not one stored in the row.
  create(R"({"name":"q","type":"qwen"})");
  s_.sql("UPDATE providers SET api_key='sk-sp-legacy'");
  EXPECT_EQ(resolve_error(R"({"providerId":1,"model":"qwen-max"})"), texts::kTokenPlanKey);
}

TEST_F(Resolution, ChatgptAndCopilotProviders) {
  // The address and protocol given here must not take effect: the spec below has the fixed OpenAI
  // address and responses, so the account cannot be pointed at another host.
  Json chatgpt =
      J(R"({"name":"ChatGPT","type":"chatgpt-plan","baseUrl":"https://elsewhere.example.com","apiProtocol":"gemini"})");
  chatgpt["apiKey"] = kAccount;
  int64_t id = mutations::save_account_provider(s_.database(), chatgpt, false).value()["id"].get<int64_t>();
  auto r = providers::resolve(s_.database(), J(R"({"providerId":1,"model":"gpt-6-sol"})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(
      json::dump(r->spec),
      R"({"providerId":1,"model":"gpt-6-sol","baseUrl":"https://api.openai.com/v1","apiProtocol":"responses","serviceProfile":"chatgpt-plan"})");
  // The key is not a token but a small JSON text naming the database and the provider, so whoever
  // uses it has to look the account up there.
  EXPECT_EQ(r->key, R"({"database":")" + s_.database().string() + R"(","providerId":1})");
  EXPECT_FALSE(r->local);
  // The same provider and model that just resolved as a chat reference are refused when they fill
  // a role.
  EXPECT_EQ((providers::RoleModel{id, "gpt-6-sol"}).resolve(s_.database()).error(), texts::kSubscriptionChatOnly);

  // An update with only id and apiKey leaves the type as it was. Empty tokens mean signed out and
  // ask the user to connect; an account with missing fields, as in the next step, asks to
  // reconnect.
  Json signed_out = J(R"({"id":1})");
  signed_out["apiKey"] =
      R"({"client_id":"c","subject":"s","label":"me","id_token":"","access_token":"","refresh_token":"","expires_at":0})";
  ASSERT_TRUE(mutations::save_account_provider(s_.database(), signed_out, true));
  EXPECT_EQ(resolve_error(R"({"providerId":1,"model":"gpt-6-sol"})"), texts::kConnectChatgpt);
  Json broken = J(R"({"id":1,"apiKey":"{\"client_id\":\"c\"}"})");
  ASSERT_TRUE(mutations::save_account_provider(s_.database(), broken, true));
  EXPECT_EQ(resolve_error(R"({"providerId":1,"model":"gpt-6-sol"})"), texts::kReconnectChatgpt);

  Json copilot = J(R"({"name":"Copilot","type":"github-copilot","apiKey":"{\"login\":\"octo\"}"})");
  ASSERT_TRUE(mutations::save_account_provider(s_.database(), copilot, false));
  auto c = providers::resolve(s_.database(), J(R"({"providerId":2,"model":"gpt-5"})"));
  ASSERT_TRUE(c) << c.error();
  // The stored JSON travels inside the spec as copilotAccount, and key stays empty, unlike the
  // ChatGPT provider above.
  EXPECT_EQ(
      json::dump(c->spec),
      R"({"providerId":2,"model":"gpt-5","baseUrl":"https://api.githubcopilot.com","apiProtocol":"chat-completions",)"
      R"("serviceProfile":"github-copilot","copilotAccount":{"login":"octo"}})");
  EXPECT_FALSE(c->key);
  EXPECT_EQ(json::dump(providers::copilot_account(s_.database(), 2).value()), R"({"login":"octo"})");
  // Id 1 exists but is the ChatGPT provider, and id 9 does not exist; both give the same error.
  EXPECT_EQ(providers::copilot_account(s_.database(), 1).error(), texts::kCopilotMissing);
  EXPECT_EQ(providers::copilot_account(s_.database(), 9).error(), texts::kCopilotMissing);
  // Both faults are set at once to show which is reported: resolve names the disabled provider
  // first, while copilot_account goes by the unreadable account.
  ASSERT_TRUE(
      mutations::save_account_provider(s_.database(), J(R"({"id":2,"apiKey":"not json","enabled":false})"), true));
  EXPECT_EQ(resolve_error(R"({"providerId":2,"model":"gpt-5"})"), "模型服务已停用（id=2）");
  EXPECT_EQ(providers::copilot_account(s_.database(), 2).error(), texts::kCopilotUnauthorized);
  // Only enabled changes, so 'not json' is still stored and resolve now gets as far as the
  // account.
  ASSERT_TRUE(mutations::save_account_provider(s_.database(), J(R"({"id":2,"enabled":true})"), true));
  EXPECT_EQ(resolve_error(R"({"providerId":2,"model":"gpt-5"})"), texts::kConnectCopilot);
}

// A role needs a positive integer id and a model string that is not blank. As in resolve, 1.0 and
// "1" are not accepted as ids.
TEST(RoleModels, Configured) {
  struct Case {
    const char* value;
    bool configured;
  } cases[] = {
      {R"({"providerId":1,"model":" tts-1 "})", true}, {R"({"providerId":0,"model":"m"})", false},
      {R"({"providerId":1.0,"model":"m"})", false},    {R"({"providerId":"1","model":"m"})", false},
      {R"({"providerId":1,"model":"   "})", false},    {R"({"providerId":1})", false},
      {R"({"providerId":1,"model":3})", false},        {"null", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(providers::RoleModel::configured(J(c.value)).has_value(), c.configured) << c.value;
  EXPECT_EQ(providers::RoleModel::configured(J(R"({"providerId":1,"model":" tts-1 "})"))->model, "tts-1");
  // The limit of 512 applies after trimming: 514 characters with a space at each end pass, and 513
  // letters do not.
  Json long_name = J(R"({"providerId":1})");
  long_name["model"] = " " + std::string(512, 'm') + " ";
  EXPECT_TRUE(providers::RoleModel::configured(long_name));
  long_name["model"] = std::string(513, 'm');
  EXPECT_FALSE(providers::RoleModel::configured(long_name));
}

TEST_F(Resolution, RoleModelOfAnOrdinaryProvider) {
  create(R"({"name":"o","type":"openai","apiKey":"k"})");
  auto r = (providers::RoleModel{1, "tts-1"}).resolve(s_.database());
  ASSERT_TRUE(r) << r.error();
  // The first 31 characters end right after "tts-1", so the test does not depend on the protocol
  // fields that follow.
  EXPECT_EQ(json::dump(r->spec).substr(0, 31), R"({"providerId":1,"model":"tts-1")");
  EXPECT_EQ((providers::RoleModel{8, "x"}).resolve(s_.database()).error(), "模型服务不存在（id=8）");
}

TEST_F(Resolution, CollaboratorModels) {
  // Having no database gives an empty list here, whereas resolve reports it as an error for a
  // provider reference.
  EXPECT_EQ(json::dump(providers::collaborator_models(std::nullopt).value()), "[]");
  // A model marked only tts is left out unless it also has vision or an override that grants
  // tools, so "speak" goes while "see-and-speak" and "tool-speaker" stay. "no-tools" goes because
  // its override denies them. The line break inside the array is plain JSON whitespace.
  create(
      R"({"name":"o","type":"openai","apiKey":"k","models":["gpt-6.2-sol@922000","speak#tts","see-and-speak#tts,vision",
      "tool-speaker#tts","no-tools","plain"],"capabilityOverrides":{"tool-speaker":{"tools":"supported"},"no-tools":{"tools":"unsupported"}}})");
  create(R"({"name":"off","type":"openai","apiKey":"k","enabled":false,"models":["x"]})");
  create(
      R"({"name":"vertex","type":"vertex","models":["v"],"baseUrl":"https://aiplatform.googleapis.com/v1/projects/my-proj/locations/global/endpoints/openapi"})");
  create(R"({"name":"ollama","type":"ollama","models":["llama3@8192"]})");
  create(R"({"name":"no endpoint","type":"local","models":["z"]})");
  // Providers 2, 3 and 5 add nothing: one is disabled, one is vertex, one has no endpoint. The
  // number after @ becomes contextWindow, 922000 for the first model, and 0 stands for a model
  // without one.
  EXPECT_EQ(
      json::dump(providers::collaborator_models(s_.database()).value()),
      R"([{"providerId":1,"model":"gpt-6.2-sol","contextWindow":922000,"reasoningEfforts":"low,medium,high,xhigh,max,ultra","vision":"supported"},)"
      R"({"providerId":1,"model":"see-and-speak","contextWindow":0,"reasoningEfforts":null,"vision":"supported"},)"
      R"({"providerId":1,"model":"tool-speaker","contextWindow":0,"reasoningEfforts":null,"vision":null},)"
      R"({"providerId":1,"model":"plain","contextWindow":0,"reasoningEfforts":null,"vision":null},)"
      R"({"providerId":4,"model":"llama3","contextWindow":8192,"reasoningEfforts":null,"vision":null}])");
}

}  // namespace
