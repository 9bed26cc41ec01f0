// What a desktop turn reads of the application's settings (the model service, the search
// engines, the mail account, the installed plugins) is kept between turns, and a change made
// meanwhile is in the very next turn: whether it came through another request of the page or
// from another program writing the database. A model marked as taking no tools is sent none.
#include <gtest/gtest.h>

#include "agent_server/desktop_plugins/desktop_plugins.hpp"
#include "agent_server/mail/desktop.hpp"
#include "tests/support/runtime_harness.hpp"
#include "tests/support/sqlite_shell.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using runtime_test::chat_answer;
using runtime_test::Harness;
using runtime_test::Json;
namespace json = tovira::platform::json;
using Path = std::filesystem::path;

using tovira::testing::write;

// Another program writing the database.
std::string other_program(const Path& database, const std::string& sql) {
  // The shell's output is handed back so that callers can compare it with an empty string, which
  // is what an UPDATE without errors prints.
  return tovira::testing::sqlite_shell(database, sql);
}

// SetUp switches on everything the test later changes: a model service, a search engine, a mail
// account and a plugin with one tool. ask sends a page request and waits for its answer, and turn
// runs one whole turn and returns what the model was sent, so settings are judged by their effect
// on that request.
class SettingsTurns : public ::testing::Test {
 protected:
  Harness t;
  // The runtime, the plugin store and the outside writer all work on this one file.
  Path database;
  int64_t provider = 0;
  int64_t engine = 0;
  std::string plugin;
  // Turns run so far in this test. It doubles as the number of completions and model calls to wait
  // for, so turns must go through turn().
  int turns = 0;

  void SetUp() override {
    ASSERT_TRUE(t.runtime().database());
    database = *t.runtime().database();
    Path user = t.h.temp().path() / "user";
    // The runtime is consumed by its builder and replaced, so the database path has to be copied
    // out before this.
    t.runtime() = std::move(t.runtime())
                      .builder()
                      .with_skills(user, user / ".tovira")
                      .with_plugins(std::make_shared<tovira_app_server::desktop_plugins::Store>(database));
    // Called after the rebuild so that it applies to the runtime the tests use.
    t.runtime().set_desktop(true);
    // The address is that of the scripted model server, which lets the test read the authorization
    // header and the tools of each request.
    Json created = ask("provider/create", {{"name", "Local"},
                                           {"type", "local"},
                                           {"baseUrl", t.models.base_url() + "/v1"},
                                           {"apiKey", "sk-first-key"},
                                           {"enabled", true},
                                           {"models", Json::array({"m"})},
                                           {"apiProtocol", "chat-completions"}});
    ASSERT_TRUE(created.contains("result")) << created.dump();
    provider = created["result"]["id"];
    Json search =
        ask("search/create", {{"provider", "tavily"}, {"baseUrl", "https://api.tavily.com"}, {"apiKey", "k"}});
    ASSERT_TRUE(search.contains("result")) << search.dump();
    engine = search["result"]["id"];
    // The engine has to be enabled here, as the test expects web_search to be offered before it is
    // switched off.
    ASSERT_TRUE(ask("search/update", {{"id", engine}, {"enabled", true}}).contains("result"));
    const std::string email(tovira_app_server::mail::desktop::kPluginUuid);
    Json saved = ask("plugin/saveEmail", {{"uuid", email},
                                          {"changes",
                                           {{"address", "me@example.com"},
                                            {"username", "me@example.com"},
                                            {"password", "pw"},
                                            {"imap_host", "127.0.0.1"},
                                            {"imap_port", "993"},
                                            {"smtp_host", "127.0.0.1"},
                                            {"smtp_port", "465"}}}});
    ASSERT_TRUE(saved.contains("result")) << saved.dump();
    ASSERT_TRUE(ask("plugin/toggle", {{"uuid", email}, {"enabled", true}}).contains("result"));
    // The smallest plugin that offers a tool: a description at the root and one skill whose
    // manifest names the script to run and the tool it provides.
    Path source = t.h.temp().path() / "picked" / "Echo";
    write(source / "plugin.json", R"({"id":"echo","name":"Echo","permissions":["exec"]})");
    write(source / "skills/echo/SKILL.md", "---\nname: echo\ndescription: Echoes.\n---\nCall echo.\n");
    write(source / "skills/echo/run.py", "print('echo')\n");
    write(source / "skills/echo/manifest.json", R"({"main":"run.py","permissions":["exec"],)"
                                                R"("tools":[{"name":"echo","description":"Echoes."}]})");
    Json installed = ask("plugin/install", {{"path", source.string()}});
    ASSERT_TRUE(installed.contains("result")) << installed.dump();
    // The uuid is taken from the answer because both the toggle request and the SQL update find
    // the plugin by it.
    plugin = installed["result"]["uuid"];
    ASSERT_TRUE(ask("plugin/toggle", {{"uuid", plugin}, {"enabled", true}}).contains("result"));
  }
  // Runs after a failed fatal assertion too, so a turn left unfinished is stopped before the
  // harness is destroyed.
  void TearDown() override { t.runtime().turns().interrupt_all(); }

  // A request of the page, its later answer awaited.
  Json ask(const std::string& method, const Json& params) {
    // One fixed id is enough, since each request is answered before the next is sent.
    Json frame = {{"jsonrpc", "2.0"}, {"id", 3}, {"method", method}, {"params", params}};
    auto d = t.runtime().requests().dispatch(tovira_app_server::rpc::decode(json::dump(frame)));
    // Some requests answer through a task instead of at once; it is run to its end here so callers
    // see one kind of result.
    if (d.later) return t.executor_.block_on((*d.later)(t.executor_, t.sink()));
    return d.response ? *d.response : Json();
  }
  std::string start_session() {
    // Only the provider's id and the model name are given, not the key, so a changed key can reach
    // a session that is already open.
    Json params = {{"model", {{"providerId", provider}, {"model", "m"}}}};
    Json r = t.send(R"({"jsonrpc":"2.0","id":1,"method":"session/start","params":)" + json::dump(params) + "}");
    EXPECT_TRUE(r.contains("result")) << r.dump();
    return r["result"]["sessionId"];
  }
  // One turn answered at once; the request its model received.
  tovira::testing::ModelCall turn(const std::string& session) {
    // The reply is scripted before the turn starts, because the model request may leave at once.
    t.models.push(tovira::testing::ScriptedReply::sse(chat_answer("ok")));
    EXPECT_TRUE(t.turn_start(session, "r" + std::to_string(++turns), "hello").contains("result"));
    // The counts are totals since the start: the third turn waits for three completions, not for
    // one more.
    EXPECT_TRUE(t.wait_for("turn/completed", turns, 30));
    EXPECT_TRUE(t.models.wait_for_calls(turns, std::chrono::seconds(10)));
    // The plain "ok" reply calls no tool, so a turn makes one model request and the last one
    // recorded belongs to this turn.
    return t.models.calls().back();
  }
};

bool offers(const tovira::testing::ModelCall& call, const std::function<bool(const std::string&)>& name) {
  Json body = call.json();
  for (const Json& tool : body["tools"])
    if (name(tool["function"]["name"].get<std::string>())) return true;
  return false;
}

TEST_F(SettingsTurns, AChangeByARequestOrAnotherProgramIsInTheNextTurn) {
  // The lambda keeps only the pointer, which is fine for the string literals passed here but not
  // for a temporary string's text.
  auto named = [](const char* n) { return [n](const std::string& s) { return s == n; }; };
  auto prefixed = [](const char* p) { return [p](const std::string& s) { return s.starts_with(p); }; };
  auto bearer = [](const tovira::testing::ModelCall& c) { return c.request.header("Authorization").value_or(""); };
  // Changes are not undone between cases, so a case's before check must still hold after all the
  // earlier changes.
  struct Case {
    const char* name;
    std::function<void()> change;
    std::function<bool(const tovira::testing::ModelCall&)> before, after;
  } cases[] = {
      {"the model service's key, by a request",
       [&] {
         // Only the key is sent. The address must survive the update, or the next turn would not
         // reach the scripted server.
         ASSERT_TRUE(ask("provider/update", {{"id", provider}, {"apiKey", "sk-second-key"}}).contains("result"));
       },
       [&](const auto& c) { return bearer(c) == "Bearer sk-first-key"; },
       [&](const auto& c) { return bearer(c) == "Bearer sk-second-key"; }},
      {"the search engine switched off, by another program",
       [&] { EXPECT_EQ(other_program(database, "UPDATE search_engine_configs SET enabled=0;"), ""); },
       [&](const auto& c) { return offers(c, named("web_search")); },
       [&](const auto& c) { return !offers(c, named("web_search")); }},
      {"the mail account switched off, by a request",
       [&] {
         const std::string email(tovira_app_server::mail::desktop::kPluginUuid);
         ASSERT_TRUE(ask("plugin/toggle", {{"uuid", email}, {"enabled", false}}).contains("result"));
       },
       [&](const auto& c) { return offers(c, prefixed("email_")); },
       [&](const auto& c) { return !offers(c, prefixed("email_")); }},
      {"the plugin switched off, by another program",
       [&] { EXPECT_EQ(other_program(database, "UPDATE plugins SET enabled=0 WHERE uuid='" + plugin + "';"), ""); },
       [&](const auto& c) { return offers(c, prefixed("skill__")); },
       [&](const auto& c) { return !offers(c, prefixed("skill__")); }},
      // Last: after it the model is offered nothing.
      {"the model marked as taking no tools, by a request",
       [&] {
         // The override is keyed by model name and has to match "m", the model the session was
         // started with.
         Json marked =
             ask("provider/update", {{"id", provider}, {"capabilityOverrides", {{"m", {{"tools", "unsupported"}}}}}});
         ASSERT_TRUE(marked.contains("result")) << marked.dump();
       },
       [&](const auto& c) { return c.json().contains("tools"); },
       [&](const auto& c) { return !c.json().contains("tools"); }},
  };
  // All cases share one session, so a change has to reach a conversation already under way, not
  // just a new one.
  std::string session = start_session();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Twice as it is: the second turn is served from what the first read.
    EXPECT_TRUE(c.before(turn(session)));
    EXPECT_TRUE(c.before(turn(session)));
    // A fatal assertion inside the change leaves only that lambda; the loop still goes on to the
    // after check.
    c.change();
    // Exactly one turn follows the change, so a setting picked up a turn late fails here.
    EXPECT_TRUE(c.after(turn(session)));
  }
  // The message is evaluated only when the check fails, that is when the list has an entry, so
  // indexing it is valid.
  EXPECT_TRUE(t.models.problems().empty()) << t.models.problems()[0];
}

}  // namespace
