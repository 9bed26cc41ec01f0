// A paired phone's MCP servers through the real runtime with the phone bridge: the phone's
// side is stood in for by its saved connections in the plugin settings table and by the
// session's "mcpServers" selection, its server by the SDK's own server over HTTPS on
// loopback. The turn mounts the phone's servers (not the desktop's), names and masks them,
// reports every refused member, and the page's test of a phone-side definition answers
// with its English texts.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "agent_server/mcp/config.hpp"
#include "agent_server/mcp/mobile.hpp"
#include "agent_server/mcp/mounted.hpp"
#include "agent_server/plugin_configs/plugin_configs.hpp"
#include "platform/process/process.hpp"
#include "tests/agent_server/mcp/support.hpp"
#include "tests/support/certs/test_ca.hpp"
#include "tests/support/model_streams.hpp"
#include "tests/support/runtime_harness.hpp"

namespace {

namespace json = tovira::platform::json;
namespace mcp = tovira_app_server::mcp;
namespace mtexts = tovira_app_server::mcp::mobile::texts;
namespace process = tovira::platform::process;
using mcp_test::Json;
using Path = std::filesystem::path;

// The fixture runs the real runtime with the phone bridge switched on, a scripted model and a
// child HTTPS server whose address is kept in url. Tests write saved connections straight into the
// settings database, pass a selection when they start a session, and then either run a turn, mount
// directly or send one request with ask. SetUp has to finish before any of that, as it replaces
// the runtime and makes the server's certificate acceptable to it.
class PhoneMcp : public ::testing::Test {
 protected:
  void SetUp() override {
    // The runtime is moved through its builder and assigned back, so this comes first: the stores
    // and the database used below must be those of the rebuilt runtime.
    t.runtime() = std::move(t.runtime()).builder().with_phone_bridge();
    ASSERT_TRUE(t.runtime().stores().mcp_config());
    ASSERT_TRUE(t.runtime().database());
    // The server's certificate is signed by the test CA, which the system does not know; without
    // this file the https connections of the tests would fail verification.
    t.runtime().stores().mcp_config()->set_extra_ca_file(tovira::testing::test_certificates().ca_file);
    url = serve_https();
    ASSERT_FALSE(url.empty());
  }
  void TearDown() override {
    // Turns are stopped while the server handle still exists, so that none is left calling a
    // server that is going away.
    t.runtime().turns().interrupt_all();
    server_.reset();
  }

  // The SDK server over HTTPS with a certificate of the test CA.
  std::string serve_https() {
    Path dir = t.h.temp().path() / "phone-server";
    std::filesystem::create_directories(dir);
    const auto& certs = tovira::testing::test_certificates();
    std::ofstream(dir / "cert.pem") << certs.server_chain_pem;
    std::ofstream(dir / "key.pem") << certs.server_key_pem;
    process::SpawnOptions o;
    o.program = "node";
    // The last argument is the path of the file through which the child reports the port it
    // listens on.
    o.args = {(mcp_test::servers_dir() / "sdk_server.mjs").string(), "https", (dir / "port").string()};
    // The environment is inherited and then extended, so that node is still found through PATH.
    o.env = process::Environment::inherit();
    o.env.set("MCP_TLS_CERT", (dir / "cert.pem").string());
    o.env.set("MCP_TLS_KEY", (dir / "key.pem").string());
    o.stdout_mode = process::Stdio::Null;
    o.stderr_mode = process::Stdio::Null;
    auto child = process::Child::spawn(t.executor_.io_context().get_executor(), std::move(o));
    // An empty address is the failure signal; SetUp asserts on it and the test body does not run.
    if (!child) return "";
    server_.emplace(std::move(*child));
    // Waits at most 500 times 20 ms, about ten seconds, for the port file to appear.
    for (int i = 0; i < 500 && !std::filesystem::exists(dir / "port"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The file can exist a moment before its content is written, and reading it too early would
    // give an address without a port.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return "https://127.0.0.1:" + mcp_test::read_file(dir / "port") + "/mcp";
  }

  // What the phone's bridge keeps for a saved connection: its parameters, sealed.
  void save_connection(const std::string& id, const Json& saved) {
    const Path& db = *t.runtime().database();
    // Two checks are needed: the open may fail, and it may succeed without yielding a connection.
    auto conn = tovira_app_server::plugin_configs::open(db, true);
    ASSERT_TRUE(conn && *conn);
    // BEGIN IMMEDIATE takes SQLite's write lock at once, so the schema and the field are written
    // together or not at all. A failed ASSERT here leaves only this helper, not the test that
    // called it.
    ASSERT_TRUE((*conn)->exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE(tovira_app_server::plugin_configs::ensure_schema(**conn));
    ASSERT_TRUE(tovira_app_server::plugin_configs::write_field(db, **conn, {"mobile-mcp", id, "connection"},
                                                               json::dump(saved), true));
    ASSERT_TRUE((*conn)->exec("COMMIT"));
  }

  // The selection travels in the session's own parameters, so it is fixed before the first turn;
  // the model address points at the scripted model.
  std::string start_session(const Json& selection) {
    Json params = {
        {"model", {{"model", "m"}, {"baseUrl", t.models.base_url() + "/v1"}, {"apiProtocol", "chat-completions"}}},
        {"approvalPolicy", "bypass"},
        {"mcpServers", selection}};
    Json r = t.send(json::dump(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "session/start"}, {"params", params}}));
    return r["result"]["sessionId"];
  }

  Json ask(const std::string& method, const Json& params) {
    Json frame = {{"jsonrpc", "2.0"}, {"id", 9}, {"method", method}, {"params", params}};
    // A dispatched request either carries its response already or leaves work to be run later. The
    // later part is run to its end on the harness's executor, so callers see both kinds alike; a
    // request with neither gives a null value.
    auto d = t.runtime().requests().dispatch(tovira_app_server::rpc::decode(json::dump(frame)));
    return d.later ? t.executor_.block_on((*d.later)(t.executor_, {})) : (d.response ? *d.response : Json());
  }

  runtime_test::Harness t;
  std::string url;

 private:
  // Declared after t because members are destroyed in reverse order: the child was spawned on the
  // executor of t and must go before it.
  std::optional<process::Child> server_;
};

// One session selects nine servers, of which two can be mounted, and a scripted model calls one
// tool on each. The status must then give a reason for each of the other seven, and neither header
// key may show up in the events.
TEST_F(PhoneMcp, ATurnMountsThePhonesServersAndNotTheDesktops) {
  // The two keys differ, so a leak can be traced to the saved connection or to the inline
  // definition.
  const std::string saved_key = "phone-saved-key-0123456789";
  const std::string inline_key = "phone-inline-key-987654321";
  save_connection(
      "docs-1",
      {{"id", "docs-1"}, {"url", "  " + url + "  "}, {"headers", {{"X-Api-Key", saved_key}}}, {"enabled", true}});
  // The switch in the saved connection counts: this one is reported as kDisabled.
  save_connection("off-1", {{"id", "off-1"}, {"url", url}, {"enabled", false}});
  // The id inside the value disagrees with the id it is stored under, which is reported as kStore
  // instead of being mounted.
  save_connection("other-1", {{"id", "someone-else"}, {"url", url}, {"enabled", true}});
  // The desktop's own server file: not what a phone's turn mounts.
  ASSERT_TRUE(t.runtime().stores().mcp_config()->write(
      Json::array({mcp_test::raw_row("desk", "plain", t.h.temp().path() / "desk.log", "Desktop")})));

  // Inline is mounted in spite of its "enabled": false, unlike the saved off-1. The rest each
  // break one thing: a missing connection, an id with a dot, an http address, a header the client
  // sets itself, a value that is no object.
  Json selection = {{"Phone Docs", {{"mobileConnection", "docs-1"}}},
                    {"Inline", {{"url", url}, {"headers", {{"X-Api-Key", inline_key}}}, {"enabled", false}}},
                    {"Off", {{"mobileConnection", "off-1"}}},
                    {"Gone", {{"mobileConnection", "missing-1"}}},
                    {"Mixed Up", {{"mobileConnection", "other-1"}}},
                    {"Dotted", {{"mobileConnection", "a.b"}}},
                    {"Plain HTTP", {{"url", "http://127.0.0.1:9/mcp"}}},
                    {"Managed", {{"url", url}, {"headers", {{"Content-Type", "text/plain"}}}}},
                    {"Not An Object", 7}};
  std::string session = start_session(selection);
  ASSERT_FALSE(session.empty());

  // The names are built with the same function the product code offers, so the scripted calls must
  // match what the mount put in front of the model; the check on the offered tools confirms it.
  std::string reveal = mcp::function_name("Phone Docs", "Phone Docs", "reveal", mcp::Redactor());
  std::string lookup = mcp::function_name("Inline", "Inline", "lookup", mcp::Redactor());
  using tovira::testing::ScriptedReply;
  // The replies are used in order, one for each model request: a call of reveal, a call of lookup
  // once the first result is back, then the closing answer.
  t.models.push(ScriptedReply::sse(tovira::testing::tool_stream("c1", reveal, "{}")));
  t.models.push(ScriptedReply::sse(tovira::testing::tool_stream("c2", lookup, R"({"word":"plum"})")));
  t.models.push(ScriptedReply::sse(runtime_test::chat_answer("done")));
  ASSERT_TRUE(t.turn_start(session, "r1", "use the phone").contains("result"));
  ASSERT_TRUE(t.wait_for("turn/completed", 1, 60));
  Json closing = t.last("turn/completed");
  EXPECT_EQ(closing["params"].value("error", Json()), Json()) << closing.dump();

  Json updated = t.last("session/toolsUpdated")["params"];
  // An empty string means mounted; any other text is the reason the member was left out. Comparing
  // the whole object also catches a member that is missing or one too many, such as the desktop's
  // row.
  EXPECT_EQ(updated["mcpStatus"], Json::object({{"Dotted", mtexts::kInvalid},
                                                {"Gone", mtexts::kRemoved},
                                                {"Inline", ""},
                                                {"Managed", "content-type is managed by the MCP client"},
                                                {"Mixed Up", mtexts::kStore},
                                                {"Not An Object", mtexts::kInvalid},
                                                {"Off", mtexts::kDisabled},
                                                {"Phone Docs", ""},
                                                {"Plain HTTP", mtexts::kEndpoint}}))
      << updated.dump();
  // One model request per round: nothing was sent ahead and thrown away.
  auto calls = t.models.calls();
  // Two rounds with a tool call and one with the answer make three; a fourth would be a request
  // sent before the mount was ready.
  ASSERT_EQ(calls.size(), 3u);
  std::string offered = calls.back().json()["tools"].dump();
  EXPECT_NE(offered.find(reveal), std::string::npos);
  EXPECT_NE(offered.find(lookup), std::string::npos);
  EXPECT_EQ(offered.find("mcp__Desktop__"), std::string::npos) << "the desktop's file rows are not mounted";

  // The last request repeats the whole conversation, so it holds both tool results in the order of
  // the calls.
  std::vector<std::string> results;
  Json last = calls.back().json();
  for (const Json& m : last["messages"])
    if (m.value("role", "") == "tool") results.push_back(m["content"]);
  ASSERT_EQ(results.size(), 2u);
  // The phone's header reached its server and came back masked.
  EXPECT_EQ(results[0], "env= header=[REDACTED]");
  EXPECT_EQ(results[1], "found plum");
  // All events are searched as one text, which covers the status, the tool results and anything
  // else sent to the page.
  std::string everything = json::dump(Json(t.events()));
  EXPECT_EQ(everything.find(saved_key), std::string::npos);
  EXPECT_EQ(everything.find(inline_key), std::string::npos);
  // Each session keeps its own connections to the phone's servers.
  EXPECT_EQ(t.runtime().stores().mcp_config()->with_pool([](auto& pool) { return pool.size(); }), 2u);
}

// The desktop's file and plugins are not what a phone's turns mount: changing them leaves
// the phone sessions' pooled connections, and a call running on one, alone; a session's
// own selection still decides what of its connections is kept.
TEST_F(PhoneMcp, ChangingTheDesktopsRowsLeavesThePhonesConnectionsAlone) {
  auto config = t.runtime().stores().mcp_config();
  Json selection = {{"Inline", {{"url", url}, {"headers", {{"X-Api-Key", "phone-inline-key-24680"}}}}}};
  // The mount is made directly, without a turn, so that the test can hold on to one tool while the
  // configuration changes around it.
  auto mounted = t.executor_.block_on(config->mount("phone-session-1", selection));
  ASSERT_TRUE(mounted);
  auto tool = mounted->get(mcp::function_name("Inline", "Inline", "lookup", mcp::Redactor()));
  ASSERT_TRUE(tool);
  auto pooled = [&] { return config->with_pool([](auto& pool) { return pool.size(); }); };
  ASSERT_EQ(pooled(), 1u);

  // Each change of the desktop's own rows: the file written, the plugins changed.
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"the file written",
       [&] {
         ASSERT_TRUE(config->write(
             Json::array({mcp_test::raw_row("desk", "plain", t.h.temp().path() / "desk.log", "Desktop")})));
       }},
      {"the plugins changed", [&] { (void)config->change_plugins([] { return true; }); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    change();
    // The count alone would not show that it is still the same connection; the tool taken before
    // the change must also be available and answer a real call.
    EXPECT_EQ(pooled(), 1u);
    EXPECT_EQ(tool->check_available(), std::nullopt);
    auto found = t.executor_.block_on(tool->call(Json{{"word", "fig"}}, false));
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->text, "found fig");
  }

  // The session's next mount without the server retires its connection.
  (void)t.executor_.block_on(config->mount("phone-session-1", Json::object()));
  // An empty selection for the same session id empties the pool, and the tool still held from the
  // earlier mount now gives a reason why it can't be used.
  EXPECT_EQ(pooled(), 0u);
  EXPECT_NE(tool->check_available(), std::nullopt);
}

TEST_F(PhoneMcp, TheTestOfAPhoneSideDefinitionAnswersWithItsTexts) {
  Json ok = ask("mcp/probe", {{"id", "docs-1"}, {"url", url}, {"headers", {{"X-Api-Key", "phone-key-55555"}}}});
  ASSERT_TRUE(ok.contains("result")) << ok.dump();
  EXPECT_EQ(ok["result"]["ok"], true) << ok.dump();
  std::vector<std::string> names;
  for (const Json& tool : ok["result"]["tools"]) names.push_back(tool["name"]);
  // The order is part of the check, and it makes the first entry, whose readOnly flag is read
  // next, the lookup tool.
  EXPECT_EQ(names, (std::vector<std::string>{"lookup", "reveal"}));
  EXPECT_EQ(ok["result"]["tools"][0]["readOnly"], true);
  EXPECT_TRUE(ok["result"]["durationMs"].is_number_integer());

  struct Case {
    const char* name;
    Json params;
    const char* error;
  };
  // Most addresses point at a port where nobody listens, yet only the last, well-formed one ends
  // in kProbeFailed. The others must get their own text, which shows that they were refused for
  // their form and not for a failed connection.
  const Case cases[] = {
      {"a url of the wrong type", {{"url", 5}}, mtexts::kInvalid},
      {"plain http", {{"url", "http://127.0.0.1:9/mcp"}}, mtexts::kEndpoint},
      {"a login in the address", {{"url", "https://user:pw@127.0.0.1:9/mcp"}}, mtexts::kEndpoint},
      {"a placeholder", {{"url", "https://127.0.0.1:9/{tenant}/mcp"}}, mtexts::kEndpoint},
      {"thirteen headers",
       {{"url", url},
        {"headers",
         [] {
           Json h = Json::object();
           // Gives X-H0 to X-H12, thirteen distinct names, so none is merged with another and the
           // count is what gets refused.
           for (int i = 0; i < 13; ++i) h["X-H" + std::to_string(i)] = "v";
           return h;
         }()}},
       mtexts::kTooManyHeaders},
      {"a session header", {{"url", url}, {"headers", {{"Mcp-Session-Id", "x"}}}}, mtexts::kBadHeader},
      {"nobody listening", {{"url", "https://127.0.0.1:9/mcp"}}, mtexts::kProbeFailed},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Json failed = ask("mcp/probe", k.params);
    // A failed probe is still a successful request: the reason is in the result beside "ok":
    // false, not in a JSON-RPC error.
    ASSERT_TRUE(failed.contains("result")) << failed.dump();
    EXPECT_EQ(failed["result"]["ok"], false);
    EXPECT_EQ(failed["result"]["error"], k.error) << failed.dump();
  }
  // The saved rows of the desktop's own card are still tested as rows.
  Json row = mcp_test::raw_row("desk", "plain", t.h.temp().path() / "desk.log", "Desktop");
  // The definition sits under "server" here, while the phone's form has its url at the top level
  // of the params.
  Json desk = ask("mcp/probe", {{"server", row}});
  EXPECT_EQ(desk["result"]["ok"], true) << desk.dump();
}

}  // namespace
