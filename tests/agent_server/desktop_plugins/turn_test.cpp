// A plugin installed, configured and enabled through the page's requests, then used by a
// turn on the scripted model: its skill is in the catalog, its executable skill runs after
// approval with its secret setting masked, and a script changed after installation is
// refused.
#include <fstream>

#include <gtest/gtest.h>

#include "agent_server/desktop_plugins/desktop_plugins.hpp"
#include "agent_server/skills/executable.hpp"
#include "agent_server/skills/texts.hpp"
#include "tests/agent_server/runtime/harness.hpp"

namespace {

using runtime_test::chat_answer;
using runtime_test::Json;
namespace json = tovira::platform::json;
using Path = std::filesystem::path;

void write(const Path& p, const std::string& body) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << body;
}

std::string tool_stream(const std::string& id, const std::string& name, const std::string& arguments) {
  Json call = {
      {"index", 0}, {"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
  Json first = {
      {"id", "c1"},
      {"choices",
       Json::array({{{"index", 0}, {"delta", {{"role", "assistant"}, {"tool_calls", Json::array({call})}}}}})}};
  std::string out = "data: " + json::dump(first) + "\n\n";
  out += R"(data: {"id":"c1","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"
         "\n\n";
  return out + "data: [DONE]\n\n";
}

class PluginTurn : public ::testing::Test {
 protected:
  runtime_test::Harness t;
  Path user = t.h.temp().path() / "user";
  Path source = t.h.temp().path() / "picked/Echo Plugin";
  std::shared_ptr<tovira_app_server::desktop_plugins::Store> store;
  std::string uuid;

  void SetUp() override {
    ASSERT_TRUE(t.runtime().database());
    store = std::make_shared<tovira_app_server::desktop_plugins::Store>(*t.runtime().database());
    t.runtime() = std::move(t.runtime()).with_skills(user, user / ".tovira").with_plugins(store);
    t.runtime().set_desktop(true);
    t.send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"capabilities":{"userInput":true}}})");
    write(source / "plugin.json", R"({"id":"echo","name":"Echo","permissions":["exec","secrets"],)"
                                  R"("config":{"token":{"type":"string","secret":true,"required":true}}})");
    write(source / "skills/echo/SKILL.md",
          "---\nname: echo\ndescription: Echoes a setting.\n---\nCall the echo tool.\n");
    write(source / "skills/echo/run.py",
          "import json, sys\ndoc = json.load(sys.stdin)\nprint('token is', doc['config']['token'])\n");
    write(source / "skills/echo/manifest.json", R"({"main":"run.py","permissions":["exec","secrets"],)"
                                                R"("config":{"token":{"type":"string","secret":true,"required":true}},)"
                                                R"("tools":[{"name":"echo","description":"Echoes the token."}]})");
  }
  void TearDown() override { t.runtime().interrupt_all(); }

  Json request(const std::string& method, const Json& params) {
    return t.send(json::dump(Json{{"jsonrpc", "2.0"}, {"id", 3}, {"method", method}, {"params", params}}));
  }
  void install_and_enable() {
    Json installed = request("plugin/install", {{"path", source.string()}});
    ASSERT_TRUE(installed.contains("result")) << installed.dump();
    uuid = installed["result"]["uuid"];
    Json refused = request("plugin/toggle", {{"uuid", uuid}, {"enabled", true}});
    EXPECT_EQ(refused["error"]["message"], "请填写插件的必填配置：token");
    Json set = request("plugin/setConfig", {{"uuid", uuid}, {"key", "token"}, {"value", "tok-123456789"}});
    ASSERT_TRUE(set.contains("result")) << set.dump();
    Json on = request("plugin/toggle", {{"uuid", uuid}, {"enabled", true}});
    ASSERT_EQ(on["result"]["ok"], true) << on.dump();
  }
  std::string start_session() {
    Json params = {
        {"model", {{"model", "m"}, {"baseUrl", t.models.base_url() + "/v1"}, {"apiProtocol", "chat-completions"}}},
        {"approvalPolicy", "on-write"}};
    auto r = t.send(R"({"jsonrpc":"2.0","id":1,"method":"session/start","params":)" + json::dump(params) + "}");
    return r["result"]["sessionId"];
  }
  std::string tool_name() {
    auto catalog = t.runtime().skills()->catalog(std::nullopt, Json());
    auto tools = tovira_app_server::skills::executable::Tools::discover(*store, catalog);
    return tools.empty() ? std::string() : tools.bindings().at(0).tool_name;
  }
  Json approval(std::size_t n) {
    EXPECT_TRUE(t.wait_for("approval/request", n + 1));
    std::size_t seen = 0;
    for (const auto& e : t.events())
      if (e.value("method", "") == "approval/request" && seen++ == n) return e;
    return Json();
  }
  std::vector<std::string> tool_results() {
    std::vector<std::string> out;
    auto calls = t.models.calls();
    if (calls.empty()) return out;
    Json body = calls.back().json();
    for (const auto& m : body["messages"])
      if (m.value("role", "") == "tool") out.push_back(m["content"].get<std::string>());
    return out;
  }
};

TEST_F(PluginTurn, AnEnabledPluginsSkillsServeTheNextTurn) {
  EXPECT_TRUE(tool_name().empty());
  install_and_enable();
  std::string name = tool_name();
  ASSERT_FALSE(name.empty());
  std::string session = start_session();
  t.models.push(tovira::testing::ScriptedReply::sse(tool_stream("c1", "load_skill", R"({"name":"echo"})")));
  t.models.push(tovira::testing::ScriptedReply::sse(tool_stream("c2", name, "{}")));
  t.models.push(tovira::testing::ScriptedReply::sse(chat_answer("done")));
  ASSERT_TRUE(t.turn_start(session, "r1", "echo it").contains("result"));
  Json asked = approval(0);
  EXPECT_EQ(asked["params"]["title"], "运行技能 · echo / echo");
  t.runtime().dispatch(R"({"jsonrpc":"2.0","id":5,"method":"approval/respond","params":{"id":")" +
                       asked["id"].get<std::string>() + R"(","approved":true}})");
  ASSERT_TRUE(t.wait_for("turn/completed", 1, 60));
  auto results = tool_results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].ends_with("Call the echo tool.")) << results[0];
  EXPECT_EQ(results[1], "token is [REDACTED]");
  std::string system = t.models.calls().at(0).json()["messages"][0]["content"];
  EXPECT_NE(system.find("- echo: Echoes a setting."), std::string::npos) << system;

  Json listed = request("plugin/list", Json::object());
  std::vector<Json> local;
  bool email = false;
  for (const Json& p : listed["result"]["plugins"]) {
    if (p["source"] == "local") local.push_back(p);
    email = email || p["pluginId"] == "tovira.email";
  }
  // The built-in e-mail plugin is listed beside the installed bundles.
  EXPECT_TRUE(email) << listed.dump();
  ASSERT_EQ(local.size(), 1u) << listed.dump();
  EXPECT_EQ(local[0]["enabled"], true);
  Json removed = request("plugin/delete", {{"uuid", uuid}});
  EXPECT_EQ(removed["result"]["ok"], true) << removed.dump();
  EXPECT_TRUE(tool_name().empty());
  EXPECT_TRUE(t.runtime().skills()->catalog(std::nullopt, Json()).empty());
}

TEST_F(PluginTurn, AScriptChangedAfterInstallationIsRefused) {
  install_and_enable();
  std::string name = tool_name();
  ASSERT_FALSE(name.empty());
  auto installed = store->installed();
  ASSERT_TRUE(installed && !installed->empty());
  write(installed->at(0).canonical / "run.py", "print('changed')\n");
  std::string session = start_session();
  t.models.push(tovira::testing::ScriptedReply::sse(tool_stream("c1", name, "{}")));
  t.models.push(tovira::testing::ScriptedReply::sse(chat_answer("done")));
  ASSERT_TRUE(t.turn_start(session, "r1", "echo it").contains("result"));
  Json asked = approval(0);
  t.runtime().dispatch(R"({"jsonrpc":"2.0","id":5,"method":"approval/respond","params":{"id":")" +
                       asked["id"].get<std::string>() + R"(","approved":true}})");
  ASSERT_TRUE(t.wait_for("turn/completed", 1, 60));
  auto results = tool_results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], std::string("错误：") + tovira_app_server::skills::texts::kSkillChanged);
}

}  // namespace
