// "provider/models" end to end: the catalog request of the bridge, the real HTTP client
// and a fake provider on 127.0.0.1 answering "/models" per protocol.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "agent_server/providers/catalog.hpp"
#include "agent_server/providers/mutations.hpp"
#include "agent_server/providers/texts.hpp"
#include "tests/agent_server/providers/fixtures.hpp"
#include "tests/support/fake_provider.hpp"

namespace {

namespace catalog = tovira_app_server::providers::catalog;
namespace mutations = tovira_app_server::providers::mutations;
namespace texts = tovira_app_server::providers::texts;
namespace json = tovira::platform::json;
using provider_tests::J;
using provider_tests::Json;
using provider_tests::ProviderServer;
using tovira::testing::FakeModel;
using tovira::testing::FakeProvider;
using tovira::testing::Reply;

// Counting starts at 1000 to keep the numbers four digits wide, so that sorting the names as text
// gives the numeric order. With n = 3 the names are model-1000 to model-1002; beyond 9000 entries
// the two orders would part.
std::vector<FakeModel> numbered(int n, const std::string& stem = "model-") {
  std::vector<FakeModel> out;
  for (int i = 0; i < n; ++i) out.push_back({stem + std::to_string(1000 + i)});
  return out;
}

// Each test saves a provider that points at the fake and then asks for its list, so a request
// passes through the saved settings, the HTTP client and the store. Both servers belong to the
// fixture and start empty for every test.
class ModelLists : public ::testing::Test {
 protected:
  // Saves a provider on the fake and answers its id.
  int64_t provider(const std::string& prefix, const std::string& protocol, const std::string& key,
                   const std::string& type = "openai-compatible") {
    Json p = Json::object();
    p["name"] = "fake " + protocol;
    p["type"] = type;
    p["baseUrl"] = fake_.base_url(prefix);
    // An empty key is left out of the settings altogether, which is how a provider without a key
    // is saved. The protocol is likewise named only when it differs from chat-completions, so the
    // default is tested as well.
    if (!key.empty()) p["apiKey"] = key;
    if (protocol != "chat-completions") p["apiProtocol"] = protocol;
    auto view = mutations::save(s_.database(), p, false, false);
    EXPECT_TRUE(view) << (view ? "" : view.error());
    // A failed save is recorded and gives 0 rather than dereferencing the missing view. The test
    // goes on and fails again at its own checks.
    return view ? (*view)["id"].get<int64_t>() : 0;
  }
  // The JSON-RPC response of "provider/models" for one provider.
  Json models(int64_t id, const catalog::Fetcher& fetcher = catalog::http_fetcher()) {
    // The fetcher can be replaced so that a test may hold a request at a chosen moment; the
    // default goes over real HTTP.
    return tovira_app_server::rpc::answer_envelope(Json(9), catalog::models_request(s_.database(), id, fetcher));
  }
  // Folds both outcomes into one string, so a table can compare against an error message and a
  // success reads as "stored".
  std::string refusal(int64_t id) {
    Json reply = models(id);
    return reply.contains("error") ? reply["error"]["message"].get<std::string>() : "stored";
  }

  ProviderServer s_;
  FakeProvider fake_;
};

TEST_F(ModelLists, EachProtocolWithItsAuthenticationAndPaging) {
  struct Case {
    const char* protocol;
    const char* key;
    int served;
    // `served` and `listed` differ where the list is longer than one page: of 1005 models served
    // with limit=1000 only 1000 come back, since the page after the first is not asked for.
    std::size_t listed;
    const char* query;
    std::vector<std::pair<std::string, std::string>> headers;  // expected request headers ("" = absent)
  } cases[] = {
      {"chat-completions",
       "sk-chat",
       3,
       3,
       "",
       {{"authorization", "Bearer sk-chat"}, {"accept", "application/json"}, {"x-api-key", ""}}},
      {"responses", "sk-resp", 2, 2, "", {{"authorization", "Bearer sk-resp"}}},
      {"anthropic-messages",
       "sk-ant",
       1005,
       1000,
       "limit=1000",
       {{"x-api-key", "sk-ant"}, {"anthropic-version", "2023-06-01"}, {"authorization", ""}}},
      {"gemini", "g-key", 1200, 1000, "pageSize=1000", {{"x-goog-api-key", "g-key"}, {"authorization", ""}}},
  };
  for (const auto& c : cases) {
    // A prefix per protocol keeps the fake's lists apart, so a request built with the wrong base
    // address cannot be answered by another case.
    std::string prefix = std::string("/") + c.protocol + "/v1";
    fake_.serve_models(prefix, c.protocol, numbered(c.served));
    int64_t id = provider(prefix, c.protocol, c.key);
    Json reply = models(id);
    ASSERT_TRUE(reply.contains("result")) << c.protocol << " " << json::dump(reply);
    EXPECT_EQ(reply["result"]["models"].size(), c.listed) << c.protocol;
    EXPECT_EQ(reply["result"]["models"][0], "model-1000") << c.protocol;
    EXPECT_EQ(reply["result"]["provider"]["id"], id);
    // The reply carries the provider's view for the page, and the key must not travel back in it.
    EXPECT_EQ(reply["result"]["provider"].contains("apiKey"), false);

    // The fake keeps all requests in order, so the last one belongs to this case.
    auto seen = fake_.requests().back();
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.path, prefix + "/models") << c.protocol;
    EXPECT_EQ(seen.query, c.query) << c.protocol;
    for (const auto& [name, value] : c.headers)
      EXPECT_EQ(seen.header(name).value_or(""), value) << c.protocol << " " << name;
  }
  EXPECT_EQ(fake_.requests().size(), 4u);  // one request per list: no further pages
}

TEST_F(ModelLists, CapabilitiesReachTheStoredMetadataAndTheRoutes) {
  fake_.serve_models("/v1", "chat-completions",
                     {{"m-tools", J(R"({"supported_parameters":["tools","reasoning"],"context_length":128000})")},
                      {"m-vision", J(R"({"architecture":{"input_modalities":["text","image"]}})")},
                      {"m-plain"}});
  int64_t id = provider("/v1", "chat-completions", "sk");
  // The models are chosen before the fetch, so the routes exist when the capabilities arrive. Id 1
  // is the first row of a fresh database.
  ASSERT_EQ(s_.refusal("provider/update", J(R"({"id":1,"models":["m-tools","m-vision"]})")), "");
  Json reply = models(id);
  ASSERT_TRUE(reply.contains("result")) << json::dump(reply);
  // The fake serves m-tools first, but the names come back sorted. m-plain is listed too, although
  // it has no capabilities and no entry among them.
  EXPECT_EQ(json::dump(reply["result"]["models"]), R"(["m-plain","m-tools","m-vision"])");
  // Naming the inputs as text and image also says what is missing: vision becomes supported and
  // audioInput unsupported. In the same way a parameter list with both "tools" and "reasoning"
  // marks both as supported.
  EXPECT_EQ(json::dump(reply["result"]["capabilities"]),
            R"({"m-tools":{"contextWindow":128000,"tools":"supported","reasoning":"supported"},)"
            R"("m-vision":{"audioInput":"unsupported","vision":"supported"}})");
  Json route = s_.result("provider/list", Json::object())["providers"][0]["modelRoutes"]["m-vision"];
  EXPECT_EQ(route["capabilities"]["vision"], "supported");
  // The evidence records where a capability came from, here the list served by the provider
  // itself.
  EXPECT_EQ(route["evidence"]["vision"]["source"], "endpoint");
  EXPECT_NE(s_.sql("SELECT model_metadata FROM providers").find("\"fetchedAt\":"), std::string::npos);
}

TEST_F(ModelLists, ServiceErrorsAreReportedAndStoreNothing) {
  struct Case {
    const char* name;
    Reply reply;
    const char* expected;
  } cases[] = {
      {"unauthorized", Reply::json(401, R"({"error":{"message":"Incorrect API key","type":"invalid_request_error"}})"),
       "拉取模型清单失败（HTTP 401）"},
      {"server error", Reply::text(500, "upstream exploded"), "拉取模型清单失败（HTTP 500）"},
      {"no content", Reply::text(204, ""), "拉取模型清单失败（HTTP 204）"},
      {"redirect", Reply::text(302, "").header("Location", "/elsewhere/models"), "拉取模型清单失败（HTTP 302）"},
      {"not json", Reply::text(200, "<html>login</html>", "text/html"), texts::kListFormat},
      {"error object", Reply::json(200, R"({"error":{"message":"quota"}})"), texts::kListMissing},
      {"cut off",
       [] {
         // The reply is sent in small pieces and the connection closed before the body is whole.
         // The status is a good 200, so this must show as a read failure and not as an HTTP or
         // format error.
         Reply r = Reply::json(200, R"({"data":[{"id":"a"},{"id":"b"}]})");
         r.chunk_size = 4;
         r.close_after = 10;
         return r;
       }(),
       texts::kListRead},
      {"too large", Reply::json(200, R"({"data":[],"pad":")" + std::string(catalog::kMaxListBytes, 'x') + R"("})"),
       texts::kListTooLarge},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh prefix and a fresh provider for each case keep one reply or stored row from reaching
    // the next.
    std::string prefix = "/e" + std::to_string(n++);
    fake_.reply_models(prefix, c.reply);
    int64_t id = provider(prefix, "chat-completions", "sk");
    EXPECT_EQ(refusal(id), c.expected) << c.name;
    // quote() turns an SQL NULL into the word NULL, which sets a column never written apart from
    // an empty text. The newline ends the row in the output of sql().
    EXPECT_EQ(s_.sql("SELECT quote(model_metadata) FROM providers WHERE id=" + std::to_string(id)), "NULL\n") << c.name;
  }
  // The redirect was answered, not followed.
  for (const auto& r : fake_.requests()) EXPECT_NE(r.path, "/elsewhere/models");
}

TEST_F(ModelLists, BodyOfExactlyTheCapIsRead) {
  std::string head = R"({"data":[{"id":"m"}],"pad":")";
  std::string tail = R"("})";
  fake_.reply_models(
      "/v1", Reply::json(200, head + std::string(catalog::kMaxListBytes - head.size() - tail.size(), 'x') + tail));
  int64_t id = provider("/v1", "chat-completions", "sk");
  EXPECT_EQ(refusal(id), "stored");
}

TEST_F(ModelLists, NothingListeningIsASendFailure) {
  std::string base;
  {
    FakeProvider gone;
    // The address is taken while the fake still lives. The end of the block destroys it, and the
    // request then goes to a port nobody answers on.
    base = gone.base_url("/v1");
  }
  Json p = J(R"({"name":"gone","apiKey":"sk"})");
  p["baseUrl"] = base;
  ASSERT_TRUE(mutations::save(s_.database(), p, false, false));
  EXPECT_EQ(refusal(1), texts::kListFailed);
}

TEST_F(ModelLists, LocalProviderWithoutKeySendsNoCredentials) {
  fake_.serve_models("/v1", "chat-completions", numbered(2));
  // The type ollama may be saved without a key, and the missing key must then lead to no
  // authentication header rather than an empty one.
  int64_t id = provider("/v1", "chat-completions", "", "ollama");
  EXPECT_EQ(refusal(id), "stored");
  auto seen = fake_.requests().at(0);
  EXPECT_FALSE(seen.header("authorization"));
  EXPECT_FALSE(seen.header("x-api-key"));
  EXPECT_FALSE(seen.header("x-goog-api-key"));
}

// Two fetches of one provider that both read it before either stores: the first store
// wins and the second reports that the provider changed, storing nothing over it.
TEST_F(ModelLists, TwoFetchesAtOnceStoreOnce) {
  fake_.serve_models("/v1", "chat-completions", numbered(3));
  int64_t id = provider("/v1", "chat-completions", "sk");
  // The count is two, one for each thread. Each waits after its fetch and before its store, so
  // both hold the same view of the provider when the first one writes. If either thread were
  // refused before fetching, the other would wait for ever.
  std::latch both_fetched(2);
  catalog::Fetcher real = catalog::http_fetcher();
  catalog::Fetcher gated = [&](const catalog::HttpGet& get, std::size_t cap) {
    auto got = real(get, cap);
    both_fetched.arrive_and_wait();
    return got;
  };
  // Each thread writes only its own element and both are joined before the array is read, so no
  // lock is needed.
  Json replies[2];
  std::thread a([&] { replies[0] = models(id, gated); });
  std::thread b([&] { replies[1] = models(id, gated); });
  a.join();
  b.join();
  int stored = 0, changed = 0;
  for (const Json& r : replies) {
    if (r.contains("result")) ++stored;
    // The loser must get the particular message for a changed provider; some other error would
    // leave `changed` at 0.
    if (r.contains("error") && r["error"]["message"] == texts::kConfigChanged && r["error"]["code"] == -32603)
      ++changed;
  }
  EXPECT_EQ(stored, 1) << json::dump(replies[0]) << json::dump(replies[1]);
  EXPECT_EQ(changed, 1) << json::dump(replies[0]) << json::dump(replies[1]);
  // The loser does not retry by itself: two calls make two requests.
  EXPECT_EQ(fake_.requests().size(), 2u);
  // A fetch after both sees the stored list and stores again.
  EXPECT_EQ(refusal(id), "stored");
}

TEST_F(ModelLists, DiscoverNeedsNoSavedProvider) {
  fake_.serve_models("/v1", "gemini", numbered(2, "gem-"));
  Json params = J(R"({"type":"local","apiProtocol":"gemini","apiKey":"lk"})");
  params["baseUrl"] = fake_.base_url("/v1");
  // Returns the whole envelope as text, so the checks below cover the order of its members as well
  // as their values.
  auto discover = [](const Json& settings) {
    return json::dump(tovira_app_server::rpc::answer_envelope(
        Json("d"), catalog::discover_request(settings, catalog::http_fetcher())));
  };
  // Nothing has been saved: the type, protocol, key and address all come from the parameters of
  // the call.
  EXPECT_EQ(discover(params),
            R"({"jsonrpc":"2.0","id":"d","result":{"models":["gem-1000","gem-1001"],"capabilities":{}}})");
  EXPECT_EQ(fake_.requests().at(0).header("x-goog-api-key").value_or(""), "lk");
  // A remote provider must use HTTPS before anything is sent.
  params["type"] = "openai-compatible";
  // The address is the same as before and only the type has changed. Plain HTTP was accepted for
  // "local" but is refused for this type, loopback or not.
  EXPECT_EQ(discover(params),
            R"({"jsonrpc":"2.0","id":"d","error":{"code":-32603,"message":"模型服务需要 HTTPS 地址"}})");
  // The count stays at the one request of the first call, so the refusal came before the network
  // was used.
  EXPECT_EQ(fake_.requests().size(), 1u);
}

}  // namespace
