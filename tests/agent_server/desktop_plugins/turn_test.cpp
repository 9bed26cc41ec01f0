// A plugin installed, configured and enabled through the page's requests, then used by a
// turn on the scripted model: its skill is in the catalog, its executable skill runs after
// approval with its secret setting masked, and a script changed after installation is
// refused; the MCP servers of its mcp.json are mounted while it is enabled.
#include <fstream>

#include <gtest/gtest.h>

#include "agent_server/chat_model/model.hpp"
#include "agent_server/desktop_plugins/desktop_plugins.hpp"
#include "agent_server/mcp/config.hpp"
#include "agent_server/mcp/mounted.hpp"
#include "agent_server/skills/executable.hpp"
#include "agent_server/skills/texts.hpp"
#include "tests/support/runtime_harness.hpp"
#include "tests/support/model_streams.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using runtime_test::chat_answer;
using runtime_test::Json;
namespace json = tovira::platform::json;
using Path = std::filesystem::path;

using tovira::testing::write;

using tovira::testing::tool_stream;

// SetUp writes the echo bundle to a "picked" folder but does not install it, so a test can look at
// the state before and after install_and_enable. Messages go through the runtime as the page would
// send them, and the scripted model's recorded requests show what a turn really offered and
// received.
class PluginTurn : public ::testing::Test {
 protected:
  // Must stay the first member: the two paths below are built from its temporary folder.
  runtime_test::Harness t;
  Path user = t.h.temp().path() / "user";
  Path source = t.h.temp().path() / "picked/Echo Plugin";
  // The same store object is given to the runtime and used directly by the tests, so both read the
  // same installed plugins.
  std::shared_ptr<tovira_app_server::desktop_plugins::Store> store;
  std::string uuid;

  void SetUp() override {
    ASSERT_TRUE(t.runtime().database());
    store = std::make_shared<tovira_app_server::desktop_plugins::Store>(*t.runtime().database());
    // The runtime is replaced here, so the desktop flag and the initialize request have to follow.
    // The skill folders point into the temporary home, which keeps skills of the machine's own
    // user out of the catalog.
    t.runtime() = std::move(t.runtime()).builder().with_skills(user, user / ".tovira").with_plugins(store);
    t.runtime().set_desktop(true);
    t.send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"capabilities":{"userInput":true}}})");
    write(source / "plugin.json", R"({"id":"echo","name":"Echo","permissions":["exec","secrets"],)"
                                  R"("config":{"token":{"type":"string","secret":true,"required":true}}})");
    write(source / "skills/echo/SKILL.md",
          "---\nname: echo\ndescription: Echoes a setting.\n---\nCall the echo tool.\n");
    // The script prints the secret it receives on standard input. Its output is therefore a direct
    // test of masking: an unmasked value would appear in the tool result.
    write(source / "skills/echo/run.py",
          "import json, sys\ndoc = json.load(sys.stdin)\nprint('token is', doc['config']['token'])\n");
    write(source / "skills/echo/manifest.json", R"({"main":"run.py","permissions":["exec","secrets"],)"
                                                R"("config":{"token":{"type":"string","secret":true,"required":true}},)"
                                                R"("tools":[{"name":"echo","description":"Echoes the token."}]})");
  }
  void TearDown() override { t.runtime().turns().interrupt_all(); }

  // The id can be the same each time because `send` hands back the reply to its own request.
  Json request(const std::string& method, const Json& params) {
    return t.send(json::dump(Json{{"jsonrpc", "2.0"}, {"id", 3}, {"method", method}, {"params", params}}));
  }
  // Goes the page's way: install, a switch that must be refused while the token is unset, the
  // token, and the switch again. A failed ASSERT here leaves only this method and not the calling
  // test, which is why callers go on to check that a tool name exists.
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
  // The name the model must use for the echo skill, worked out from a fresh catalog on each call.
  // It is empty while no enabled plugin offers an executable skill, so it also serves to check
  // that a plugin is off or gone.
  std::string tool_name() {
    auto catalog = t.runtime().stores().skills()->catalog(std::nullopt, Json());
    auto tools = tovira_app_server::skills::executable::Tools::discover(*store, catalog);
    return tools.empty() ? std::string() : tools.bindings().at(0).tool_name;
  }
  // Returns the approval request with index `n`, counted from zero over the whole session.
  Json approval(std::size_t n) {
    EXPECT_TRUE(t.wait_for("approval/request", n + 1));
    std::size_t seen = 0;
    for (const auto& e : t.events())
      if (e.value("method", "") == "approval/request" && seen++ == n) return e;
    return Json();
  }
  // The last request to the model repeats the conversation so far, so the results of earlier turns
  // come first and the newest is at the end. The list is empty if the model was never called.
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
  // Three replies for one turn: load the skill's text, run its tool, then finish. Each later reply
  // is used when the result of the call before it has gone back to the model.
  t.models.push(tovira::testing::ScriptedReply::sse(tool_stream("c1", "load_skill", R"({"name":"echo"})")));
  t.models.push(tovira::testing::ScriptedReply::sse(tool_stream("c2", name, "{}")));
  t.models.push(tovira::testing::ScriptedReply::sse(chat_answer("done")));
  ASSERT_TRUE(t.turn_start(session, "r1", "echo it").contains("result"));
  Json asked = approval(0);
  // The first approval of the turn already names the skill's tool, so load_skill ran without
  // asking.
  EXPECT_EQ(asked["params"]["title"], "运行技能 · echo / echo");
  t.runtime().requests().dispatch(
      tovira_app_server::rpc::decode(R"({"jsonrpc":"2.0","id":5,"method":"approval/respond","params":{"id":")" +
                                     asked["id"].get<std::string>() + R"(","approved":true}})"));
  ASSERT_TRUE(t.wait_for("turn/completed", 1, 60));
  auto results = tool_results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].ends_with("Call the echo tool.")) << results[0];
  // The script printed the stored token "tok-123456789", and the model sees the mark in its place.
  EXPECT_EQ(results[1], "token is [REDACTED]");
  // The first request was sent before load_skill ran, so the skill's name and description have to
  // be in the system message from the start for the model to know what it can load.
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
  // Deleted while still enabled: its tool and its catalog entry must go at once, without a
  // switch-off or a new session.
  Json removed = request("plugin/delete", {{"uuid", uuid}});
  EXPECT_EQ(removed["result"]["ok"], true) << removed.dump();
  EXPECT_TRUE(tool_name().empty());
  EXPECT_TRUE(t.runtime().stores().skills()->catalog(std::nullopt, Json()).empty());
}

// The context gauge counts the tool list the turn offers: an enabled plugin's skill adds
// load_skill, read_skill_file and its executable tool to the count, as the model receives them.
TEST_F(PluginTurn, TheContextCountHoldsTheSkillToolsTheTurnOffers) {
  std::string session = start_session();
  auto estimate = [&] {
    Json r = request("session/context", {{"sessionId", session}});
    EXPECT_TRUE(r.contains("result")) << r.dump();
    return r["result"]["estimatedTokens"].get<uint64_t>();
  };
  // Both estimates are taken on the same session with no turn between them, so the difference
  // comes from the plugin alone. The first has to be taken before the install.
  uint64_t before = estimate();
  install_and_enable();
  uint64_t after = estimate();

  // This turn exists to capture the tool list as the model receives it, which is then compared
  // with what the gauge had counted beforehand.
  t.models.push(tovira::testing::ScriptedReply::sse(chat_answer("done")));
  ASSERT_TRUE(t.turn_start(session, "r1", "hello").contains("result"));
  ASSERT_TRUE(t.wait_for("turn/completed", 1, 60));
  Json offered = t.models.calls().at(0).json();
  Json added = Json::array();
  for (const Json& tool : offered["tools"]) {
    const Json& f = tool["function"];
    std::string name = f["name"];
    if (name != "load_skill" && name != "read_skill_file" && !name.starts_with("skill__")) continue;
    // The gauge counts a tool as name, description and parameters, so these are taken out of the
    // "function" wrapper of the chat request. Counting the wrapper as well would make the expected
    // number too large.
    Json d = Json::object();
    d["name"] = name;
    d["description"] = f["description"];
    d["parameters"] = f["parameters"];
    added.push_back(std::move(d));
  }
  ASSERT_EQ(added.size(), 3u) << json::dump(offered["tools"]).substr(0, 3000);
  // The equality is exact, so anything else the plugin added to the count would break it. The
  // numbers are unsigned: if `after` were smaller, the difference would wrap to a huge value and
  // the check would still fail.
  EXPECT_EQ(after - before, tovira_app_server::chat_model::estimate_value(added));
}

TEST_F(PluginTurn, AScriptChangedAfterInstallationIsRefused) {
  install_and_enable();
  std::string name = tool_name();
  ASSERT_FALSE(name.empty());
  auto installed = store->installed();
  ASSERT_TRUE(installed && !installed->empty());
  // Changes the installed copy and not the picked folder, since the copy is what runs. The file
  // then no longer matches what was recorded for it at installation.
  write(installed->at(0).canonical / "run.py", "print('changed')\n");
  std::string session = start_session();
  t.models.push(tovira::testing::ScriptedReply::sse(tool_stream("c1", name, "{}")));
  t.models.push(tovira::testing::ScriptedReply::sse(chat_answer("done")));
  ASSERT_TRUE(t.turn_start(session, "r1", "echo it").contains("result"));
  // The tool is still offered and approval is still asked for. The refusal comes when the approved
  // call is about to run, so a change made after the turn has started can be caught as well.
  Json asked = approval(0);
  t.runtime().requests().dispatch(
      tovira_app_server::rpc::decode(R"({"jsonrpc":"2.0","id":5,"method":"approval/respond","params":{"id":")" +
                                     asked["id"].get<std::string>() + R"(","approved":true}})"));
  ASSERT_TRUE(t.wait_for("turn/completed", 1, 60));
  auto results = tool_results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], std::string("错误：") + tovira_app_server::skills::texts::kSkillChanged);
}

// With Code Mode on, what the scripts' catalog lists a script can call: the executable skill
// (after the same approval) and the configuration cards answer the cell as they answer the
// model, instead of "not offered".
TEST_F(PluginTurn, CodeModeCellsCallTheSkillAndCardToolsTheirCatalogLists) {
  // The runtime is rebuilt once more, so the desktop flag is set again afterwards. The schedules
  // file backs the 'schedule' category that the script lists, and the worker is the program that
  // runs the cell.
  t.runtime() = std::move(t.runtime())
                    .builder()
                    .with_schedules(t.h.temp().path() / "schedules.json")
                    .with_code_worker(Path(TOVIRA_BINARY_DIR) / "desktop" / "tovira");
  t.runtime().set_desktop(true);
  install_and_enable();
  std::string name = tool_name();
  ASSERT_FALSE(name.empty());
  Json params = {
      {"model", {{"model", "m"}, {"baseUrl", t.models.base_url() + "/v1"}, {"apiProtocol", "chat-completions"}}},
      {"approvalPolicy", "on-write"},
      {"codeMode", true}};
  auto started = t.send(R"({"jsonrpc":"2.0","id":1,"method":"session/start","params":)" + json::dump(params) + "}");
  std::string session = started["result"]["sessionId"];
  // For each tool the script writes one of three texts: not listed, answered or failed. The catch
  // keeps a failure of the first tool from hiding the result of the second, so a single run
  // reports on both.
  std::string code = "for (const [n, args] of [['" + name +
                     "', {}], ['app_config_list', {category: 'schedule'}]]) {\n"
                     "  if (!ALL_TOOLS.some((t) => t.name === n)) { text(n + ' not listed'); continue; }\n"
                     "  try { const r = await tools[n](args); text(n + ' answered ' + JSON.stringify(r)); }\n"
                     "  catch (e) { text(n + ' failed ' + e.message); }\n"
                     "}";
  // The model makes one call, `exec`. The two tools are called from inside the cell, which is why
  // one tool result is expected below and not three.
  t.models.push(tovira::testing::ScriptedReply::sse(
      tool_stream("c1", "exec", json::dump(Json{{"title", "both"}, {"code", code}}))));
  t.models.push(tovira::testing::ScriptedReply::sse(chat_answer("done")));
  ASSERT_TRUE(t.turn_start(session, "r1", "use them").contains("result"));
  Json asked = approval(0);
  EXPECT_EQ(asked["params"]["title"], "运行技能 · echo / echo");
  t.runtime().requests().dispatch(
      tovira_app_server::rpc::decode(R"({"jsonrpc":"2.0","id":5,"method":"approval/respond","params":{"id":")" +
                                     asked["id"].get<std::string>() + R"(","approved":true}})"));
  ASSERT_TRUE(t.wait_for("turn/completed", 1, 60));
  auto results = tool_results();
  ASSERT_EQ(results.size(), 1u);
  const std::string& out = results[0];
  // JSON.stringify puts quotes around the returned string, hence the quotes in the expected text.
  // The token is masked on this route as well.
  EXPECT_NE(out.find(name + " answered \"token is [REDACTED]\""), std::string::npos) << out;
  EXPECT_NE(out.find("app_config_list answered"), std::string::npos) << out;
  EXPECT_EQ(out.find("not listed"), std::string::npos) << out;
  EXPECT_EQ(out.find("当前会话不提供此工具"), std::string::npos) << out;
}

// The reference MCP server declared by a plugin's mcp.json: mounted only while the plugin is
// enabled, its tool called through approval with the key masked; a changed server row is a
// new connection, and switching the plugin off retires the pooled one.
TEST_F(PluginTurn, AnEnabledPluginsMcpServersAreMountedInEveryTurn) {
  const Path everything =
      Path(TOVIRA_SOURCE_DIR) / "tests/support/mcp/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  ASSERT_TRUE(std::filesystem::exists(everything)) << "run scripts/install-deps";
  // The key goes into the server's environment next to an ordinary GREETING. Seeing one masked and
  // the other in full shows that masking is selective and that the real server process received
  // both.
  const std::string key = "sk-plugin-key-0123456789";
  Path bundle = t.h.temp().path() / "picked/Everything Plugin";
  write(bundle / "plugin.json", R"({"id":"everything","name":"Everything","permissions":["process.execute"]})");
  Json declared = {{"mcpServers",
                    {{"everything",
                      {{"command", "node"},
                       {"args", Json::array({everything.string(), "stdio"})},
                       {"env", {{"EXAMPLE_API_KEY", key}, {"GREETING", "hello-one"}}}}}}}};
  write(bundle / "mcp.json", declared.dump());
  Json installed = request("plugin/install", {{"path", bundle.string()}});
  ASSERT_TRUE(installed.contains("result")) << installed.dump();
  std::string plugin = installed["result"]["uuid"];
  EXPECT_EQ(installed["result"]["mcp"], 1);
  // Filled in after the plugin is enabled, because the name is derived from the id of the stored
  // server row. The lambdas below capture it by reference and so see the later value.
  std::string tool;
  std::size_t first_call = 0;
  // Whether a model request of the last turn offered the tool.
  auto offered = [&] {
    // Starts at `first_call`, so requests of earlier turns, which may have offered the tool, do
    // not count for the last one.
    auto calls = t.models.calls();
    for (std::size_t i = first_call; i < calls.size(); ++i) {
      Json body = calls[i].json();
      for (const Json& d : body["tools"])
        if (d["function"]["name"] == tool) return true;
    }
    return false;
  };
  auto pooled = [&] { return t.runtime().stores().mcp_config()->with_pool([](auto& pool) { return pool.size(); }); };
  std::string session = start_session();
  std::size_t turns = 0, asked = 0;
  // Runs one whole turn, with or without a call of the plugin's tool, and keeps `turns`, `asked`
  // and `first_call` up to date for the lambdas and for the next turn.
  auto turn_calling = [&](bool calls) {
    using tovira::testing::ScriptedReply;
    first_call = t.models.calls().size();
    if (calls) {
      // The call goes to the request that defines the server's tools, the answer to the one
      // that carries its result; no request goes out without them only to be dropped.
      std::string defined = R"("name":")" + tool + R"(","description")";
      // `turns` is increased at the end of a turn, so the second turn uses "c1" and the third
      // "c2". The history of the third turn still holds the result for "c1". With a repeated id
      // that old result would match, and the closing answer would be given before the tool was
      // called.
      std::string id = "c" + std::to_string(turns);
      ScriptedReply call = ScriptedReply::sse(tool_stream(id, tool, "{}"));
      ScriptedReply answer = ScriptedReply::sse(chat_answer("done"));
      call.when = defined;
      // The same text excludes one reply and selects the other, so as soon as this turn's result
      // is in the request the script moves from the call to the answer.
      call.unless = answer.when = R"("tool_call_id":")" + id + "\"";
      t.models.push({call, answer});
    } else {
      t.models.push(ScriptedReply::sse(chat_answer("done")));
    }
    ASSERT_TRUE(t.turn_start(session, "r" + std::to_string(turns), "look").contains("result"));
    if (calls) {
      // `asked` goes up only in turns that call the tool, so it is the index of the next approval
      // and not the turn number.
      Json question = approval(asked++);
      EXPECT_EQ(question["params"]["title"], "调用 MCP 工具 · everything · printEnv");
      t.runtime().requests().dispatch(
          tovira_app_server::rpc::decode(R"({"jsonrpc":"2.0","id":5,"method":"approval/respond","params":{"id":")" +
                                         question["id"].get<std::string>() + R"(","approved":true}})"));
    }
    ASSERT_TRUE(t.wait_for("turn/completed", ++turns, 60));
    // A calling turn takes two requests, one answered with the call and one carrying its result. A
    // third would mean that the model was asked an extra time.
    EXPECT_EQ(t.models.calls().size() - first_call, calls ? 2u : 1u);
  };

  // Installed plugins start disabled: nothing of theirs is mounted.
  turn_calling(false);
  EXPECT_FALSE(offered());
  EXPECT_EQ(pooled(), 0u);

  Json on = request("plugin/toggle", {{"uuid", plugin}, {"enabled", true}});
  ASSERT_EQ(on["result"]["ok"], true) << on.dump();
  Json contributed = request("plugin/contributions", Json::object());
  ASSERT_TRUE(contributed["result"]["mcpServers"].contains("everything")) << contributed.dump();
  // Named after the stored server row, which the page shows among the contributions.
  std::string id = contributed["result"]["mcpServers"]["everything"]["id"];
  EXPECT_TRUE(id.starts_with("plugin:")) << id;
  // Built with the same function and the stored row's id, so the test does not have to repeat how
  // tool names are formed.
  tool = tovira_app_server::mcp::function_name(id, "everything", "printEnv", tovira_app_server::mcp::Redactor());
  turn_calling(true);
  EXPECT_TRUE(offered());
  auto results = tool_results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(results[0].find(R"("GREETING": "hello-one")"), std::string::npos) << results[0].substr(0, 400);
  EXPECT_NE(results[0].find(R"("EXAMPLE_API_KEY": "[REDACTED]")"), std::string::npos);
  EXPECT_EQ(results[0].find(key), std::string::npos);
  EXPECT_EQ(pooled(), 1u);

  // The stored row changes underneath: its fingerprint differs, so the next turn connects
  // anew and the server sees the new environment.
  {
    // Written straight to the table, past the requests, so nothing announces the change. The next
    // turn has to find it by comparing the row with its pooled connection.
    auto db =
        tovira::platform::sqlite::Connection::open(*t.runtime().database(), tovira::platform::sqlite::Open::ReadWrite);
    ASSERT_TRUE(db);
    Json env = {{"EXAMPLE_API_KEY", key}, {"GREETING", "hello-two"}};
    ASSERT_TRUE(db->execute("UPDATE mcp_servers SET env=?1 WHERE plugin_uuid=?2", env.dump(), plugin));
  }
  turn_calling(true);
  results = tool_results();
  ASSERT_EQ(results.size(), 2u);  // the earlier turn's result stays in the history
  EXPECT_NE(results[1].find(R"("GREETING": "hello-two")"), std::string::npos) << results[1].substr(0, 400);
  // Still one connection: the new one has taken the place of the old, which would otherwise make
  // two.
  EXPECT_EQ(pooled(), 1u);

  // Switching the plugin off retires its pooled connection at once; the next turn offers
  // none of its tools.
  Json off = request("plugin/toggle", {{"uuid", plugin}, {"enabled", false}});
  ASSERT_EQ(off["result"]["ok"], true) << off.dump();
  EXPECT_EQ(pooled(), 0u);
  turn_calling(false);
  EXPECT_FALSE(offered());
}

// The plugins' servers are mounted beside the file's: a write of the file, from the page or
// from a configuration card, keeps their pooled connections (a call may be running on one)
// and retires only the file rows it changed.
TEST_F(PluginTurn, WritingTheServerFileKeepsThePluginsPooledConnections) {
  const Path everything =
      Path(TOVIRA_SOURCE_DIR) / "tests/support/mcp/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  ASSERT_TRUE(std::filesystem::exists(everything)) << "run scripts/install-deps";
  Path bundle = t.h.temp().path() / "picked/Everything Plugin";
  write(bundle / "plugin.json", R"({"id":"everything","name":"Everything","permissions":["process.execute"]})");
  Json declared = {{"mcpServers", {{"everything", {{"command", "node"}, {"args", {everything.string(), "stdio"}}}}}}};
  write(bundle / "mcp.json", declared.dump());
  Json installed = request("plugin/install", {{"path", bundle.string()}});
  ASSERT_TRUE(installed.contains("result")) << installed.dump();
  ASSERT_EQ(request("plugin/toggle", {{"uuid", installed["result"]["uuid"]}, {"enabled", true}})["result"]["ok"], true);
  auto config = t.runtime().stores().mcp_config();
  // Runs the same server program as the plugin does but as a row of the file, so the pool holds
  // one connection of each origin and the test can tell which one a write affects.
  Json file_row = {{"id", "file-one"}, {"label", "File One"}, {"transport", "stdio"},
                   {"enabled", true},  {"command", "node"},   {"args", {everything.string(), "stdio"}}};
  ASSERT_TRUE(config->write(Json::array({file_row})));

  std::string session = start_session();
  // Mounted directly and not through a turn, so that the test itself holds the mounted tools while
  // the file is being written.
  auto mounted = t.executor_.block_on(config->mount(session, Json()));
  ASSERT_TRUE(mounted);
  auto failures = mounted->failures();
  // There is an entry for each of the two servers, and an empty status means that it connected.
  // The size check is needed because the loop alone would also pass on an empty list.
  ASSERT_EQ(failures.size(), 2u);
  for (const auto& [name, status] : failures) EXPECT_EQ(status, "") << name;
  auto pooled_ids = [&] {
    return config->with_pool([](tovira_app_server::mcp::reuse::Pool& pool) { return pool.size(); });
  };
  ASSERT_EQ(pooled_ids(), 2u);
  auto plugin_tool = [&] {
    for (const Json& d : mounted->definitions()) {
      std::string name = d["name"];
      // The prefix holds the plugin server's label, which keeps out the echo tool of "File One".
      // The rest of the name depends on the row, so it is not compared.
      if (name.starts_with("mcp__everything__echo_")) return mounted->get(name);
    }
    return std::shared_ptr<tovira_app_server::turn::McpTool>();
  };
  auto tool = plugin_tool();
  ASSERT_TRUE(tool);

  // Through the page: the same file row plus a new disabled one.
  Json disabled = {{"id", "file-two"}, {"label", "File Two"}, {"transport", "stdio"}, {"enabled", false}};
  Json frame = {{"jsonrpc", "2.0"}, {"id", 4}, {"method", "mcp/write"}};
  frame["params"] = {{"servers", Json::array({file_row, disabled})}};
  auto d = t.runtime().requests().dispatch(tovira_app_server::rpc::decode(json::dump(frame)));
  // This request is not answered at once: `later` holds the work still to do. It has to be run to
  // its end on the executor before the pool is looked at, or the check could come before the
  // write.
  ASSERT_TRUE(d.later);
  Json written = t.executor_.block_on((*d.later)(t.executor_, {}));
  ASSERT_TRUE(written.contains("result")) << written.dump();
  EXPECT_EQ(pooled_ids(), 2u);
  EXPECT_EQ(tool->check_available(), std::nullopt);

  // An edit of the file's row retires that row's connection only.
  file_row["label"] = "File One Renamed";
  ASSERT_TRUE(config->write(Json::array({file_row})));
  EXPECT_EQ(pooled_ids(), 1u);
  EXPECT_EQ(tool->check_available(), std::nullopt);
  // A real call through the tool obtained before both writes shows that its connection still
  // works, which is more than its being reported as available.
  auto echoed = t.executor_.block_on(tool->call(Json{{"message", "still here"}}, false));
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_NE(echoed->text.find("still here"), std::string::npos) << echoed->text;
}

}  // namespace
