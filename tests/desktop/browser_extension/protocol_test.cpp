// The connection protocol: the challenge and hello, pairing with the user's confirmation,
// peer replacement and the heartbeat.
#include <cctype>

#include "desktop/browser/extension_texts.hpp"
#include "tests/desktop/browser_extension/support.hpp"
#include "tests/support/ordinary_user.hpp"

namespace tovira::testing {
namespace {

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(BridgeTest, HelloInUpperCaseIsAcceptedAndWelcomedOverTheNonceAsSent) {
  start();
  auto e = connect();
  auto challenge = e.next();
  ASSERT_TRUE(challenge);
  std::string nonce = (*challenge)["nonce"];
  std::string mine = "ABCDEF0123456789ABCDEF0123456789";
  e.send(FrameJson{{"type", "hello"},
                   {"nonce", mine},
                   {"proof", upper(hmac_hex(kToken, "ext:", nonce))},
                   {"userAgent", "Mozilla/5.0 Chrome/120"},
                   {"extension", "0.9"}});
  auto welcome = e.next_not_ping();
  ASSERT_TRUE(welcome);
  EXPECT_EQ(welcome->dump(), FrameJson({{"type", "welcome"}, {"proof", hmac_hex(kToken, "app:", mine)}}).dump());
  ASSERT_TRUE(eventually([&] { return bridge->peer().has_value(); }));
  EXPECT_EQ(bridge->peer()->extension, "0.9");
}

TEST_F(BridgeTest, WrongProofsCloseWithBadProof) {
  start();
  struct Case {
    const char* name;
    std::function<FrameJson(const std::string& nonce)> hello;
  };
  std::string good = "0123456789abcdef0123456789abcdef";
  std::vector<Case> cases = {
      {"other token",
       [&](const std::string& n) {
         return FrameJson{
             {"type", "hello"}, {"nonce", good}, {"proof", hmac_hex("x" + std::string(kToken), "ext:", n)}};
       }},
      {"other challenge",
       [&](const std::string&) {
         return FrameJson{{"type", "hello"}, {"nonce", good}, {"proof", hmac_hex(kToken, "ext:", good)}};
       }},
      {"application's role",
       [&](const std::string& n) {
         return FrameJson{{"type", "hello"}, {"nonce", good}, {"proof", hmac_hex(kToken, "app:", n)}};
       }},
      {"31-digit nonce",
       [&](const std::string& n) {
         return FrameJson{{"type", "hello"}, {"nonce", good.substr(1)}, {"proof", hmac_hex(kToken, "ext:", n)}};
       }},
      {"33-digit nonce",
       [&](const std::string& n) {
         return FrameJson{{"type", "hello"}, {"nonce", good + "0"}, {"proof", hmac_hex(kToken, "ext:", n)}};
       }},
      {"non-hex nonce",
       [&](const std::string& n) {
         return FrameJson{{"type", "hello"}, {"nonce", "g" + good.substr(1)}, {"proof", hmac_hex(kToken, "ext:", n)}};
       }},
      {"odd proof",
       [&](const std::string& n) {
         return FrameJson{{"type", "hello"}, {"nonce", good}, {"proof", hmac_hex(kToken, "ext:", n) + "0"}};
       }},
      {"array", [&](const std::string&) { return FrameJson::array(); }},
      {"no type",
       [&](const std::string& n) {
         return FrameJson{{"nonce", good}, {"proof", hmac_hex(kToken, "ext:", n)}};
       }},
  };
  for (const auto& c : cases) {
    auto e = connect();
    auto challenge = e.next();
    ASSERT_TRUE(challenge) << c.name;
    e.send(c.hello((*challenge)["nonce"]));
    auto closed = e.wait_closed();
    EXPECT_EQ(closed.code, 4001) << c.name;
    EXPECT_EQ(closed.reason, ext::texts::kBadProof) << c.name;
  }
  EXPECT_FALSE(bridge->peer().has_value());
}

TEST_F(BridgeTest, SilenceOrTextThatIsNotJsonClosesWithHandshakeTimeout) {
  start();
  for (bool silent : {true, false}) {
    auto e = connect();
    ASSERT_TRUE(e.next());
    if (!silent) e.send_text("hello there");
    auto closed = e.wait_closed(3s);
    EXPECT_EQ(closed.code, 4007);
    EXPECT_EQ(closed.reason, ext::texts::kHandshakeTimeout);
  }
}

struct Offer {
  FakeExtension extension;
  std::string code;
};

class PairingTest : public BridgeTest {
 protected:
  Offer offer() {
    auto e = connect();
    EXPECT_TRUE(e.next());
    e.send(FrameJson{{"type", "pair"}});
    auto frame = e.next_not_ping();
    EXPECT_TRUE(frame && (*frame)["type"] == "pairOffer");
    std::string code = frame ? (*frame)["code"].get<std::string>() : "";
    return Offer{std::move(e), code};
  }
  // The token goes to the extension only after the user confirmed the code it shows.
  void hand_over_after_confirmation() {
    start();
    auto [e, code] = offer();
    ASSERT_EQ(code.size(), 4u);
    int value = std::stoi(code);
    EXPECT_GE(value, 1000);
    EXPECT_LE(value, 9999);
    EXPECT_EQ(bridge->current_status()["pairingCode"], code);
    e.send(FrameJson{{"type", "pairAccept"}});
    // The extension's acceptance alone gets no token: only pings come while the page waits.
    for (int i = 0; i < 2; ++i) {
      auto early = e.next();
      ASSERT_TRUE(early);
      EXPECT_EQ((*early)["type"], "ping");
      e.send(FrameJson{{"type", "pong"}});
    }
    // An answer for another code confirms nothing.
    EXPECT_FALSE(bridge->decide_pairing(code == "1000" ? "1001" : "1000", true).has_value());
    ASSERT_TRUE(bridge->decide_pairing(code, true).has_value());
    auto paired = e.next_not_ping();
    ASSERT_TRUE(paired);
    EXPECT_EQ(paired->dump(), FrameJson({{"type", "paired"}, {"token", kToken}}).dump());
    auto closed = e.wait_closed();
    EXPECT_EQ(closed.code, 4003);
    EXPECT_EQ(closed.reason, ext::texts::kPaired);
    EXPECT_TRUE(eventually([&] { return bridge->current_status()["pairingCode"] == ""; }));
    // The paired extension comes back with the token.
    auto back = authenticated();
  }
};

// One run of the pairing check with a fixture of its own, so that a forked child runs it on
// threads it started itself.
struct PairingRun final : PairingTest {
  void TestBody() override {
    hand_over_after_confirmation();
    TearDown();
  }
};

// The pairing check holds for an ordinary user as for root.
TEST(Pairing, TokenIsHandedOverOnlyAfterTheUserConfirmsTheCode) {
  as_each_user([] {
    PairingRun run;
    run.TestBody();
  });
}

TEST_F(PairingTest, ConfirmationBeforeTheExtensionAcceptsWaitsForIt) {
  start();
  auto [e, code] = offer();
  ASSERT_TRUE(bridge->decide_pairing(code, true).has_value());
  EXPECT_FALSE(bridge->decide_pairing(code, false).has_value()) << "a decided pairing takes no second answer";
  e.send(FrameJson{{"type", "pairAccept"}});
  auto paired = e.next_not_ping();
  ASSERT_TRUE(paired);
  EXPECT_EQ((*paired)["type"], "paired");
  EXPECT_EQ(e.wait_closed().code, 4003);
}

TEST_F(PairingTest, RefusalsTimeoutsAndSupersession) {
  start();
  {
    auto [e, code] = offer();
    ASSERT_TRUE(bridge->decide_pairing(code, false).has_value());
    auto closed = e.wait_closed();
    EXPECT_EQ(closed.code, 1000);
    EXPECT_EQ(closed.reason, ext::texts::kDeclined);
  }
  {
    auto [e, code] = offer();
    e.send(FrameJson{{"type", "pairReject"}});
    EXPECT_EQ(e.wait_closed().code, 1000);
  }
  {
    auto first = offer();
    auto second = offer();
    auto closed = first.extension.wait_closed();
    EXPECT_EQ(closed.code, 4006);
    EXPECT_EQ(closed.reason, ext::texts::kSuperseded);
    EXPECT_EQ(bridge->current_status()["pairingCode"], second.code);
    auto late = second.extension.wait_closed(3s);
    EXPECT_EQ(late.code, 4006);
    EXPECT_EQ(late.reason, ext::texts::kPairTimeout);
  }
  {
    auto [e, code] = offer();
    e.send(FrameJson{{"type", "something else"}});
    EXPECT_EQ(e.wait_closed().code, 0) << "unexpected input ends a pairing without a close frame";
  }
}

TEST_F(PairingTest, PairingAttemptsAreRateLimited) {
  auto t = fast_timings();
  t.pairings_per_window = 3;
  start(t);
  for (int i = 0; i < 3; ++i) {
    auto [e, code] = offer();
    EXPECT_EQ(code.size(), 4u);
    e.send(FrameJson{{"type", "pairReject"}});
    e.wait_closed();
  }
  auto e = connect();
  ASSERT_TRUE(e.next());
  e.send(FrameJson{{"type", "pair"}});
  auto closed = e.wait_closed();
  EXPECT_EQ(closed.code, 4005);
  EXPECT_EQ(closed.reason, ext::texts::kTooManyPairings);
  EXPECT_EQ(bridge->current_status()["pairingCode"], "");
  // Authentication is not a pairing and still works.
  auto ok = authenticated();
}

TEST_F(BridgeTest, NewerExtensionReplacesThePeer) {
  start();
  auto first = authenticated();
  auto old_peer = *bridge->peer();
  auto waiting = request(old_peer, "tabs.get", ext::Json{{"tabId", 1}});
  auto sent = first.next_not_ping();
  ASSERT_TRUE(sent);
  auto second = authenticated("Mozilla/5.0 Chromium");
  auto closed = first.wait_closed();
  EXPECT_EQ(closed.code, 4002);
  EXPECT_EQ(closed.reason, ext::texts::kReplaced);
  auto reply = get(waiting);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), ext::texts::kReconnected);
  // The old peer fails at once; the selection is the second one and survives the first's end.
  auto late = request(old_peer, "tabs.get", ext::Json{{"tabId", 1}});
  EXPECT_EQ(get(late, 200ms).error(), ext::texts::kReconnected);
  ASSERT_TRUE(bridge->peer().has_value());
  EXPECT_NE(bridge->peer()->connection, old_peer.connection);
  EXPECT_EQ(bridge->current_status()["browser"], "Chromium");
}

TEST_F(BridgeTest, HeartbeatEndsAnExtensionThatNeverAnswersPings) {
  start();
  auto e = authenticated();
  auto started = std::chrono::steady_clock::now();
  auto closed = e.wait_closed(3s, /*answer_pings=*/false);
  EXPECT_EQ(closed.code, 1001);
  EXPECT_EQ(closed.reason, ext::texts::kHeartbeatTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
  EXPECT_TRUE(eventually([&] { return !bridge->peer().has_value(); }));

  // One that answers stays.
  auto kept = authenticated();
  EXPECT_FALSE(kept.next_not_ping(true, 1500ms));
  EXPECT_EQ(kept.closed()->reason, "no frame in time");
}

}  // namespace
}  // namespace tovira::testing
