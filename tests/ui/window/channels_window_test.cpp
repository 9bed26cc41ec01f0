// The Channels view in the running application: a Telegram connection is added and its token
// filled in (shown afterwards only as set, stored sealed), the channel is switched on, and a
// chat that wrote to the bot is approved with the model service and model picked in the
// view, after which it has a route; revoking it takes the route away.
#include <gtest/gtest.h>

#include <string>

#include "agent_server/channels/bindings.hpp"
#include "agent_server/channels/channels.hpp"
#include "platform/json/json.hpp"
#include "tests/support/desktop_session.hpp"
#include "tests/support/scripted_model_server.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/ui/window/page_helpers.hpp"

namespace {

using namespace tovira::testing::page;
namespace ch = tovira_app_server::channels;

std::string telegram_uuid() {
  for (const ch::Bundle* b : ch::BUNDLES())
    if (b->channel() == "telegram") return std::string(b->uuid());
  return {};
}

std::string selector(const std::string& tag, const std::string& label) {
  return OrderedJson(tag + "[aria-label=\"" + label + "\"]").dump();
}

// The route the chat has now, read as the Telegram poller reads it.
std::optional<ch::bindings::Route> route_of(const ch::Store& store, const std::string& connection) {
  auto r = store.write(
      [&](ch::Connection& c) { return ch::bindings::read_route(c, telegram_uuid(), "telegram", connection, "42"); });
  EXPECT_TRUE(r) << r.error();
  return r ? *r : std::nullopt;
}

TEST(ChannelsWindow, AConnectionIsConfiguredTheChannelEnabledAndAChatApproved) {
  tovira::testing::TempHome home;
  chinese(home);
  tovira::testing::ScriptedModelServer models;
  tovira::testing::Desktop desktop(home.path());
  auto page = desktop.drive();
  ASSERT_NO_FATAL_FAILURE(add_model_service(page, models));

  click(page, "渠道");
  ASSERT_TRUE(wait_true(page, "$(" + selector("button", "添加连接 Telegram") + ")", 10s))
      << run(page, "return document.body.innerText;");
  click(page, "添加连接 Telegram");
  ASSERT_TRUE(wait_true(page, "$(" + selector("input", "Telegram 1 机器人 Token") + ")", 10s))
      << run(page, "return document.body.innerText;");
  const std::string token = "123456:window-test-token";
  run(page,
      "type($(" + selector("input", "Telegram 1 机器人 Token") + "), " + OrderedJson(token).dump() + "); return true;");
  run(page,
      "$(" + selector("form", "Telegram 1 的设置") + ").querySelector('button[type=submit]').click(); return true;");
  ASSERT_TRUE(wait_true(page,
                        "$(" + selector("input", "Telegram 1 机器人 Token") +
                            ")?.placeholder === '已设置，留空保持不变' && $$('.channel-connection').some((c) => "
                            "c.textContent.includes('设置完整'))",
                        10s))
      << run(page, "return document.body.innerText;");
  EXPECT_EQ(run(page, "return $(" + selector("input", "Telegram 1 机器人 Token") + ").value;"), "");

  run(page, "$(" + selector("input", "启用 Telegram") + ").click(); return true;");
  ASSERT_TRUE(wait_true(page, "$(" + selector("input", "启用 Telegram") + ")?.checked", 10s))
      << run(page, "return document.body.innerText;");

  // The chat writes to the bot: recorded as the Telegram poller records it.
  ch::Store store(home.path() / ".tovira" / "tovira.db");
  auto views = store.views();
  ASSERT_TRUE(views) << views.error();
  std::string connection = (*views)[2]["connections"][0]["uuid"];
  auto seen = store.write([&](ch::Connection& c) {
    return ch::bindings::observe_binding(c, telegram_uuid(), "telegram", connection, "42", "Alice");
  });
  ASSERT_TRUE(seen && !*seen);
  EXPECT_FALSE(route_of(store, connection));

  click(page, "邮件");
  click(page, "渠道");
  const std::string chat = "Telegram 1 · Alice";
  ASSERT_TRUE(wait_true(page, "$(" + selector("button", "放行 " + chat) + ")?.disabled === false", 10s))
      << run(page, "return document.body.innerText;");
  EXPECT_EQ(run(page, "return $(" + selector("select", "模型 " + chat) + ").value;"), "m");
  screenshot(desktop, "channels-before-approval");
  click(page, "放行 " + chat);
  ASSERT_TRUE(wait_true(page, "$$('.channel-chat').some((c) => c.textContent.includes('已放行'))", 10s))
      << run(page, "return document.body.innerText;");
  auto route = route_of(store, connection);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->model_name, "m");
  EXPECT_GT(route->provider_id, 0);
  EXPECT_EQ(route->title, chat);
  EXPECT_EQ(route->approval_policy, "never");
  // The token never reached the page.
  EXPECT_EQ(run(page, "return document.body.innerHTML.includes(" + OrderedJson(token).dump() + ");"), false);
  run(page, "$('.channel-chat').scrollIntoView(); return true;");
  screenshot(desktop, "channels-approved");

  click(page, "撤销放行 " + chat);
  ASSERT_TRUE(wait_true(page, "$$('.channel-chat').some((c) => c.textContent.includes('等待放行'))", 10s));
  EXPECT_FALSE(route_of(store, connection));
}

}  // namespace
