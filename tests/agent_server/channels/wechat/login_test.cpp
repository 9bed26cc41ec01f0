// The QR sign-in against the fake relay: the code handed to the page, the scan statuses,
// expiry on the login's own clock, confirmation storing the credentials on the right
// connection, and the refusals.
#include <gtest/gtest.h>

#include "agent_server/channels/texts.hpp"
#include "agent_server/channels/wechat/texts.hpp"
#include "platform/async/runtime.hpp"
#include "platform/base64/base64.hpp"
#include "platform/http/http.hpp"
#include "platform/text/text.hpp"
#include "tests/agent_server/channels/wechat/fixture.hpp"
#include "tests/support/fake_wechat_relay.hpp"
#include "platform/result/result.hpp"

namespace {

using namespace wechat_test;
namespace texts = tovira_app_server::channels::wechat::texts;
namespace http = tovira::platform::http;
using tovira::testing::FakeWeChatRelay;
using tovira::testing::Reply;

struct WeChatLogin : ::testing::Test, ChannelHome {
  FakeWeChatRelay relay;
  tovira::platform::async::Runtime rt{2, 2};
  std::shared_ptr<http::Client> client = std::make_shared<http::Client>(std::move(*http::Client::create()));
  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();

  void SetUp() override {
    store.logins<wx::Logins>()->now = [this] { return clock; };
  }
  // The page's two requests, named as it names them.
  tovira::platform::Result<Json> call(const std::string& method, Json params) {
    auto step = method == "wechat/loginPoll" ? wx::LoginStep::Poll : wx::LoginStep::Start;
    return rt.block_on(wx::login_at(store, relay.base_url(), client, step, std::move(params)));
  }
  Json start(const std::string& connection = "") {
    Json params{{"uuid", plugin()}};
    if (!connection.empty()) params["connectionId"] = connection;
    auto started = call("wechat/loginStart", params);
    EXPECT_TRUE(started) << started.error();
    return started.value_or(Json::object());
  }
  tovira::platform::Result<Json> poll(const Json& started, const std::string& connection = "") {
    Json params{{"uuid", plugin()}, {"token", started.value("token", "")}};
    if (!connection.empty()) params["connectionId"] = connection;
    return call("wechat/loginPoll", params);
  }
  std::size_t status_requests() {
    std::size_t n = 0;
    for (const auto& r : relay.server().requests()) n += r.path == "/ilink/bot/get_qrcode_status";
    return n;
  }
};

TEST_F(WeChatLogin, StartGivesAPngOfTheCode) {
  auto started = start();
  ASSERT_EQ(started["token"].get<std::string>().size(), 32u);
  std::string image = started["image"];
  ASSERT_TRUE(image.starts_with("data:image/png;base64,"));
  auto png = tovira::platform::base64::decode(image.substr(22));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // A 25-module symbol is drawn with 9-pixel modules and its border: 297 pixels a side.
  auto side = [&](std::size_t at) {
    return (static_cast<unsigned char>((*png)[at]) << 24) | (static_cast<unsigned char>((*png)[at + 1]) << 16) |
           (static_cast<unsigned char>((*png)[at + 2]) << 8) | static_cast<unsigned char>((*png)[at + 3]);
  };
  EXPECT_LE(side(16), 320);
  EXPECT_EQ(side(16), side(20));
  EXPECT_EQ(relay.server().requests().at(0).query, "bot_type=3");
}

TEST_F(WeChatLogin, ScanStatusesAndConfirmation) {
  auto started = start();
  relay.push_status(Json{{"status", "  WAIT "}});
  relay.push_status(Json{{"status", "scaned"}});
  relay.push_status(Json{{"status", "scanned"}});
  relay.push_status(Json{{"status", "confirmed"},
                         {"ilink_bot_id", " bot-a@im.bot "},
                         {"bot_token", "tok-a"},
                         {"baseurl", ""},
                         {"ilink_user_id", "u@im.wechat"}});
  EXPECT_EQ(poll(started)->dump(), R"({"status":"wait"})");
  EXPECT_EQ(poll(started)->dump(), R"({"status":"scaned"})");
  EXPECT_EQ(poll(started).error(), texts::kRelayInvalid);
  auto done = poll(started);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ((*done)["status"], "confirmed");
  EXPECT_EQ((*done)["saved"], true);
  std::string connection = (*done)["connectionId"];
  // Repeated polls answer the same without asking the relay.
  auto before = status_requests();
  EXPECT_EQ(poll(started)->dump(), done->dump());
  EXPECT_EQ(status_requests(), before);

  ASSERT_TRUE(store.toggle(plugin(), true));
  auto loaded = bot(connection);
  EXPECT_EQ(loaded.ilink_bot_id, "bot-a@im.bot");
  EXPECT_EQ(loaded.bot_token, "tok-a");
  EXPECT_EQ(loaded.base_url, wx::kDefaultRelayBase);
  EXPECT_EQ(loaded.connection_name, "微信 1");
  // The token is kept sealed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM plugin_configs WHERE key='bot_token' AND value LIKE 'enc:%'"), 1);
}

TEST_F(WeChatLogin, ExpiryOnTheLoginsClock) {
  auto started = start();
  clock += std::chrono::seconds(299);
  EXPECT_EQ(poll(started)->dump(), R"({"status":"wait"})");
  auto asked = status_requests();
  clock += std::chrono::seconds(1);
  EXPECT_EQ(poll(started)->dump(), R"({"status":"expired"})");
  EXPECT_EQ(poll(started)->dump(), R"({"status":"expired"})");
  EXPECT_EQ(status_requests(), asked);

  // A confirmation that arrives after the lifetime saves nothing.
  auto late = start();
  relay.push_status(Json{{"status", "confirmed"}, {"ilink_bot_id", "b"}, {"bot_token", "t"}});
  clock += std::chrono::seconds(300);
  EXPECT_EQ(poll(late)->dump(), R"({"status":"expired"})");
  EXPECT_FALSE(std::filesystem::exists(store.path()));
}

TEST_F(WeChatLogin, ANewStartReplacesTheOlderAndTheRegistryIsBounded) {
  auto first = start();
  auto second = start();
  EXPECT_EQ(poll(first).error(), texts::kLoginExpired);
  EXPECT_EQ(poll(second)->dump(), R"({"status":"wait"})");

  // Sixteen pending attempts for sixteen connection choices, then the seventeenth is refused.
  std::vector<std::string> connections;
  for (int i = 0; i < 15; ++i) connections.push_back(sign_in("bot-" + std::to_string(i), "t"));
  for (const auto& c : connections) start(c);
  auto refused = call("wechat/loginStart", Json{{"uuid", plugin()}, {"connectionId", connections[0]}});
  EXPECT_TRUE(refused);  // the same choice replaces its own attempt
  std::string extra = sign_in("bot-extra", "t");
  EXPECT_EQ(call("wechat/loginStart", Json{{"uuid", plugin()}, {"connectionId", extra}}).error(),
            texts::kTooManyLogins);
  clock += std::chrono::seconds(300);
  EXPECT_TRUE(call("wechat/loginStart", Json{{"uuid", plugin()}, {"connectionId", extra}}));
}

TEST_F(WeChatLogin, Refusals) {
  EXPECT_EQ(call("wechat/loginStart", Json{{"uuid", ""}}).error(), texts::kNoPlugin);
  EXPECT_EQ(call("wechat/loginStart", Json{{"uuid", "other"}}).error(), texts::kNoPlugin);
  // Without a database a connection cannot be named.
  EXPECT_EQ(call("wechat/loginStart", Json{{"uuid", plugin()}, {"connectionId", "k1"}}).error(), texts::kNoPlugin);
  EXPECT_EQ(call("wechat/loginPoll", Json{{"uuid", plugin()}}).error(), texts::kLoginExpired);
  EXPECT_EQ(call("wechat/loginPoll", Json{{"uuid", plugin()}, {"token", "nope"}}).error(), texts::kLoginExpired);
  auto started = start();
  EXPECT_EQ(poll(started, "k0").error(), texts::kNoPlugin);

  relay.script("get_bot_qrcode", Reply::text(502, "bad gateway"));
  EXPECT_EQ(call("wechat/loginStart", Json{{"uuid", plugin()}}).error(),
            tovira::platform::text::fill(texts::kRelayHttp, "502"));
  relay.script("get_bot_qrcode", Reply::json(200, R"({"qrcode":null,"qrcode_img_content":"x"})"));
  EXPECT_EQ(call("wechat/loginStart", Json{{"uuid", plugin()}}).error(), texts::kRelayInvalid);
  relay.script("get_bot_qrcode",
               Reply::json(200, Json{{"qrcode", std::string(4097, 'q')}, {"qrcode_img_content", "x"}}.dump()));
  EXPECT_EQ(call("wechat/loginStart", Json{{"uuid", plugin()}}).error(), texts::kRelayInvalid);
  relay.script("get_bot_qrcode",
               Reply::json(200, Json{{"qrcode", "q"}, {"qrcode_img_content", std::string(4000, '\x7f')}}.dump()));
  EXPECT_EQ(call("wechat/loginStart", Json{{"uuid", plugin()}}).error(), texts::kRelayInvalid);
}

TEST_F(WeChatLogin, TheScannedAccountChoosesItsConnection) {
  std::string a = sign_in("bot-a", "t1");
  std::string b = sign_in("bot-b", "t2");
  auto save = [&](const std::string& connection, const std::string& bot_id, const std::string& base = "") {
    return wx::save_login(store, plugin(), connection, wx::StatusResponse{"confirmed", bot_id, "t3", base, ""},
                          wx::kDefaultRelaySuffix);
  };
  // Without a connection, an account already stored updates its connection.
  EXPECT_EQ(save("", "bot-a").value_or(""), a);
  EXPECT_EQ(bot(a).bot_token, "t3");
  // A new account gets a new connection named after the count.
  auto c = save("", "bot-c");
  ASSERT_TRUE(c);
  EXPECT_EQ(bot(*c).connection_name, "微信 3");
  EXPECT_EQ(save(b, "bot-a").error(), texts::kBoundElsewhere);
  EXPECT_EQ(save(b, "bot-new").error(), texts::kOtherAccount);
  // The relay's base must be one of its own hosts.
  EXPECT_EQ(save("", "bot-a", "http://x.weixin.qq.com").error(), texts::kRelayAddress);
  EXPECT_EQ(save("", "bot-a", "https://x.weixin.qq.com:8443").error(), texts::kRelayAddress);
  EXPECT_EQ(save("", "bot-a", "https://evil.example").error(), texts::kRelayAddress);
  ASSERT_TRUE(save("", "bot-a", "https://relay2.weixin.qq.com"));
  EXPECT_EQ(bot(a).base_url, "https://relay2.weixin.qq.com/");
  // Signing in again with no base keeps the stored one.
  ASSERT_TRUE(save("", "bot-a"));
  EXPECT_EQ(bot(a).base_url, "https://relay2.weixin.qq.com/");
  // Credentials that cannot go into a header or a record are refused, nothing stored.
  EXPECT_EQ(wx::save_login(store, plugin(), "", wx::StatusResponse{"confirmed", "bot-z", "tök", "", ""},
                           wx::kDefaultRelaySuffix)
                .error(),
            texts::kRelayInvalid);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_connections"), 3);
}

}  // namespace
