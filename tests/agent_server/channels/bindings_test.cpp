// Chat bindings on a real database: chats recorded as they write, approved and revoked by
// the page, routes read only for approved chats of an enabled plugin, route equality as the
// guard of attaching a session, and a group chat answered only for its approved senders and
// never without approvals.
#include <gtest/gtest.h>

#include "agent_server/channels/bindings.hpp"
#include "agent_server/channels/channels.hpp"
#include "agent_server/channels/delivery/delivery.hpp"
#include "agent_server/channels/delivery/waiting_room.hpp"
#include "agent_server/channels/telegram/poller.hpp"
#include "agent_server/channels/texts.hpp"
#include "platform/json/json.hpp"
#include "tests/support/sqlite_shell.hpp"
#include "tests/support/temp_home.hpp"

namespace {

namespace ch = tovira_app_server::channels;
namespace bindings = tovira_app_server::channels::bindings;
namespace telegram = tovira_app_server::channels::telegram;
namespace texts = tovira_app_server::channels::texts;
using Json = tovira::platform::json::Json;

const ch::Bundle& bundle(std::string_view channel) {
  for (const ch::Bundle* b : ch::BUNDLES())
    if (b->channel() == channel) return *b;
  std::abort();
}

// A Telegram connection with its plugin installed and enabled.
struct Chats {
  tovira::testing::TempHome temp;
  ch::Store store{temp / "tovira.db"};
  std::string plugin = std::string(bundle("telegram").uuid());
  std::string connection;

  Chats() {
    auto created = store.create_connection({{"pluginUuid", plugin}, {"name", "Bot"}});
    EXPECT_TRUE(created) << created.error();
    connection = (*created)["uuid"];
    set_enabled(true);
  }
  void set_enabled(bool on) {
    EXPECT_TRUE(store.write([&](ch::Connection& c) -> tovira::platform::Result<bool> {
      EXPECT_TRUE(c.execute("UPDATE plugins SET enabled=?2 WHERE uuid=?1", plugin, int64_t{on ? 1 : 0}));
      return true;
    }));
  }
  std::optional<bindings::Route> observe(const std::string& key, const std::string& name,
                                         const bindings::Sender& sender = {}) {
    auto r = store.write([&](ch::Connection& c) {
      return bindings::observe_binding(c, plugin, "telegram", connection, key, name, sender);
    });
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::nullopt;
  }
  std::optional<bindings::Route> route(const std::string& key, const std::string& sender = "") {
    auto r = store.write(
        [&](ch::Connection& c) { return bindings::read_route(c, plugin, "telegram", connection, key, sender); });
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::nullopt;
  }
  Json key(const std::string& external) {
    return {{"pluginUuid", plugin}, {"channelId", "telegram"}, {"connectionId", connection}, {"externalKey", external}};
  }
  tovira::platform::Result<Json> approve(const std::string& external, Json extra = Json::object()) {
    Json params = key(external);
    params["providerId"] = 7;
    params["model"] = " gpt-x ";
    for (auto& [k, v] : extra.items()) params[k] = v;
    return bindings::update(store, params, true);
  }
  Json listed(std::size_t i = 0) { return (*bindings::view(store))["bindings"][i]; }
};

TEST(ChannelBindings, ANewChatIsRecordedNotAllowedAndRoutedOnlyOnceApproved) {
  Chats chats;
  EXPECT_FALSE(chats.observe("42", ""));
  EXPECT_FALSE(chats.observe("42", "Alice"));
  EXPECT_FALSE(chats.observe("42", ""));  // keeps the first name
  Json row = chats.listed();
  EXPECT_EQ(row["displayName"], "Alice");
  EXPECT_EQ(row["allowed"], false);
  EXPECT_EQ(row["approvalPolicy"], "never");
  EXPECT_EQ(row["allowedTools"], Json::array());
  EXPECT_EQ(row["connectionName"], "Bot");
  EXPECT_TRUE(row["lastMessage"].get<std::string>().ends_with("+00:00"));

  ASSERT_TRUE(chats.approve("42"));
  auto route = chats.route("42");
  ASSERT_TRUE(route);
  EXPECT_EQ(route->provider_id, 7);
  EXPECT_EQ(route->model_name, "gpt-x");
  EXPECT_EQ(route->title, "Bot · Alice");
  EXPECT_EQ(route->thread_uuid, "");
  EXPECT_EQ(route->approval_policy, "never");
  EXPECT_EQ(chats.observe("42", ""), route);

  // Disabling the plugin stops routing without touching the binding.
  chats.set_enabled(false);
  EXPECT_FALSE(chats.route("42"));
  EXPECT_EQ(chats.listed()["allowed"], true);
  chats.set_enabled(true);
  EXPECT_TRUE(chats.route("42"));
}

TEST(ChannelBindings, ApprovalsAreCheckedBeforeAnythingIsWritten) {
  Chats chats;
  chats.observe("42", "");
  struct Case {
    Json extra;
    const char* message;
  };
  const Case cases[] = {
      {{{"providerId", 0}}, texts::kChooseProvider},
      {{{"providerId", -3}}, texts::kChooseProvider},
      {{{"providerId", 1.5}}, texts::kChooseProvider},
      {{{"providerId", "7"}}, texts::kChooseProvider},
      {{{"providerId", 18446744073709551615ull}}, texts::kChooseProvider},
      {{{"model", "   "}}, texts::kChooseModel},
      {{{"model", std::string(201, 'm')}}, texts::kChooseModel},
      {{{"approvalPolicy", "Bypass"}}, texts::kBadPolicy},
      {{{"allowedSenders", Json::array({""})}}, texts::kBadSenders},
      {{{"allowedTools", "read_file"}}, texts::kBadTools},
  };
  for (const Case& c : cases) {
    auto r = chats.approve("42", c.extra);
    ASSERT_FALSE(r) << c.extra.dump();
    EXPECT_EQ(r.error(), c.message) << c.extra.dump();
  }
  EXPECT_EQ(chats.listed()["allowed"], false);
  EXPECT_TRUE(chats.approve("42", {{"model", std::string(200, 'm')}}));
  for (const Json& policy : {Json(nullptr), Json(5), Json("")}) {
    ASSERT_TRUE(chats.approve("42", {{"approvalPolicy", policy}}));
    EXPECT_EQ(chats.listed()["approvalPolicy"], "never");
  }

  auto missing = chats.approve("99");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), texts::kNoSuchChat);
  EXPECT_EQ((*bindings::view(chats.store))["bindings"].size(), 1u);
  Json wrong_channel = chats.key("42");
  wrong_channel["channelId"] = "wechat";
  EXPECT_EQ(bindings::update(chats.store, wrong_channel, false).error(), texts::kNotFound);
  EXPECT_EQ(bindings::update(chats.store, Json::array({chats.plugin, "telegram"}), false).error(), texts::kBadKey);
  // The key may be given positionally.
  EXPECT_TRUE(bindings::update(chats.store, Json::array({chats.plugin, "telegram", chats.connection, "42"}), false));
}

TEST(ChannelBindings, RouteEqualityGuardsAttachingTheSession) {
  Chats chats;
  chats.observe("42", "Alice");
  ASSERT_TRUE(chats.approve("42"));
  auto route = *chats.route("42");
  auto attached = chats.store.attach_session(route, "c_1");
  ASSERT_TRUE(attached && *attached);
  // The caller's route (without the session) no longer equals the stored one.
  auto again = chats.store.attach_session(route, "c_2");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  route.thread_uuid = "c_1";
  EXPECT_EQ(chats.route("42"), route);

  // Revoking keeps the thread; approving again names the same session.
  ASSERT_TRUE(bindings::update(chats.store, chats.key("42"), false));
  EXPECT_FALSE(chats.route("42"));
  EXPECT_FALSE(*chats.store.attach_session(route, "c_3"));
  ASSERT_TRUE(chats.approve("42"));
  EXPECT_EQ(chats.route("42"), route);

  // A changed policy, model or connection name each break equality.
  ASSERT_TRUE(chats.approve("42", {{"approvalPolicy", "bypass"}}));
  EXPECT_NE(chats.route("42"), route);
  EXPECT_FALSE(*chats.store.attach_session(route, "c_4"));
  ASSERT_TRUE(chats.approve("42"));
  ASSERT_TRUE(chats.store.rename_connection({{"uuid", chats.connection}, {"name", "Other"}}));
  EXPECT_FALSE(*chats.store.attach_session(route, "c_5"));
  EXPECT_EQ(chats.route("42")->title, "Other · Alice");
}

// A route the caller read at the store's version is the route now while the version is the
// same; a change by another program, or a route that is not the caller's, is read again.
TEST(ChannelBindings, ARouteSeenAtTheStoresVersionIsTakenOnlyWhileNothingWasCommitted) {
  Chats chats;
  chats.observe("42", "Alice");
  ASSERT_TRUE(chats.approve("42"));
  auto route = *chats.route("42");
  ASSERT_TRUE(*chats.store.attach_session(route, "c_1"));
  route.thread_uuid = "c_1";
  bindings::Seen seen{route, chats.store.version()};
  ASSERT_FALSE(seen.at.empty());
  EXPECT_TRUE(*chats.store.attach_session(route, "c_1", &seen));

  // Another program changes the chat's model: the version moved, so the route is read again.
  std::filesystem::path db = chats.temp / "tovira.db";
  EXPECT_EQ(tovira::testing::sqlite_shell(db, "UPDATE channel_bindings SET model_name='other';"), "");
  EXPECT_FALSE(*chats.store.attach_session(route, "c_1", &seen));
  // Seen as it is now, the changed route is not the caller's either way.
  bindings::Seen now{chats.route("42"), chats.store.version()};
  EXPECT_FALSE(*chats.store.attach_session(route, "c_1", &now));
  // A route seen for another chat is never taken for this one.
  EXPECT_EQ(tovira::testing::sqlite_shell(db, "UPDATE channel_bindings SET model_name='gpt-x';"), "");
  auto other = route;
  other.model_name = "elsewhere";
  bindings::Seen elsewhere{other, chats.store.version()};
  EXPECT_TRUE(*chats.store.attach_session(route, "c_1", &elsewhere));
}

TEST(ChannelBindings, AGroupChatIsAnsweredOnlyForApprovedSendersAndNeverWithoutApprovals) {
  Chats chats;
  bindings::Sender alice{true, "u1", "Alice"}, bob{true, "u2", "Bob"};
  EXPECT_FALSE(chats.observe("-100", "Team", alice));
  EXPECT_FALSE(chats.observe("-100", "Team", bob));
  Json row = chats.listed();
  EXPECT_EQ(row["group"], true);
  EXPECT_EQ(row["senders"], Json::parse(R"([{"id":"u2","name":"Bob"},{"id":"u1","name":"Alice"}])"));

  auto bypass = chats.approve("-100", {{"approvalPolicy", "bypass"}, {"allowedSenders", Json::array({"u1"})}});
  ASSERT_FALSE(bypass);
  EXPECT_EQ(bypass.error(), texts::kGroupNoBypass);

  // Approved without senders: no one is answered.
  ASSERT_TRUE(chats.approve("-100"));
  EXPECT_FALSE(chats.route("-100", "u1"));
  ASSERT_TRUE(
      chats.approve("-100", {{"allowedSenders", Json::array({"u1"})}, {"allowedTools", Json::array({"read_file"})}}));
  auto for_alice = chats.observe("-100", "", alice);
  ASSERT_TRUE(for_alice);
  EXPECT_EQ(for_alice->sender, "u1");
  EXPECT_TRUE(for_alice->group);
  EXPECT_EQ(for_alice->allowed_tools, std::vector<std::string>{"read_file"});
  EXPECT_FALSE(chats.observe("-100", "", bob));
  EXPECT_FALSE(chats.route("-100"));
  EXPECT_EQ(chats.listed()["allowedSenders"], Json::array({"u1"}));

  // A stored "bypass" (an older row) is read as "never" for a group chat.
  ASSERT_TRUE(chats.store.write([&](ch::Connection& c) -> tovira::platform::Result<bool> {
    EXPECT_TRUE(c.execute("UPDATE channel_bindings SET approval_policy='bypass'"));
    return true;
  }));
  EXPECT_EQ(chats.route("-100", "u1")->approval_policy, "never");
  EXPECT_EQ(chats.listed()["approvalPolicy"], "never");

  // Taking Alice off the list stops a delivery that re-reads her route.
  ASSERT_TRUE(chats.approve("-100", {{"allowedSenders", Json::array()}}));
  EXPECT_FALSE(*chats.store.attach_session(*for_alice, "c_1"));
}

TEST(ChannelBindings, DeletingAConnectionRemovesItsChatsAndSettingsTogether) {
  Chats chats;
  chats.observe("42", "Alice");
  ASSERT_TRUE(chats.store.set_many(chats.plugin, chats.connection, {{"bot_token", "t"}}));
  ASSERT_TRUE(chats.store.delete_connection({{"uuid", chats.connection}}));
  EXPECT_EQ((*bindings::view(chats.store))["bindings"], Json::array());
  auto fields = chats.store.fields(chats.plugin, chats.connection);
  ASSERT_FALSE(fields);
  EXPECT_EQ(fields.error(), texts::kNotFound);
}

// A flood of strangers writing to the bot leaves at most 256 chats nobody approved per
// connection, the newest; approved and revoked chats stay whatever their age, and so do the
// chats of another connection.
TEST(ChannelBindings, ChatsNobodyApprovedAreBoundedTheOldestGoingFirst) {
  Chats chats;
  chats.observe("approved", "A");
  ASSERT_TRUE(chats.approve("approved"));
  chats.observe("revoked", "R");
  ASSERT_TRUE(chats.approve("revoked"));
  ASSERT_TRUE(bindings::update(chats.store, chats.key("revoked"), false));
  auto other = chats.store.create_connection({{"pluginUuid", chats.plugin}, {"name", "Other"}});
  ASSERT_TRUE(other) << other.error();
  std::string other_connection = (*other)["uuid"];
  ASSERT_TRUE(chats.store.write([&](ch::Connection& c) {
    return bindings::observe_binding(c, chats.plugin, "telegram", other_connection, "elsewhere", "E");
  }));
  // One stranger writes again in the middle of the flood: it counts as recent.
  for (int i = 0; i < 1500; ++i) {
    chats.observe("stranger-" + std::to_string(i), "");
    if (i == 700) chats.observe("stranger-3", "");
  }
  auto rows = [&](const std::string& where) {
    auto r = chats.store.write([&](ch::Connection& c) -> tovira::platform::Result<int64_t> {
      auto st = c.prepare("SELECT COUNT(*) FROM channel_bindings WHERE " + where);
      EXPECT_TRUE(st);
      auto row = st->step();
      EXPECT_TRUE(row && *row);
      return st->i64(0);
    });
    return r ? *r : -1;
  };
  EXPECT_EQ(rows("connection_id='" + chats.connection + "' AND NOT allowed AND provider_id IS NULL"), 256);
  EXPECT_EQ(rows("external_key='stranger-1499'"), 1);
  EXPECT_EQ(rows("external_key='stranger-1244'"), 1);
  EXPECT_EQ(rows("external_key='stranger-1243'"), 0);
  EXPECT_EQ(rows("external_key='stranger-0'"), 0);
  EXPECT_EQ(rows("external_key IN ('approved','revoked','elsewhere')"), 3);
  // Once approved, a chat is the user's and no flood removes it.
  ASSERT_TRUE(chats.approve("stranger-1499"));
  for (int i = 0; i < 300; ++i) chats.observe("late-" + std::to_string(i), "");
  EXPECT_EQ(rows("external_key='stranger-1499'"), 1);
  EXPECT_EQ(rows("connection_id='" + chats.connection + "' AND NOT allowed AND provider_id IS NULL"), 256);
  EXPECT_TRUE(chats.route("stranger-1499"));
}

// Messages a worker admitted but had not answered go with their connection at once, not
// only when a worker next starts; another connection's stay.
TEST(ChannelBindings, DeletingAConnectionRemovesItsPendingMessages) {
  Chats chats;
  auto other = chats.store.create_connection({{"pluginUuid", chats.plugin}, {"name", "Other"}});
  ASSERT_TRUE(other) << other.error();
  const std::string kept = (*other)["uuid"];
  telegram::Inbound message;
  message.external_key = "42";
  message.chat_id = 42;
  message.display_name = "Alice";
  message.text = "still waiting";
  ASSERT_TRUE(chats.store.write([&](ch::Connection& c) -> tovira::platform::Result<bool> {
    ch::delivery::Owner mine{chats.connection, "telegram", "bot"};
    ch::delivery::Owner theirs{kept, "telegram", "bot"};
    ch::delivery::WaitingRoom room({});
    auto admission = room.admission();
    EXPECT_TRUE(ch::delivery::keep(c, mine, telegram::pending_of(7, message), admission));
    EXPECT_TRUE(ch::delivery::keep(c, theirs, telegram::pending_of(8, message), admission));
    return true;
  }));
  auto rows = [&] {
    auto r = chats.store.write([&](ch::Connection& c) -> tovira::platform::Result<std::string> {
      auto st = c.prepare(
          "SELECT group_concat(row, ',') FROM (SELECT connection_id || ':' || event_key AS row FROM "
          "kesh_channel_pending ORDER BY id)");
      EXPECT_TRUE(st);
      auto row = st->step();
      EXPECT_TRUE(row && *row);
      return st->text(0);
    });
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::string();
  };
  ASSERT_EQ(rows(), chats.connection + ":7," + kept + ":8");
  ASSERT_TRUE(chats.store.delete_connection({{"uuid", chats.connection}}));
  EXPECT_EQ(rows(), kept + ":8");
}

// A store without any admitted message: deleting still works.
TEST(ChannelBindings, DeletingAConnectionWithoutPendingMessagesWorks) {
  Chats chats;
  ASSERT_TRUE(chats.store.delete_connection({{"uuid", chats.connection}}));
  auto found = chats.store.fields(chats.plugin, chats.connection);
  EXPECT_FALSE(found);
}

}  // namespace

namespace {

TEST(ChannelStatus, AWorkersLastErrorNeverShowsItsConnectionsSecret) {
  Chats chats;
  const std::string token = "123456:status-secret";
  ASSERT_TRUE(chats.store.set_many(chats.plugin, chats.connection, {{"bot_token", token}}));
  auto doc = [&](const std::string& connection, const std::string& error) {
    return Json::object({{"pluginUuid", chats.plugin},
                         {"pluginName", "Telegram"},
                         {"channelId", "telegram"},
                         {"displayName", "Telegram"},
                         {"connectionId", connection},
                         {"connectionName", "Bot"},
                         {"state", "retrying"},
                         {"attempts", 1},
                         {"lastError", error}});
  };
  chats.store.set_status(chats.connection,
                         doc(chats.connection, "GET https://api.example/bot" + token + "/getMe: 502"));
  chats.store.set_status("k2", doc("k2", "plain failure"));
  auto status = chats.store.status_view();
  ASSERT_TRUE(status) << status.error();
  const Json& list = (*status)["channels"];
  ASSERT_EQ(list.size(), 2u);
  for (const Json& d : list)
    if (d["connectionId"] == "k2") {
      EXPECT_EQ(d["lastError"], "plain failure");
    }
  EXPECT_EQ(status->dump().find(token), std::string::npos) << status->dump();
  EXPECT_NE(status->dump().find("bot***/getMe: 502"), std::string::npos) << status->dump();
}

}  // namespace
