// The chat channels' page requests through the runtime's real method table, over a real
// application database: the channel plugins listed beside the others, connections made,
// renamed and deleted, settings written with the secret sealed and shown only as set,
// enabling refused until one connection is configured, every refusal a -32602 error.
#include <gtest/gtest.h>

#include <algorithm>

#include "agent_server/channels/channels.hpp"
#include "agent_server/channels/texts.hpp"
#include "agent_server/desktop_plugins/texts.hpp"
#include "agent_server/runtime/runtime.hpp"
#include "platform/json/json.hpp"
#include "tests/support/server_harness.hpp"

namespace {

namespace rt = tovira_app_server::runtime;
namespace ch = tovira_app_server::channels;
namespace texts = tovira_app_server::channels::texts;
namespace sqlite = tovira::platform::sqlite;
using Json = tovira::platform::json::Json;

std::string bundle_uuid(std::string_view channel) {
  for (const ch::Bundle* b : ch::BUNDLES())
    if (b->channel() == channel) return std::string(b->uuid());
  return {};
}

struct Page {
  tovira::testing::ServerHarness h;
  rt::Runtime runtime = [this] {
    auto copy = h.runtime();
    auto with = std::move(copy).builder().with_desktop_channels();
    EXPECT_FALSE(with.failure) << *with.failure;
    return std::move(with.runtime);
  }();
  std::filesystem::path db() const { return h.temp() / "tovira.db"; }

  Json call(const std::string& method, const Json& params) {
    auto d = runtime.requests().dispatch(tovira_app_server::rpc::decode(
        Json({{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}).dump()));
    return d.response ? *d.response : Json();
  }
  Json ok(const std::string& method, const Json& params) {
    Json r = call(method, params);
    EXPECT_TRUE(r.contains("result")) << method << " " << r.dump();
    return r["result"];
  }
  std::string error(const std::string& method, const Json& params) {
    Json r = call(method, params);
    EXPECT_EQ(r["error"]["code"], -32602) << method << " " << r.dump();
    return r["error"]["message"].is_string() ? r["error"]["message"].get<std::string>() : "";
  }
  Json channel_views() {
    Json out = Json::array();
    Json listed = ok("plugin/list", Json::object());
    for (const Json& p : listed["plugins"])
      if (p["source"] == "builtin" && p.contains("transportAvailable")) out.push_back(p);
    return out;
  }
};

TEST(ChannelRequests, AFreshInstallationListsTheFiveChannelPluginsAndCreatesNothing) {
  Page page;
  Json views = page.channel_views();
  ASSERT_EQ(views.size(), 5u) << views.dump();
  EXPECT_EQ(views[2]["uuid"], bundle_uuid("telegram"));
  EXPECT_EQ(views[2]["pluginId"], "tovira.telegram");
  EXPECT_EQ(views[2]["enabled"], false);
  EXPECT_EQ(views[2]["connections"], Json::array());
  EXPECT_EQ(views[2]["missingConfig"], Json::array({texts::kAtLeastOne}));
  EXPECT_EQ(page.ok("channel/status", Json::object()), Json::parse(R"({"channels":[]})"));
  EXPECT_EQ(page.ok("channel/bindings", Json::object()), Json::parse(R"({"bindings":[]})"));
  EXPECT_EQ(page.ok("plugin/toggle", {{"uuid", bundle_uuid("telegram")}, {"enabled", false}}),
            Json::parse(R"({"ok":true})"));
  EXPECT_EQ(page.error("plugin/toggle", {{"uuid", bundle_uuid("telegram")}, {"enabled", true}}),
            texts::kConfigureFirst);
  EXPECT_FALSE(std::filesystem::exists(page.db()));
}

TEST(ChannelRequests, ConnectionsAreCreatedRenamedAndDeleted) {
  Page page;
  std::string wechat = bundle_uuid("wechat");
  Json first = page.ok("channel/connectionCreate", {{"pluginUuid", wechat}});
  EXPECT_EQ(first["name"], "微信 1");
  EXPECT_EQ(first["missingConfig"], Json::array({"bot_token", "ilink_bot_id"}));
  ASSERT_TRUE(first["uuid"].is_string());
  EXPECT_EQ(first["uuid"].get<std::string>().size(), 33u);
  Json second = page.ok("channel/connectionCreate", {{"pluginUuid", wechat}, {"name", "   "}});
  EXPECT_EQ(second["name"], "微信 2");

  struct Refusal {
    std::string method;
    Json params;
    const char* message;
  };
  const Refusal refusals[] = {
      {"channel/connectionCreate", {{"pluginUuid", bundle_uuid("telegram")}, {"name", "a\nb"}}, texts::kBadName},
      {"channel/connectionCreate", {{"pluginUuid", "not-a-channel"}}, texts::kNotFound},
      {"channel/connectionCreate", Json::object(), texts::kMissingParam},
      {"channel/connectionRename", {{"uuid", first["uuid"]}, {"name", std::string(201, 'x')}}, texts::kBadName},
      {"channel/connectionRename", {{"uuid", first["uuid"]}}, texts::kMissingParam},
      {"channel/connectionRename", {{"uuid", "k0"}, {"name", "x"}}, texts::kNotFound},
      {"plugin/config", {{"uuid", wechat}}, texts::kNotFound},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(page.error(r.method, r.params), r.message) << r.params.dump();
  // The refused Telegram connection installed nothing.
  EXPECT_EQ(page.channel_views()[2]["connections"], Json::array());
  EXPECT_EQ(page.channel_views()[2]["uuid"], bundle_uuid("telegram"));

  EXPECT_EQ(page.ok("channel/connectionRename", {{"uuid", first["uuid"]}, {"name", "  家里  "}}), Json::object());
  Json view = page.channel_views()[3];
  ASSERT_EQ(view["connections"].size(), 2u);
  EXPECT_EQ(view["connections"][0]["name"], "家里");
  EXPECT_EQ(view["enabled"], false);

  // Installed as a built-in row, the plugin is listed once, by the channel store.
  Json all = page.ok("plugin/list", Json::object());
  EXPECT_EQ(std::count_if(all["plugins"].begin(), all["plugins"].end(),
                          [](const Json& p) { return p["pluginId"] == "tovira.wechat"; }),
            1);

  EXPECT_EQ(page.ok("channel/connectionDelete", {{"uuid", first["uuid"]}}), Json::object());
  EXPECT_EQ(page.error("channel/connectionDelete", {{"uuid", first["uuid"]}}), texts::kNotFound);
  EXPECT_EQ(page.channel_views()[3]["connections"].size(), 1u);
}

TEST(ChannelRequests, SettingsAreSealedShownOnlyAsSetAndEnableThePlugin) {
  Page page;
  std::string telegram = bundle_uuid("telegram");
  Json conn = page.ok("channel/connectionCreate", {{"pluginUuid", telegram}});
  std::string id = conn["uuid"];
  EXPECT_EQ(page.error("plugin/toggle", {{"uuid", telegram}, {"enabled", true}}), texts::kConfigureFirst);
  EXPECT_EQ(page.error("plugin/setConfig", {{"uuid", telegram}, {"connectionId", id}, {"key", "nope"}, {"value", "x"}}),
            tovira_app_server::desktop_plugins::texts::kUndeclaredKey);
  EXPECT_EQ(page.error("plugin/setConfig", {{"uuid", telegram}, {"connectionId", id}, {"key", "bot_token"}}),
            texts::kMissingValue);
  EXPECT_EQ(page.error("plugin/toggle", {{"uuid", telegram}}), texts::kMissingEnabled);
  const std::string token = "123456:very-secret-token";
  EXPECT_EQ(page.ok("plugin/setConfig",
                    {{"uuid", telegram}, {"connectionId", id}, {"key", "  bot_token "}, {"value", token}}),
            Json::object());

  Json form = page.ok("plugin/config", {{"uuid", telegram}, {"connectionId", id}});
  ASSERT_EQ(form["fields"].size(), 1u) << form.dump();
  EXPECT_EQ(form["fields"][0]["key"], "bot_token");
  EXPECT_EQ(form["fields"][0]["isSet"], true);
  EXPECT_EQ(form["fields"][0]["secret"], true);
  EXPECT_FALSE(form["fields"][0].contains("value"));
  EXPECT_EQ(page.ok("plugin/list", Json::object()).dump().find(token), std::string::npos);
  {
    auto db = sqlite::Connection::open(page.db(), sqlite::Open::ReadOnly);
    auto st = db->prepare("SELECT value FROM plugin_configs WHERE key='bot_token' AND connection_id=?1");
    ASSERT_TRUE(st->bind(1, id));
    ASSERT_TRUE(*st->step());
    EXPECT_TRUE(st->text(0).starts_with("enc:")) << st->text(0);
    EXPECT_EQ(st->text(0).find(token), std::string::npos);
  }

  EXPECT_EQ(page.ok("plugin/toggle", {{"uuid", telegram}, {"enabled", true}}), Json::parse(R"({"ok":true})"));
  Json view = page.channel_views()[2];
  EXPECT_EQ(view["enabled"], true);
  EXPECT_EQ(view["missingConfig"], Json::array());
  // An empty value clears the setting even while the plugin is on.
  EXPECT_EQ(
      page.ok("plugin/setConfig", {{"uuid", telegram}, {"connectionId", id}, {"key", "bot_token"}, {"value", ""}}),
      Json::object());
  EXPECT_EQ(page.channel_views()[2]["connections"][0]["missingConfig"], Json::array({"bot_token"}));
}

TEST(ChannelRequests, AnotherPluginsRequestsAreLeftToTheirOwners) {
  Page page;
  Json r = page.call("plugin/toggle", {{"uuid", "some-local-plugin"}, {"enabled", true}});
  ASSERT_TRUE(r.contains("error")) << r.dump();
  EXPECT_NE(r["error"]["message"], texts::kNotFound);
  EXPECT_NE(r["error"]["message"], texts::kConfigureFirst);
}

}  // namespace

namespace {

TEST(ChannelRequests, StoppingTheRuntimeCancelsTheChannelRunner) {
  Page page;
  ASSERT_TRUE(page.runtime.stores().channels());
  auto worker = page.runtime.stores().channels()->token.child();
  page.runtime.turns().interrupt_all();
  EXPECT_TRUE(page.runtime.stores().channels()->token.is_cancelled());
  EXPECT_TRUE(worker.is_cancelled());
  // Without an application database there is no channel store, and the methods are refused.
  auto bare = rt::Runtime::create(page.h.temp() / "agent-home", std::nullopt);
  auto with = std::move(bare).builder().with_desktop_channels();
  ASSERT_FALSE(with.failure);
  EXPECT_FALSE(with.runtime.stores().channels());
  auto d = with.runtime.requests().dispatch(
      tovira_app_server::rpc::decode(R"({"jsonrpc":"2.0","id":1,"method":"channel/status","params":{}})"));
  ASSERT_TRUE(d.response && d.response->contains("error")) << (d.response ? d.response->dump() : "");
}

}  // namespace
