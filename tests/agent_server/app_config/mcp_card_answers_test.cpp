// MCP server cards proposed by a turn on the scripted model and answered as the page answers
// them: a stdio server runs only on the user's test or enable, changes are stored only
// after a passing connection test, and a row changed meanwhile is never overwritten.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent_server/app_config/app_config.hpp"
#include "agent_server/app_config/mcp_texts.hpp"
#include "agent_server/app_config/texts.hpp"
#include "agent_server/mcp/config.hpp"
#include "tests/agent_server/mcp/support.hpp"
#include "tests/support/runtime_harness.hpp"
#include "tests/support/schedule_store.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using runtime_test::chat_answer;
using runtime_test::Json;
namespace json = tovira::platform::json;
namespace app_config = tovira_app_server::app_config;
namespace texts = app_config::mcp_texts;

std::string tool_stream(const std::string& arguments) {
  Json call = {{"index", 0},
               {"id", "call_1"},
               {"type", "function"},
               {"function", {{"name", "app_configure"}, {"arguments", arguments}}}};
  Json first = {
      {"id", "c1"},
      {"choices",
       Json::array({{{"index", 0}, {"delta", {{"role", "assistant"}, {"tool_calls", Json::array({call})}}}}})}};
  std::string out = "data: " + json::dump(first) + "\n\n";
  out += R"(data: {"id":"c1","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"
         "\n\n";
  return out + "data: [DONE]\n\n";
}

class McpCards : public ::testing::Test {
 protected:
  runtime_test::Harness t;
  tovira::testing::TempHome scratch;
  std::string session;
  int turns = 0;

  void SetUp() override {
    t.runtime() = std::move(t.runtime()).builder().with_schedules(std::make_shared<tovira::testing::ScheduleStore>());
    t.runtime().set_desktop(true);
    t.send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"capabilities":{"userInput":true}}})");
    Json params = {
        {"model", {{"model", "m"}, {"baseUrl", t.models.base_url() + "/v1"}, {"apiProtocol", "chat-completions"}}},
        {"approvalPolicy", "on-write"}};
    auto r = t.send(R"({"jsonrpc":"2.0","id":1,"method":"session/start","params":)" + json::dump(params) + "}");
    session = r["result"]["sessionId"];
  }
  void TearDown() override { t.runtime().turns().interrupt_all(); }

  tovira_app_server::mcp::Config& config() { return *t.runtime().stores().mcp_config(); }

  // A turn whose model proposes `args`; the card's frame once it reaches the page.
  Json propose(const Json& args) {
    ++turns;
    t.models.push(tovira::testing::ScriptedReply::sse(tool_stream(json::dump(args))));
    t.models.push(tovira::testing::ScriptedReply::sse(chat_answer("done")));
    auto r = t.turn_start(session, "r" + std::to_string(turns), "configure mcp");
    EXPECT_TRUE(r.contains("result")) << r.dump();
    EXPECT_TRUE(t.wait_for("appConfig/request", turns));
    Json last;
    for (const auto& e : t.events())
      if (e.value("method", "") == "appConfig/request") last = e;
    return last;
  }
  // Answers like the page: the answer is served off the request loop.
  Json answer(const Json& params) {
    auto d = t.runtime().requests().dispatch(tovira_app_server::rpc::decode(
        json::dump(Json{{"jsonrpc", "2.0"}, {"id", 9}, {"method", "configuration/respond"}, {"params", params}})));
    if (d.later) return t.executor_.block_on((*d.later)(t.executor_, t.sink()));
    return d.response ? *d.response : Json();
  }
  std::string receipt() {
    EXPECT_TRUE(t.wait_for("turn/completed", turns, 60));
    Json body = t.models.calls().back().json();
    std::string out;
    for (const auto& m : body["messages"])
      if (m.value("role", "") == "tool") out = m["content"];
    return out;
  }
  static Json form(const Json& card, Json changes) {
    Json values = Json::object();
    for (const auto& f : card["fields"]) values[f["key"].get<std::string>()] = f["value"];
    for (const auto& [k, v] : changes.items()) values[k] = v;
    return values;
  }
  std::vector<Json> rows() { return config().read().value(); }
};

TEST_F(McpCards, AStdioServerRunsOnlyOnTheUsersEnableOfACardThatShowsIt) {
  auto log = scratch.path() / "raw.log";
  std::string script = (mcp_test::servers_dir() / "raw_server.mjs").string();
  Json card = propose(
      {{"category", "mcp"},
       {"operation", "save"},
       {"values", {{"label", "raw"}, {"transport", "stdio"}, {"command", "node"}, {"args", Json::array({script})}}}});
  Json values = form(card["params"], {{"env", json::dump(Json{{"MCP_RAW_LOG", log.string()}})}});
  EXPECT_EQ(values["enabled"], false);
  Json reply = answer({{"id", card["id"]}, {"values", values}});
  EXPECT_EQ(reply["result"]["text"], texts::kUpdated) << reply.dump();
  EXPECT_EQ(receipt(), app_config::texts::kReceiptApplied);
  EXPECT_FALSE(std::filesystem::exists(log)) << "a plain save of a disabled stdio row runs nothing";
  auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(stored[0]["id"].get<std::string>().starts_with("m_"));
  EXPECT_EQ(stored[0]["id"].get<std::string>().size(), 38u);
  EXPECT_EQ(stored[0]["enabled"], false);
  EXPECT_TRUE(stored[0]["env"]["MCP_RAW_LOG"].get<std::string>().starts_with("enc:v1:")) << "stored sealed";

  Json list_card = propose({{"category", "mcp"}, {"operation", "enable"}, {"targetId", stored[0]["id"]}});
  EXPECT_EQ(list_card["params"]["runs"]["command"], "node");
  EXPECT_EQ(list_card["params"]["runs"]["args"], Json::array({script}));
  EXPECT_EQ(list_card["params"]["runs"]["env"], Json::array({"MCP_RAW_LOG"}));
  reply = answer({{"id", list_card["id"]}, {"values", Json::object()}});
  EXPECT_EQ(reply["result"]["text"], texts::kUpdated) << reply.dump();
  receipt();
  EXPECT_TRUE(std::filesystem::exists(log)) << "the enable ran its connection test";
  EXPECT_EQ(rows()[0]["enabled"], true);
}

TEST_F(McpCards, AFailedTestChangesNothingAndAnOauthServerIsSavedDisabled) {
  Json base = {{"id", "m_a"},
               {"label", "a"},
               {"transport", "stdio"},
               {"enabled", false},
               {"command", (scratch.path() / "no-such-program").string()},
               {"args", Json::array()}};
  ASSERT_TRUE(config().write(Json::array({base})));
  Json test = propose({{"category", "mcp"}, {"operation", "test"}, {"targetId", "m_a"}});
  Json reply = answer({{"id", test["id"]}});
  EXPECT_EQ(reply["error"]["message"], texts::kTestFailed) << reply.dump();
  EXPECT_EQ(answer({{"id", test["id"]}, {"cancel", true}})["result"]["text"], app_config::texts::kCancelled);
  receipt();

  Json save = propose({{"category", "mcp"},
                       {"operation", "save"},
                       {"values", {{"label", "remote"}, {"url", "http://127.0.0.1:9/mcp"}, {"oauth", true}}}});
  reply = answer({{"id", save["id"]}, {"values", form(save["params"], {{"enabled", true}})}});
  EXPECT_EQ(reply["result"]["text"], texts::kSavedDisabled) << reply.dump();
  receipt();
  auto stored = rows();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0], base);
  EXPECT_EQ(stored[1]["enabled"], false);
  EXPECT_EQ(stored[1]["oauth"], true);

  Json plain = propose({{"category", "mcp"},
                        {"operation", "save"},
                        {"values", {{"label", "plain"}, {"url", "http://127.0.0.1:9/mcp"}}}});
  reply = answer({{"id", plain["id"]}, {"values", form(plain["params"], {})}});
  EXPECT_EQ(reply["error"]["message"], texts::kTestFailed);
  EXPECT_EQ(rows().size(), 2u);
  answer({{"id", plain["id"]}, {"cancel", true}});
  receipt();
}

TEST_F(McpCards, ARowChangedMeanwhileIsNotOverwritten) {
  Json base = {{"id", "m_a"},      {"label", "a"},      {"transport", "stdio"},
               {"enabled", false}, {"command", "node"}, {"args", Json::array()}};
  ASSERT_TRUE(config().write(Json::array({base})));
  Json card = propose({{"category", "mcp"}, {"operation", "delete"}, {"targetId", "m_a"}});
  Json changed = base;
  changed["label"] = "b";
  ASSERT_TRUE(config().write(Json::array({changed})));
  Json reply = answer({{"id", card["id"]}});
  EXPECT_EQ(reply["error"]["message"], texts::kChanged) << reply.dump();
  EXPECT_EQ(rows()[0], changed);
  ASSERT_TRUE(config().write(Json::array({base})));
  reply = answer({{"id", card["id"]}});
  EXPECT_EQ(reply["result"]["text"], texts::kUpdated) << reply.dump();
  EXPECT_TRUE(rows().empty());
  receipt();
}

TEST_F(McpCards, TheListShowsNoAddressOrCredential) {
  Json row = {{"id", "m_a"},         {"label", "a"},
              {"transport", "http"}, {"url", "https://secret-host.example/"},
              {"enabled", false},    {"headers", {{"X-Key", "k"}}}};
  auto written = config().write(Json::array({row}));
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(
      app_config::list(nullptr, std::nullopt, R"({"category":"mcp"})", nullptr, t.runtime().stores().cards()->mcp.get())
          .value(),
      R"([{"id":"m_a","name":"a","transport":"http","enabled":false,"oauth":false,"credentialsSet":true}])");
}

}  // namespace
