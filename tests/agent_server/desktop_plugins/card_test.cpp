// The plugin card on a real plugin store: the scripted model proposes a change with
// app_configure, a test acting as the page answers "configuration/respond", and the model
// reads the receipt. Secrets are typed only on the card and never shown on it.
#include <fstream>

#include <gtest/gtest.h>

#include "agent_server/app_config/texts.hpp"
#include "agent_server/desktop_plugins/desktop_plugins.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "tests/support/card_turn.hpp"
#include "tests/support/runtime_harness.hpp"
#include "tests/support/model_streams.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using runtime_test::chat_answer;
using runtime_test::Json;
namespace json = tovira::platform::json;
namespace texts = tovira_app_server::app_config::texts;
using Path = std::filesystem::path;

using tovira::testing::write;

using tovira::testing::tool_stream;

// Sets up a runtime with one installed plugin and an open session. Tests use propose() to have the
// scripted model raise a card, answer() to act as the page, and stored() to see what reached the
// database.
class PluginCard : public tovira::testing::CardTurn {
 protected:
  Path db;
  // May use t here because the base class is fully built before the members of this class.
  Path source = t.h.temp().path() / "picked/Demo";
  std::string uuid;

  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so tests can rely on the database
    // path and the uuid.
    ASSERT_TRUE(t.runtime().database());
    db = *t.runtime().database();
    // The runtime is rebuilt with a plugin store on its own database. This comes before
    // initialize() and start_session(), so the session runs on the runtime that has the store.
    t.runtime() =
        std::move(t.runtime()).builder().with_plugins(std::make_shared<tovira_app_server::desktop_plugins::Store>(db));
    initialize();
    // One setting is secret and required, the other plain and optional, so a single card covers
    // both kinds.
    write(source / "plugin.json",
          R"({"name":"Demo","permissions":["network"],"config":{"token":{"description":"API token","secret":true,)"
          R"("required":true},"region":{"description":"Region"}}})");
    write(source / "SKILL.md", "---\nname: demo\ndescription: Demo.\n---\nBody.\n");
    // Installs directly, not through a card. The plugin starts out disabled and without its
    // required token, which the enable test depends on.
    auto installed = tovira_app_server::desktop_plugins::bundle::install(db, source);
    ASSERT_TRUE(installed) << installed.error();
    uuid = (*installed)["uuid"];
    start_session();
  }

  // Returns the message that the page receives: its id is needed to answer, and its params are the
  // card.
  Json propose(const Json& args) {
    return propose_call(tool_stream("c1", "app_configure", json::dump(args)), "configure the plugin");
  }
  // Reads the table directly, beneath the plugin store, so a sealed value is seen as it was
  // written. A missing row and a failed query both give an empty string.
  std::string stored(const std::string& key) {
    auto conn = tovira::platform::sqlite::Connection::open(db, tovira::platform::sqlite::Open::ReadOnly);
    auto st = conn->prepare("SELECT value FROM plugin_configs WHERE key=?1");
    if (!st || !st->bind(1, key) || !*st->step()) return "";
    return st->text(0);
  }
};

// One card goes through two refused answers and then an accepted one. A refusal leaves it open
// under the same id, while acceptance uses it up.
TEST_F(PluginCard, ASavedCardWritesTheSettingsAndTheModelReadsTheReceipt) {
  Json frame = propose({{"category", "plugin"}, {"operation", "save"}, {"targetId", uuid}});
  const Json& card = frame["params"];
  EXPECT_EQ(card["category"], "plugin");
  EXPECT_EQ(card["operationLabel"], "保存配置");
  // The manifest says "network"; the card shows the normalised permission name.
  EXPECT_EQ(card["noteDetails"], Json::parse(R"(["network.access"])"));
  ASSERT_EQ(card["fields"].size(), 2u);
  // The token comes second although the manifest declares it first. Its value is empty on the
  // card, and isSet is what tells the user whether one is stored.
  EXPECT_EQ(
      json::dump(card["fields"][1]),
      R"({"key":"token","label":"API token","kind":"password","value":"","secret":true,"required":true,"isSet":false})");
  std::string id = frame["id"];
  // A single blank does not fill a required field.
  Json empty = answer({{"id", id}, {"values", {{"region", "eu"}, {"token", " "}}}});
  EXPECT_EQ(empty["error"]["message"], texts::kFillRequired);
  // The optional region is left out here, and that is a malformed form: a field may be empty but
  // has to be present.
  Json short_form = answer({{"id", id}, {"values", {{"token", "x"}}}});
  EXPECT_EQ(short_form["error"]["message"], texts::kBadForm);
  Json reply = answer({{"id", id}, {"values", {{"region", "eu"}, {"token", "tok-secret-1"}}}});
  EXPECT_EQ(reply["result"]["text"], texts::kPluginUpdated) << reply.dump();
  EXPECT_EQ(tool_result(), texts::kReceiptApplied);
  EXPECT_TRUE(stored("token").starts_with("enc:v1:"));
  EXPECT_EQ(stored("region"), "eu");
  // The accepted answer closed the request, so even a cancel no longer finds it.
  EXPECT_EQ(answer({{"id", id}, {"cancel", true}})["error"]["message"], texts::kRequestGone);
}

// A refused proposal reaches the model as the result of its tool call, so the turn runs to its end
// without an answer from the page.
TEST_F(PluginCard, ProposalsTheCardRefuses) {
  struct Case {
    Json args;
    std::string error;
  };
  // The same connectionId gets different refusals: saving says that plugins have no accounts,
  // enabling that it takes no fields. An install with a targetId is refused because the folder may
  // come only from the user.
  const Case cases[] = {
      {{{"category", "plugin"}, {"operation", "save"}, {"targetId", uuid}, {"values", {{"connectionId", "x"}}}},
       texts::kNoAccounts},
      {{{"category", "plugin"}, {"operation", "save"}}, texts::kNoSuchPlugin},
      {{{"category", "plugin"}, {"operation", "install"}, {"targetId", uuid}}, texts::kPathOnlyOnCard},
      {{{"category", "email"}, {"operation", "install"}}, texts::kUnsupportedOperation},
      {{{"category", "plugin"}, {"operation", "test"}, {"targetId", uuid}}, texts::kUnsupportedOperation},
      {{{"category", "plugin"}, {"operation", "enable"}, {"targetId", uuid}, {"values", {{"connectionId", "x"}}}},
       texts::kNoFields},
  };
  // Serves as both request suffix and turn count: the first case sends "r0", then raises n and
  // waits for one completed turn.
  std::size_t n = 0;
  for (const Case& c : cases) {
    // A turn asks the model twice, once for the tool call and once after its result, so both
    // replies are queued before the turn starts.
    t.models.push(tovira::testing::ScriptedReply::sse(tool_stream("c1", "app_configure", json::dump(c.args))));
    t.models.push(tovira::testing::ScriptedReply::sse(chat_answer("done")));
    ASSERT_TRUE(t.turn_start(session, "r" + std::to_string(n), "configure").contains("result"));
    ASSERT_TRUE(t.wait_for("turn/completed", ++n, 60));
    Json body = t.models.calls().back().json();
    // The cases share a session, so the last model request may also hold tool results of earlier
    // turns. The loop runs to the end and keeps the newest.
    std::string result;
    for (const auto& m : body["messages"])
      if (m.value("role", "") == "tool") result = m["content"];
    EXPECT_NE(result.find(c.error), std::string::npos) << result;
  }
}

TEST_F(PluginCard, AnInstallCardTakesItsFolderOnlyFromTheUser) {
  // A SKILL.md at the root is enough for a bundle; no manifest is needed.
  write(t.h.temp().path() / "picked/Second/SKILL.md", "---\nname: second\ndescription: Two.\n---\nBody.\n");
  Json frame = propose({{"category", "plugin"}, {"operation", "install"}});
  const Json& card = frame["params"];
  // An install has no plugin to point at yet, so the target is null.
  EXPECT_EQ(card["targetId"], Json());
  EXPECT_EQ(card["note"], texts::kInstallNote);
  EXPECT_EQ(json::dump(card["fields"]),
            R"([{"key":"path","label":"插件目录","kind":"text","value":"","required":true}])");
  std::string id = frame["id"];
  EXPECT_EQ(answer({{"id", id}, {"values", {{"path", "  "}}}})["error"]["message"], texts::kFillRequired);
  std::string folder = (t.h.temp().path() / "picked/Second").string();
  Json reply = answer({{"id", id}, {"values", {{"path", folder}}}});
  EXPECT_EQ(reply["result"]["text"], texts::kPluginUpdated) << reply.dump();
  EXPECT_EQ(tool_result(), texts::kReceiptApplied);
  auto listed = tovira_app_server::desktop_plugins::list_view(db);
  // Demo from SetUp and the one just installed.
  ASSERT_EQ((*listed)["plugins"].size(), 2u);
}

TEST_F(PluginCard, EnableWaitsForTheSettingsAndACancelChangesNothing) {
  Json frame = propose({{"category", "plugin"}, {"operation", "enable"}, {"targetId", uuid}});
  std::string id = frame["id"];
  // An enable card has no fields, so an empty object is a complete answer. The refusal names the
  // missing setting and keeps the card open, which lets the cancel below use the same id.
  Json refused = answer({{"id", id}, {"values", Json::object()}});
  EXPECT_EQ(refused["error"]["message"], "请填写插件的必填配置：token");
  Json cancelled = answer({{"id", id}, {"cancel", true}});
  EXPECT_EQ(cancelled["result"]["text"], texts::kCancelled);
  EXPECT_EQ(tool_result(), texts::kReceiptCancelled);
  // Read afresh from the database, so it shows that neither the refused answer nor the cancel
  // enabled the plugin.
  auto listed = tovira_app_server::desktop_plugins::list_view(db);
  EXPECT_EQ((*listed)["plugins"][0]["enabled"], false);
}

}  // namespace
