// "provider/autoMark" end to end: the bridge's catalog request, the real HTTP client and
// a catalog server of our own on 127.0.0.1 serving both public documents.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "agent_server/providers/catalog.hpp"
#include "agent_server/providers/mutations.hpp"
#include "agent_server/providers/public_catalog.hpp"
#include "agent_server/providers/texts.hpp"
#include "tests/agent_server/providers/fixtures.hpp"
#include "tests/support/loopback_http_server.hpp"

namespace {

namespace catalog = tovira_app_server::providers::catalog;
namespace pc = tovira_app_server::providers::public_catalog;
namespace mutations = tovira_app_server::providers::mutations;
namespace texts = tovira_app_server::providers::texts;
namespace json = tovira::platform::json;
using provider_tests::J;
using provider_tests::Json;
using provider_tests::ProviderServer;
using tovira::testing::LoopbackHttpServer;
using tovira::testing::RecordedRequest;
using tovira::testing::Reply;

const char* kLitellm = R"({
  "sample_spec": {"max_input_tokens": 1, "supports_vision": true},
  "openai/gpt-4o": {"max_input_tokens": 128000, "supports_vision": true, "supports_function_calling": true},
  "text-embedding-3": {"mode": "Embedding", "supports_vision": true, "max_input_tokens": 8000},
  "tts-1": {"mode": "audio_speech"},
  "whisper-1": {"mode": "audio_transcription"},
  "dall-e-3": {"mode": "image_generation"},
  "not-an-object": 5,
  "o3": {"supports_reasoning": true, "max_input_tokens": 200000}
})";
const char* kModelsDev = R"({
  "openai": {"models": {
    "gpt-4o": {"id": "gpt-4o", "limit": {"context": 200000}, "modalities": {"input": ["text", "IMAGE", "audio"]}},
    "claude-x": {"id": "anthropic/claude-x", "tool_call": true, "reasoning": true, "limit": {"context": 100000}}
  }},
  "broken": {"models": []}
})";

class AutoMark : public ::testing::Test {
 protected:
  LoopbackHttpServer server_;
  std::atomic<int> cdn_{0}, raw_{0}, dev_{0};
  int cdn_status_ = 200, raw_status_ = 200, dev_status_ = 200;

  AutoMark() {
    server_.route("GET", "/cdn/litellm.json", [this](const RecordedRequest&) {
      ++cdn_;
      return Reply::json(cdn_status_, cdn_status_ == 200 ? kLitellm : "{}");
    });
    server_.route("GET", "/raw/litellm.json", [this](const RecordedRequest&) {
      ++raw_;
      return Reply::json(raw_status_, raw_status_ == 200 ? kLitellm : "{}");
    });
    server_.route("GET", "/api.json", [this](const RecordedRequest& r) {
      ++dev_;
      EXPECT_EQ(r.header("accept"), "application/json");
      return Reply::json(dev_status_, dev_status_ == 200 ? kModelsDev : "{}");
    });
  }

  pc::Sources sources() {
    pc::Sources s;
    s.models_dev_url = server_.url("/api.json");
    s.models_dev_label = "Models catalog";
    s.litellm_cdn_url = server_.url("/cdn/litellm.json");
    s.litellm_raw_url = server_.url("/raw/litellm.json");
    return s;
  }

  int64_t provider(const std::vector<std::string>& models, const Json& overrides = Json::object()) {
    Json p = Json::object({{"name", "p"},
                           {"type", "openai-compatible"},
                           {"baseUrl", "https://api.example.test/v1"},
                           {"apiKey", "sk-1"},
                           {"models", models}});
    if (!overrides.empty()) p["capabilityOverrides"] = overrides;
    auto view = mutations::save(s_.database(), p, false, false);
    EXPECT_TRUE(view) << (view ? "" : view.error());
    return view ? (*view)["id"].get<int64_t>() : 0;
  }
  // A mark of a saved provider, as the request table runs it; an id that is no positive
  // integer the table refuses before it gets here.
  Json mark(const Json& id) {
    auto given = json::as_i64(id);
    if (!given || *given < 1) return s_.call("provider/autoMark", Json::object({{"id", id}}));
    return tovira_app_server::rpc::answer_envelope(Json(3),
                                                   catalog::auto_mark_request(s_.database(), *given, sources()));
  }
  static std::string error_of(const Json& reply) {
    return reply.contains("error") ? reply["error"]["message"].get<std::string>() : std::string();
  }

  ProviderServer s_;
};

TEST_F(AutoMark, BothCatalogsMarkModelsAndKeepTheUsersOwn) {
  int64_t id = provider({"gpt-4o", "Openai/GPT-4o", "model@300000", "text-embedding-3", "tts-1", "whisper-1",
                         "dall-e-3", "o3#stt@50000", "qwen-vl-max", "mystery", "claude-x"},
                        J(R"({"gpt-4o":{"vision":"unsupported"}})"));
  Json reply = mark(id);
  ASSERT_TRUE(reply.contains("result")) << json::dump(reply);
  Json r = reply["result"];
  std::vector<std::string> keys;
  for (auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"provider", "matched", "unmatched", "guessed", "note"}));
  EXPECT_EQ(r["note"], "");
  EXPECT_EQ(r["matched"], 8);
  EXPECT_EQ(r["guessed"], 1);    // qwen-vl-max
  EXPECT_EQ(r["unmatched"], 2);  // model, mystery
  EXPECT_EQ(r["provider"]["models"],
            J(R"(["gpt-4o#vision,stt@200000","Openai/GPT-4o#vision@128000","model@300000","text-embedding-3@8000",
                  "tts-1#tts","whisper-1#stt","dall-e-3#image","o3#stt@200000","qwen-vl-max","mystery","claude-x@100000"])"));

  std::string sql = s_.sql("SELECT model_metadata FROM providers WHERE id=" + std::to_string(id));
  Json metadata = J(sql);
  EXPECT_EQ(metadata["supplemental"]["gpt-4o"],
            J(R"({"vision":"supported","audioInput":"supported","tools":"supported","contextWindow":200000})"));
  EXPECT_EQ(metadata["supplemental"]["text-embedding-3"], J(R"({"contextWindow":8000})"));
  EXPECT_EQ(metadata["supplemental"]["claude-x"],
            J(R"({"reasoning":"supported","tools":"supported","contextWindow":100000})"));
  EXPECT_TRUE(metadata["supplementalAt"].is_number_integer());

  // The user's own override still decides over the catalog's evidence.
  Json route = r["provider"]["modelRoutes"]["gpt-4o"];
  EXPECT_EQ(route["capabilities"]["vision"], "unsupported") << json::dump(route);
  EXPECT_EQ(route["evidence"]["vision"]["source"], "user") << json::dump(route);
  EXPECT_EQ(route["evidence"]["tools"]["source"], "public-catalog") << json::dump(route);
}

TEST_F(AutoMark, OneCatalogFailingIsNamedInTheNoteAndNotCached) {
  dev_status_ = 503;
  int64_t id = provider({"gpt-4o"});
  Json reply = mark(id);
  ASSERT_TRUE(reply.contains("result")) << json::dump(reply);
  EXPECT_EQ(reply["result"]["note"], "Models catalog：HTTP 503");
  EXPECT_EQ(reply["result"]["matched"], 1);
  ASSERT_TRUE(mark(id).contains("result"));
  EXPECT_EQ(dev_.load(), 2);  // the partial catalog was not kept

  dev_status_ = 200;
  cdn_status_ = 500;
  raw_status_ = 404;
  reply = mark(id);
  ASSERT_TRUE(reply.contains("result"));
  EXPECT_EQ(reply["result"]["note"], "LiteLLM：HTTP 500 / HTTP 404");
}

TEST_F(AutoMark, TheRawHostStandsInForTheMirrorAndACompleteLoadIsShared) {
  cdn_status_ = 502;
  int64_t id = provider({"gpt-4o"});
  auto a = std::async(std::launch::async, [&] { return mark(id); });
  auto b = std::async(std::launch::async, [&] { return mark(id); });
  Json ra = a.get(), rb = b.get();
  // Both read the row before either saved, or one after the other: at least one stored.
  int stored = ra.contains("result") + rb.contains("result");
  EXPECT_GE(stored, 1);
  for (const Json& r : {ra, rb})
    if (!r.contains("result")) {
      EXPECT_EQ(error_of(r), texts::kMarkChanged);
    }
  EXPECT_EQ(cdn_.load(), 1);
  EXPECT_EQ(raw_.load(), 1);
  EXPECT_EQ(dev_.load(), 1);
  ASSERT_TRUE(mark(id).contains("result"));
  EXPECT_EQ(dev_.load(), 1);  // still the cached catalog
}

TEST_F(AutoMark, NeitherCatalog) {
  dev_status_ = 500;
  cdn_status_ = 500;
  raw_status_ = 500;
  int64_t id = provider({"gpt-4o"});
  EXPECT_EQ(error_of(mark(id)), "公共模型目录无可用数据 Models catalog：HTTP 500；LiteLLM：HTTP 500 / HTTP 500");
  std::string models = s_.sql("SELECT models FROM providers WHERE id=" + std::to_string(id));
  EXPECT_EQ(J(models), J(R"(["gpt-4o"])"));
}

TEST_F(AutoMark, RequestChecks) {
  for (Json bad : {Json(0), Json(-1), Json(1.5), Json("1")}) {
    Json reply = mark(bad);
    EXPECT_EQ(error_of(reply), texts::kBadId);
    EXPECT_EQ(reply["error"]["code"], -32602);
  }
  provider({"m"});
  Json reply = mark(42);
  EXPECT_EQ(error_of(reply), "模型服务不存在（id=42）");
  EXPECT_EQ(reply["error"]["code"], -32603);
}

TEST(PublicCatalogMerge, EntriesAreNeverWeakened) {
  pc::Catalog c;
  c.merge_litellm(J(R"({"a/Model-X": {"max_input_tokens": 128000, "supports_function_calling": false}})"));
  c.merge_models_dev(J(R"({"p": {"models": {"model-x": {"limit": {"context": 64000}, "tool_call": true}}}})"));
  ASSERT_TRUE(c.find("model-x"));
  EXPECT_EQ(c.find("model-x")->context_window, 128000u);
  EXPECT_TRUE(c.find("model-x")->tools);
  EXPECT_TRUE(c.find("A/MODEL-X"));
  EXPECT_FALSE(c.find("sample_spec"));
}

}  // namespace

namespace {

TEST(Diagnose, GivesTheSavedProvidersListRequest) {
  ProviderServer s;
  Json p = J(R"({"name":"p","type":"openai-compatible","baseUrl":"https://api.example.test/v1","apiKey":"sk-9"})");
  int64_t id = (*mutations::save(s.database(), p, false, false))["id"].get<int64_t>();
  auto prepared = catalog::diagnose(s.database(), id);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->snapshot.id, id);
  auto get = prepared->request.http(std::chrono::seconds(10));
  ASSERT_TRUE(get);
  EXPECT_EQ(get->url, "https://api.example.test/v1/models");
  EXPECT_EQ(get->total_timeout, std::chrono::seconds(10));
  bool secret_auth = false;
  for (const auto& h : get->headers)
    secret_auth = secret_auth || (h.name == "Authorization" && h.secret && h.value == "Bearer sk-9");
  EXPECT_TRUE(secret_auth);

  Json plan = J(R"({"name":"c","type":"chatgpt-plan","models":["gpt-5"]})");
  auto saved = mutations::save(s.database(), plan, false, true);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(catalog::diagnose(s.database(), (*saved)["id"].get<int64_t>()).error(), texts::kChatgptManual);
  EXPECT_EQ(catalog::diagnose(s.database(), 999).error(), texts::kNoSuchProvider);
}

}  // namespace
