// Model lists: the list request per protocol, decoding, the snapshot-checked cache and
// the catalog request frames, with a scripted fetch standing in for the network.
#include "agent_server/providers/catalog.hpp"
#include "agent_server/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "agent_server/providers/mutations.hpp"
#include "agent_server/providers/texts.hpp"
#include "tests/agent_server/providers/fixtures.hpp"

namespace {

namespace catalog = tovira_app_server::providers::catalog;
namespace mutations = tovira_app_server::providers::mutations;
namespace texts = tovira_app_server::providers::texts;
namespace json = tovira::platform::json;
using provider_tests::J;
using provider_tests::Json;
using provider_tests::ProviderServer;

// Answers every GET with one scripted outcome and keeps what was asked.
struct ScriptedFetch {
  // The default is an empty but valid list, so a test that only looks at the request need not set
  // an answer.
  std::expected<catalog::Fetched, catalog::FetchFailure> answer = catalog::Fetched{200, R"({"data":[]})"};
  std::vector<catalog::HttpGet> seen;
  std::vector<std::size_t> caps;
  catalog::Fetcher fetcher() {
    // The function holds a pointer to this object, so the object must stay alive and in place for
    // as long as the fetcher is used.
    return [this](const catalog::HttpGet& get, std::size_t max_body) {
      // The request and its size cap are noted before the answer is returned, so `seen` also
      // counts the fetches scripted to fail. An empty `seen` proves that a refusal came before any
      // request.
      seen.push_back(get);
      caps.push_back(max_body);
      return answer;
    };
  }
};

// Gives the address or the error message as one string, so the table can mix endpoints that are
// accepted and refused. The key is empty because it plays no part in the address.
std::string list_url(const char* endpoint, const char* protocol) {
  auto r = catalog::CatalogRequest::make(endpoint, protocol, "", false);
  return r ? r->url().href() : r.error().message;
}

// "models" is appended unless it is already the last path segment: "/v1" becomes "/v1/models",
// "/v1/models/" is left as it stands, and "/openai/modelsx" still gains a segment because only a
// whole segment counts. Trailing slashes are dropped before appending, as "/api//" shows. The page
// size is added as a query, and an endpoint that brings its own query is refused.
TEST(CatalogRequests, ListUrlFromTheEndpoint) {
  struct Case {
    const char* endpoint;
    const char* protocol;
    const char* expected;
  } cases[] = {
      {"https://api.example.com/v1", "chat-completions", "https://api.example.com/v1/models"},
      {"https://api.example.com/v1/models/", "responses", "https://api.example.com/v1/models/"},
      {"https://api.example.com/v1/models", "chat-completions", "https://api.example.com/v1/models"},
      {"https://api.example.com/api//", "chat-completions", "https://api.example.com/api/models"},
      {"https://api.example.com/openai/modelsx", "chat-completions", "https://api.example.com/openai/modelsx/models"},
      {"https://api.example.com", "chat-completions", "https://api.example.com/models"},
      {"https://api.example.com/models", "chat-completions", "https://api.example.com/models"},
      {"https://api.example.com:8443/v1", "gemini", "https://api.example.com:8443/v1/models?pageSize=1000"},
      {"https://api.example.com/v1beta", "anthropic-messages", "https://api.example.com/v1beta/models?limit=1000"},
      {"http://127.0.0.1:11434/v1", "chat-completions", "http://127.0.0.1:11434/v1/models"},
      {"https://api.example.com/v1", "grpc", texts::kBadCatalogProtocol},
      {"https://api.example.com/v1", "", texts::kBadCatalogProtocol},
      {"https://api.example.com/v1?x=1", "gemini", texts::kEndpointShape},
      {"", "chat-completions", texts::kBadEndpoint},
  };
  for (const auto& c : cases)
    EXPECT_EQ(list_url(c.endpoint, c.protocol), c.expected) << c.endpoint << " " << c.protocol;
}

// Writes the headers in the order they are sent and marks the secret ones, so a key that loses its
// secret flag fails the comparison just as a wrong value does.
std::string headers_of(const catalog::HttpGet& get) {
  std::string out;
  for (const auto& h : get.headers) out += h.name + "=" + h.value + (h.secret ? "(secret)" : "") + ";";
  return out;
}

// The protocol picks the name of the key header, and an empty key leaves that header out. The
// value of anthropic-version depends on the host too: the same protocol sends one version to a
// gateway and another to api.anthropic.com, with or without a key.
TEST(CatalogRequests, HeadersPerProtocol) {
  struct Case {
    const char* endpoint;
    const char* protocol;
    const char* key;
    const char* expected;
  } cases[] = {
      {"https://gw.example.com/v1", "chat-completions", "k1",
       "accept=application/json;Authorization=Bearer k1(secret);"},
      {"https://gw.example.com/v1", "responses", "", "accept=application/json;"},
      {"https://gw.example.com/v1", "gemini", "k2", "accept=application/json;x-goog-api-key=k2(secret);"},
      {"https://gw.example.com/v1", "gemini", "", "accept=application/json;"},
      {"https://gw.example.com/v1", "anthropic-messages", "k3",
       "accept=application/json;anthropic-version=2023-06-01;x-api-key=k3(secret);"},
      {"https://api.anthropic.com/v1", "anthropic-messages", "k3",
       "accept=application/json;anthropic-version=2026-10-21;x-api-key=k3(secret);"},
      {"https://api.anthropic.com/v1", "anthropic-messages", "",
       "accept=application/json;anthropic-version=2026-10-21;"},
  };
  for (const auto& c : cases) {
    auto request = catalog::CatalogRequest::make(c.endpoint, c.protocol, c.key, false).value();
    // The time limit is handed in by the caller and must arrive unchanged in the request.
    auto get = request.http(std::chrono::seconds(15)).value();
    EXPECT_EQ(headers_of(get), c.expected) << c.endpoint << " " << c.protocol;
    EXPECT_EQ(get.total_timeout, std::chrono::seconds(15));
  }
}

TEST(CatalogRequests, KeysNeverGoOverPlainHttpOffTheMachine) {
  struct Case {
    const char* endpoint;
    bool local;
    const char* key;
    bool sent;
  } cases[] = {
      {"http://gw.example.com/v1", false, "k", false},   {"http://gw.example.com/v1", false, "", true},
      {"http://127.0.0.1:8000/v1", false, "k", true},    {"http://[::1]:8000/v1", false, "k", true},
      {"http://192.168.1.5:8000/v1", false, "k", false}, {"http://192.168.1.5:8000/v1", true, "k", true},
      {"https://gw.example.com/v1", false, "k", true},
  };
  for (const auto& c : cases) {
    // make() accepts the endpoint in every case of the table; the refusal comes later, from
    // list().
    auto request = catalog::CatalogRequest::make(c.endpoint, "chat-completions", c.key, c.local).value();
    ScriptedFetch fetch;
    auto listed = request.list(fetch.fetcher());
    EXPECT_EQ(listed ? std::string("sent") : listed.error(), c.sent ? "sent" : texts::kPlainHttpKey) << c.endpoint;
    // The refusal must come before the fetcher is called. A message returned after sending would
    // be too late, as the key would already be on the wire.
    EXPECT_EQ(fetch.seen.size(), c.sent ? 1u : 0u) << c.endpoint;
  }
}

// Only a 200 with a readable body gives a list. A 204 fails although it is a success code in HTTP,
// and the message in the 401 body is left out of the error shown. The three failures of the fetch
// itself each keep a text of their own.
TEST(CatalogRequests, ListOutcomes) {
  auto request = catalog::CatalogRequest::make("https://gw.example.com/v1", "chat-completions", "k", false).value();
  struct Case {
    std::expected<catalog::Fetched, catalog::FetchFailure> answer;
    const char* expected;
  } cases[] = {
      {catalog::Fetched{200, R"({"data":[{"id":"b"},{"id":"a"}]})"}, "a,b"},
      {catalog::Fetched{204, ""}, "拉取模型清单失败（HTTP 204）"},
      {catalog::Fetched{301, ""}, "拉取模型清单失败（HTTP 301）"},
      {catalog::Fetched{401, R"({"error":{"message":"bad key"}})"}, "拉取模型清单失败（HTTP 401）"},
      {std::unexpected(catalog::FetchFailure::NotSent), texts::kListFailed},
      {std::unexpected(catalog::FetchFailure::BodyUnreadable), texts::kListRead},
      {std::unexpected(catalog::FetchFailure::TooLarge), texts::kListTooLarge},
      {catalog::Fetched{200, "<html>"}, texts::kListFormat},
  };
  for (const auto& c : cases) {
    ScriptedFetch fetch;
    fetch.answer = c.answer;
    auto listed = request.list(fetch.fetcher());
    // The names are joined with commas, so "a,b" from a body that lists b first also checks the
    // sorting.
    std::string got;
    if (listed)
      for (const auto& n : listed->names) got += (got.empty() ? "" : ",") + n;
    EXPECT_EQ(listed ? got : listed.error(), c.expected);
    // The limits are passed with every request, whatever the answer: a body of at most 4 MiB and
    // 15 seconds in total. at(0) throws if no request was made, which fails the test instead of
    // reading past the end.
    EXPECT_EQ(fetch.caps.at(0), 4u * 1024 * 1024);
    EXPECT_EQ(fetch.seen.at(0).total_timeout, std::chrono::seconds(15));
  }
}

// One row of the decoding table. The name becomes part of the test's name, so it must be unique
// and made of letters, digits and underscores.
struct DecodeCase {
  const char* name;
  const char* protocol;
  const char* body;
  const char* expected;  // {"names":[...],"caps":{...}} or the error text
};

// The fixture has no state of its own; it only gives the test access to the row through
// GetParam().
class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, Body) {
  auto r = catalog::decode_catalog(GetParam().body, GetParam().protocol);
  // The result is compared as text, and Json keeps its members in the order they were added. A row
  // therefore fixes the order of the models and of the capabilities within each, not only their
  // values.
  std::string got = r ? json::dump(Json::object({{"names", r->names}, {"caps", r->capabilities}})) : r.error().message;
  EXPECT_EQ(got, GetParam().expected);
}

// Bad entries are skipped without failing the list: an id that is a number, blank or missing just
// drops out. A context length counts only as an integer from 1 to 100000000, so 0, 100000001 and
// 8.0 are ignored while the model stays listed. Efforts are matched by exact case:
// ["high","HIGH","high","turbo",3] leaves "high,high". Fields are applied after a model's own
// "capabilities", so tools given as unsupported there becomes supported when supported_parameters
// names it. For a repeated id the last entry wins but keeps the first one's place.
INSTANTIATE_TEST_SUITE_P(
    Table, Decode,
    ::testing::Values(
        DecodeCase{"not_json", "chat-completions", "nope", texts::kListFormat},
        DecodeCase{"data_object", "chat-completions", R"({"data":{}})", texts::kListMissing},
        DecodeCase{"gemini_wants_models", "gemini", R"({"data":[]})", texts::kListMissing},
        DecodeCase{"empty", "responses", R"({"data":[]})", R"({"names":[],"caps":{}})"},
        DecodeCase{"skips_and_sorts", "chat-completions",
                   R"({"data":[{"id":"b"},{"id":7},{"id":"  "},{},{"id":" a "},{"id":"B"}]})",
                   R"({"names":["B","a","b"],"caps":{}})"},
        DecodeCase{
            "gemini_names", "gemini",
            R"({"models":[{"name":"models/gemini-x","inputTokenLimit":1048576,"thinking":true},{"name":" gemini-x "},{"name":"models/MODELS/y","thinking":"yes"},{"name":"Models/z"}]})",
            R"({"names":["MODELS/y","Models/z","gemini-x"],"caps":{"gemini-x":{"contextWindow":1048576,"reasoning":"supported"}}})"},
        DecodeCase{
            "gemini_ignores_openai_fields", "gemini",
            R"({"models":[{"name":"m","context_length":5,"supported_parameters":["tools"],"inputTokenLimit":0}]})",
            R"({"names":["m"],"caps":{}})"},
        DecodeCase{
            "context_length_bounds", "chat-completions",
            R"({"data":[{"id":"zero","context_length":0},{"id":"over","context_length":100000001},{"id":"max","context_length":100000000},{"id":"float","context_length":8.0}]})",
            R"({"names":["float","max","over","zero"],"caps":{"max":{"contextWindow":100000000}}})"},
        DecodeCase{
            "supported_parameters", "chat-completions",
            R"({"data":[{"id":"none","supported_parameters":[]},{"id":"both","supported_parameters":["tools","reasoning_effort"]},{"id":"absent"}]})",
            R"({"names":["absent","both","none"],"caps":{"none":{"tools":"unsupported","reasoning":"unsupported"},"both":{"tools":"supported","reasoning":"supported"}}})"},
        DecodeCase{"efforts_kept_in_order_with_repeats", "chat-completions",
                   R"({"data":[{"id":"m","reasoning_efforts":["high","HIGH","high","turbo",3]}]})",
                   R"({"names":["m"],"caps":{"m":{"reasoningEfforts":"high,high"}}})"},
        DecodeCase{"efforts_dropped_without_reasoning", "chat-completions",
                   R"({"data":[{"id":"m","reasoning_efforts":["low"],"supported_parameters":["tools"]}]})",
                   R"({"names":["m"],"caps":{"m":{"tools":"supported","reasoning":"unsupported"}}})"},
        DecodeCase{
            "modalities_and_protocol", "responses",
            R"({"data":[{"id":"m","architecture":{"input_modalities":["text","image"]},"api_protocol":"responses"},{"id":"n","api_protocol":"grpc","architecture":{"input_modalities":["audio"]}}]})",
            R"({"names":["m","n"],"caps":{"m":{"apiProtocol":"responses","audioInput":"unsupported","vision":"supported"},"n":{"audioInput":"supported","vision":"unsupported"}}})"},
        DecodeCase{
            "own_capabilities_then_fields", "chat-completions",
            R"({"data":[{"id":"m","capabilities":{"tools":"unsupported","vision":"supported","contextWindow":9,"bogus":1,"reasoning":"maybe"},"supported_parameters":["tools"]}]})",
            R"({"names":["m"],"caps":{"m":{"contextWindow":9,"tools":"supported","vision":"supported","reasoning":"unsupported"}}})"},
        DecodeCase{
            "anthropic", "anthropic-messages",
            R"({"data":[{"id":"claude-x","max_input_tokens":200000,"capabilities":{"image_input":{"supported":true},"effort":{"supported":true,"low":{"supported":true},"high":{"supported":true},"max":{"supported":false},"xhigh":{"supported":"true"}}}},{"id":"claude-y","capabilities":{"effort":{"supported":true}}},{"id":"claude-z","max_input_tokens":100,"context_length":300}]})",
            R"({"names":["claude-x","claude-y","claude-z"],"caps":{"claude-x":{"contextWindow":200000,"vision":"supported","reasoning":"supported","reasoningEfforts":"low,high"},"claude-y":{"reasoning":"supported"},"claude-z":{"contextWindow":300}}})"},
        DecodeCase{
            "later_duplicate_replaces_in_place", "chat-completions",
            R"({"data":[{"id":"a","context_length":1},{"id":"b","context_length":2},{"id":"a","context_length":3}]})",
            R"({"names":["a","b"],"caps":{"a":{"contextWindow":3},"b":{"contextWindow":2}}})"}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs prepare, fetch and cache against a real provider table, with the network scripted. The
// database file does not exist until a test saves its first provider.
class CatalogStore : public ::testing::Test {
 protected:
  // `account` is set for the providers that sign in with an account, whose stored key is a JSON
  // object and not a plain key.
  int64_t create(const std::string& params, bool account = false) {
    auto view = mutations::save(s_.database(), J(params), false, account);
    EXPECT_TRUE(view) << (view ? "" : view.error());
    return view ? (*view)["id"].get<int64_t>() : 0;
  }
  ProviderServer s_;
};

// The ids follow from the order of the create calls, 1 to 7, so a provider added in between would
// shift all the later numbers.
TEST_F(CatalogStore, PrepareRefusals) {
  // Nothing has been saved yet, so there is no database to open. This check must stay before the
  // first create.
  EXPECT_EQ(catalog::prepare(s_.database(), 1).error(), texts::kOpenFailed);
  create(R"({"name":"a","type":"openai","apiKey":"k"})");
  EXPECT_EQ(catalog::prepare(s_.database(), 9).error(), texts::kNoSuchProvider);
  create(R"({"name":"off","type":"openai","apiKey":"k","enabled":false})");
  // The provider has a key and a usable type, so being disabled is the only ground for refusing
  // it.
  EXPECT_EQ(catalog::prepare(s_.database(), 2).error(), texts::kDisabled);
  create(
      R"({"name":"vx","type":"vertex","baseUrl":"https://aiplatform.googleapis.com/v1/projects/my-proj/locations/global/endpoints/openapi"})");
  // The provider was saved without a key, yet the answer is about its type: the type is checked
  // before the key is missed.
  EXPECT_EQ(catalog::prepare(s_.database(), 3).error(), texts::kVertexManual);
  Json chatgpt = J(R"({"name":"c","type":"chatgpt-plan","apiKey":"{}"})");
  create(json::dump(chatgpt), true);
  EXPECT_EQ(catalog::prepare(s_.database(), 4).error(), texts::kChatgptManual);
  create(R"({"name":"gh","type":"github-copilot","apiKey":"{}"})", true);
  EXPECT_EQ(catalog::prepare(s_.database(), 5).error(), texts::kCopilotRefresh);
  create(R"({"name":"nokey","type":"openai"})");
  EXPECT_EQ(catalog::prepare(s_.database(), 6).error(), texts::kNoKey);
  create(R"({"name":"ollama","type":"ollama"})");
  auto ollama = catalog::prepare(s_.database(), 7);
  ASSERT_TRUE(ollama) << ollama.error();
  // Neither an address nor a key was given. The type supplies the default address on this machine,
  // and it needs no key.
  EXPECT_EQ(ollama->request.url().href(), "http://127.0.0.1:11434/v1/models");
  // The first provider can still be prepared after the others were added. Its snapshot holds the
  // row as it was read, which cache() later compares with the table.
  auto openai = catalog::prepare(s_.database(), 1).value();
  EXPECT_EQ(openai.request.url().href(), "https://api.openai.com/v1/models");
  EXPECT_EQ(openai.request.api_key(), "k");
  EXPECT_EQ(openai.snapshot.name, "a");
}

TEST_F(CatalogStore, CacheStoresAndTheRouteUsesIt) {
  // The override for m2 contradicts what the endpoint will report, to show which of the two the
  // route takes.
  create(
      R"({"name":"gw","type":"openai-compatible","baseUrl":"https://gw.example.com/v1","apiKey":"k","models":["m1","m2"],
      "capabilityOverrides":{"m2":{"tools":"unsupported"}}})");
  ScriptedFetch fetch;
  fetch.answer = catalog::Fetched{
      200, R"({"data":[{"id":"m2","supported_parameters":["tools"]},{"id":"m1","context_length":64000}]})"};
  auto reply = catalog::fetch(s_.database(), 1, fetch.fetcher());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(json::dump((*reply)["models"]), R"(["m1","m2"])");
  // The names are sorted, but the capabilities keep the order of the body, where m2 comes first.
  // m2 lists its parameters without a reasoning one, which counts as unsupported; m1 lists none,
  // so nothing is said about its tools.
  EXPECT_EQ(json::dump((*reply)["capabilities"]),
            R"({"m2":{"tools":"supported","reasoning":"unsupported"},"m1":{"contextWindow":64000}})");
  // The view in the reply is already built from the list just stored, so the caller need not ask
  // for the provider again.
  const Json& view = (*reply)["provider"];
  EXPECT_EQ(view["modelRoutes"]["m1"]["capabilities"]["contextWindow"], 64000);
  EXPECT_EQ(view["modelRoutes"]["m1"]["evidence"]["contextWindow"]["source"], "endpoint");
  EXPECT_EQ(view["modelRoutes"]["m2"]["capabilities"]["tools"], "unsupported");  // the user still wins
  EXPECT_EQ(headers_of(fetch.seen.at(0)), "accept=application/json;Authorization=Bearer k(secret);");

  Json stored = J(s_.sql("SELECT model_metadata FROM providers"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : stored.items()) keys.push_back(k);
  // The order of the members is part of the stored form, so the keys are compared as a sequence.
  EXPECT_EQ(keys, (std::vector<std::string>{"identity", "profile", "baseUrl", "models", "fetchedAt"}));
  EXPECT_TRUE(stored["fetchedAt"].is_number_integer());
  EXPECT_EQ(stored["baseUrl"], "https://gw.example.com/v1");
  // The cached list is the provider's own metadata; the page's list sees it through routes.
  Json listed = s_.result("provider/list", Json::object())["providers"][0];
  EXPECT_EQ(listed["modelRoutes"]["m1"]["capabilities"]["contextWindow"], 64000);
  // A new key makes the cache stop applying.
  ASSERT_EQ(s_.refusal("provider/update", J(R"({"id":1,"apiKey":"k2"})")), "");
  listed = s_.result("provider/list", Json::object())["providers"][0];
  // The fetched context length no longer shows once the key has changed: a list obtained with one
  // key says nothing certain about what another may use.
  EXPECT_FALSE(listed["modelRoutes"]["m1"]["capabilities"].contains("contextWindow"));
}

// Each case changes the row between prepare() and cache(), the gap in which the request would be
// under way. cache() must then refuse, whatever it was that changed.
TEST_F(CatalogStore, AnyChangeSinceTheSnapshotStoresNothing) {
  struct Case {
    const char* name;
    std::function<void(ProviderServer&)> change;
  } cases[] = {
      {"other fetch stored first", [](ProviderServer& s) { s.sql("UPDATE providers SET model_metadata='{\"x\":1}'"); }},
      {"edited", [](ProviderServer& s) { ASSERT_EQ(s.refusal("provider/update", J(R"({"id":1,"name":"b"})")), ""); }},
      {"new key",
       [](ProviderServer& s) { ASSERT_EQ(s.refusal("provider/update", J(R"({"id":1,"apiKey":"other"})")), ""); }},
      {"deleted", [](ProviderServer& s) { ASSERT_EQ(s.refusal("provider/delete", J(R"({"id":1})")), ""); }},
      {"disabled by hand", [](ProviderServer& s) { s.sql("UPDATE providers SET enabled=0"); }},
  };
  for (const auto& c : cases) {
    // A server of its own for each case, not the fixture's, since every case needs an unchanged
    // provider with id 1.
    ProviderServer s;
    ASSERT_TRUE(mutations::save(s.database(), J(R"({"name":"a","type":"openai","apiKey":"k"})"), false, false));
    auto prepared = catalog::prepare(s.database(), 1).value();
    c.change(s);
    // Taken after the change and before the store, so the comparison below shows that cache() left
    // in place what the change had written. For the deleted provider it shows that no row came
    // back.
    std::string before = s.sql("SELECT quote(model_metadata) FROM providers");
    catalog::ModelList list;
    list.names = {"m"};
    list.capabilities = J(R"({"m":{"tools":"supported"}})");
    // The key is passed beside the snapshot, so a provider whose key alone was replaced is also
    // noticed as changed.
    auto cached = catalog::cache(s.database(), prepared.snapshot, prepared.request.api_key(), list);
    EXPECT_EQ(cached ? std::string("stored") : cached.error(), texts::kConfigChanged) << c.name;
    EXPECT_EQ(s.sql("SELECT quote(model_metadata) FROM providers"), before) << c.name;
  }
}

// The settings come from a form and have not been saved, so the checks made on a saved provider
// have to be made here on the parameters.
TEST_F(CatalogStore, DiscoverChecksTheUnsavedSettings) {
  ScriptedFetch fetch;
  fetch.answer = catalog::Fetched{200, R"({"data":[{"id":"m","context_length":10}]})"};
  // The one fetch object serves all calls, so its record grows over the test and tells at any
  // point how many requests have gone out.
  auto run = [&](const char* params) {
    auto r = catalog::discover(J(params), fetch.fetcher());
    return r ? json::dump(*r) : r.error();
  };
  EXPECT_EQ(run(R"({"type":"vertex","baseUrl":"https://x"})"), texts::kVertexManual);
  EXPECT_EQ(run(R"({"baseUrl":"http://gw.example.com/v1","apiKey":"k"})"), texts::kNeedsHttps);
  // The address has blanks around it, and the complaint is about the key: the address itself was
  // trimmed and accepted.
  EXPECT_EQ(run(R"({"baseUrl":" https://gw.example.com/v1 "})"), texts::kNoKey);
  EXPECT_EQ(run(R"({"baseUrl":"https://gw.example.com/v1","apiKey":"k","apiProtocol":"grpc"})"),
            texts::kBadCatalogProtocol);
  // The type and the start of the key are judged together: the same address was accepted above
  // until its protocol was read.
  EXPECT_EQ(run(R"({"baseUrl":"https://gw.example.com/v1","type":"qwen","apiKey":"sk-sp-1"})"), texts::kTokenPlanKey);
  // All the calls so far were refused by the settings alone, without a request.
  EXPECT_EQ(fetch.seen.size(), 0u);
  // The blanks around the key are removed before it is sent, as the header below shows. An empty
  // protocol stands for the default and is not refused as unknown, unlike "grpc".
  EXPECT_EQ(run(R"({"baseUrl":"https://gw.example.com/v1","apiKey":" k ","apiProtocol":""})"),
            R"({"models":["m"],"capabilities":{"m":{"contextWindow":10}}})");
  EXPECT_EQ(headers_of(fetch.seen.back()), "accept=application/json;Authorization=Bearer k(secret);");
  // For this type plain HTTP to an address in the local network is accepted, and so is a missing
  // key. The gateway above was refused for the first and would need the second.
  EXPECT_EQ(run(R"({"baseUrl":"http://192.168.3.3:1234/v1","type":"lm-studio"})"),
            R"({"models":["m"],"capabilities":{"m":{"contextWindow":10}}})");
  // Discovering must not create the database as a side effect, even after a list was fetched.
  EXPECT_FALSE(std::filesystem::exists(s_.database()));
}

TEST_F(CatalogStore, CatalogRequestFrames) {
  // The catalog rows take request frames and answer them later, off the host's loop.
  auto later = [&](const std::string& frame) {
    return tovira_app_server::runtime::HostRequests::answers_later(tovira_app_server::rpc::decode(frame));
  };
  // To be answered later a frame needs an id that can be sent back, a number or a text. With 1.5
  // or no id at all it is not taken, though the method is right. The parameters are not looked at
  // here, so provider/discover passes without any.
  EXPECT_TRUE(later(R"({"jsonrpc":"2.0","id":1,"method":"provider/models","params":{"id":1}})"));
  EXPECT_TRUE(later(R"({"id":"x","method":"provider/discover"})"));
  EXPECT_FALSE(later(R"({"id":1.5,"method":"provider/models","params":{"id":1}})"));
  EXPECT_FALSE(later(R"({"method":"provider/models","params":{"id":1}})"));
  EXPECT_FALSE(later(R"({"id":1,"method":"provider/list"})"));
  EXPECT_FALSE(later("not json"));

  // An id that is no positive integer is refused at once, before anything is read.
  for (const char* bad : {R"({"id":0})", R"({"id":-1})", R"({"id":1.5})", R"({"id":"1"})", "{}", "null"})
    EXPECT_EQ(json::dump(s_.call("provider/models", J(bad))),
              R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"无效的模型服务 ID"}})")
        << bad;

  ScriptedFetch fetch;
  // The database is optional in the request itself, so that a host running without one can still
  // give a proper error.
  auto answer = [&](int64_t id, const std::optional<std::filesystem::path>& db) {
    return json::dump(
        tovira_app_server::rpc::answer_envelope(Json(3), catalog::models_request(db, id, fetch.fetcher())));
  };
  // With no database set the answer says so, and the provider id is not looked up.
  EXPECT_EQ(answer(1, std::nullopt),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"模型服务配置库未启用"}})");
  create(R"({"name":"a","type":"openai","apiKey":"k"})");
  // Only id 1 exists. The error from prepare() is passed on as the message, under the code for
  // internal errors.
  EXPECT_EQ(answer(2, s_.database()), R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"模型服务不存在"}})");
  fetch.answer = catalog::Fetched{200, R"({"data":[{"id":"gpt-x"}]})"};
  Json ok = J(answer(1, s_.database()));
  EXPECT_EQ(json::dump(ok["result"]["models"]), R"(["gpt-x"])");
  // The result goes through the whole path, from prepare to fetch to cache, and names the provider
  // it belongs to.
  EXPECT_EQ(ok["result"]["provider"]["id"], 1);
}

}  // namespace
