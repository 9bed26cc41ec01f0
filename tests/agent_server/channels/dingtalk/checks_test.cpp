// The DingTalk transport's checks of what comes from DingTalk: identifiers, webhook and
// Stream addresses, callbacks and frames, and the acknowledgement and reply shapes.
#include <gtest/gtest.h>

#include "agent_server/channels/dingtalk/dingtalk.hpp"
#include "agent_server/channels/dingtalk/texts.hpp"

namespace {

namespace dt = tovira_app_server::channels::dingtalk;
using nlohmann::json;

// The length limit includes 512 and excludes 513, and an empty string is no identifier. Control
// characters are judged as decoded characters, not bytes: \xc2\x85 is the single control character
// U+0085 and is refused, while 文 is accepted although its UTF-8 bytes 0x96 and 0x87 lie in that
// same range.
TEST(DingtalkChecks, Identifiers) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"a", true},
      {std::string(512, 'x'), true},
      {std::string(513, 'x'), false},
      {"", false},
      {"line\nfeed", false},
      {"del\x7f", false},
      {"c1\xc2\x85", false},
      {"中文", true},
  };
  // The text is cut to 20 bytes so that a failing 512-character case does not flood the output.
  for (const auto& c : cases) EXPECT_EQ(dt::identifier(c.text), c.ok) << c.text.substr(0, 20);
}

// The host is compared without regard to letter case, and an explicit :443 counts as the https
// default. The host must match as a whole, so a longer name that merely begins with it is refused,
// as are user information, a fragment and the shorter path /robot/send.
TEST(DingtalkChecks, SessionWebhookAddresses) {
  struct Case {
    std::string address;
    bool ok;
  } cases[] = {
      {"https://oapi.dingtalk.com/robot/sendBySession?session=abc", true},
      {"https://OAPI.dingtalk.com:443/robot/sendBySession?session=abc", true},
      {"http://oapi.dingtalk.com/robot/sendBySession?session=abc", false},
      {"wss://oapi.dingtalk.com/robot/sendBySession", false},
      {"https://oapi.dingtalk.com:8443/robot/sendBySession", false},
      {"https://user@oapi.dingtalk.com/robot/sendBySession", false},
      {"https://oapi.dingtalk.com/robot/sendBySession#top", false},
      {"https://oapi.dingtalk.com/robot/send", false},
      {"https://evil.example/robot/sendBySession", false},
      {"https://oapi.dingtalk.com.evil.example/robot/sendBySession", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    auto checked = dt::service_url(c.address, "https");
    EXPECT_EQ(checked.has_value(), c.ok) << c.address;
    if (!checked) {
      // The refusals listed here share one error text, so a caller cannot tell from it which check
      // failed.
      EXPECT_EQ(checked.error(), dt::texts::kInvalidAddress);
    }
  }
  // The second argument is a requirement on the scheme: an address that passes when https is asked
  // for is refused when http is.
  EXPECT_FALSE(dt::service_url("https://oapi.dingtalk.com/robot/sendBySession", "http"));
}

// A Stream host has to be a real subdomain: the bare domain, an empty label before the dot, and
// evildingtalk.com, which ends in the same letters without a dot before them, are all refused.
// Several labels, as in a.b, are accepted.
TEST(DingtalkChecks, StreamEndpointAddresses) {
  struct Case {
    std::string address;
    bool ok;
  } cases[] = {
      {"wss://wss-open-connection.dingtalk.com/connect", true},
      {"wss://a.b.dingtalk.com/connect?x=1", true},
      {"wss://dingtalk.com/connect", false},
      {"wss://.dingtalk.com/connect", false},
      {"wss://wss-open-connection.dingtalk.com:443/connect", true},
      {"wss://wss-open-connection.dingtalk.com:8443/connect", false},
      {"ws://wss-open-connection.dingtalk.com/connect", false},
      {"wss://evildingtalk.com/connect", false},
      {"wss://stream.example/connect", false},
  };
  for (const auto& c : cases) EXPECT_EQ(dt::service_url(c.address, "wss").has_value(), c.ok) << c.address;
}

TEST(DingtalkChecks, TheLoopbackSettingsKeepEveryCheckButSchemeAndPort) {
  // Callers go on asking for https or wss while these settings make plain http or ws on port 4000
  // the accepted form. The exchange is exact: https on port 4000 is refused, and so is an address
  // without a port, since http then means port 80. The subdomain rule still holds for ws.
  dt::Services local{"http://127.0.0.1:4000", "127.0.0.1", "dingtalk.test", 4000};
  EXPECT_TRUE(dt::service_url("http://127.0.0.1:4000/robot/sendBySession?s=1", "https", local));
  EXPECT_FALSE(dt::service_url("http://127.0.0.1:4001/robot/sendBySession", "https", local));
  EXPECT_FALSE(dt::service_url("http://127.0.0.1/robot/sendBySession", "https", local));
  EXPECT_FALSE(dt::service_url("https://127.0.0.1:4000/robot/sendBySession", "https", local));
  EXPECT_TRUE(dt::service_url("ws://s.dingtalk.test:4000/connect", "wss", local));
  EXPECT_FALSE(dt::service_url("ws://dingtalk.test:4000/connect", "wss", local));
}

// A complete direct message that passes every check, so a case that changes one key shows the
// effect of that key alone. The padding around the content is there to show that it is trimmed.
json callback() {
  return {{"msgId", "m1"},
          {"msgtype", "text"},
          {"conversationId", "conv"},
          {"conversationType", "1"},
          {"senderId", "s1"},
          {"sessionWebhook", "https://oapi.dingtalk.com/robot/sendBySession?session=x"},
          {"text", {{"content", "  hello  "}}}};
}

// Reading and normalizing are separate steps. Failing to read is reported as a test failure here,
// so a case that expects nullopt and passes was refused by normalize, not by the parser.
std::optional<dt::Inbound> normalized(const json& data) {
  auto read = dt::Callback::read(data.dump());
  EXPECT_TRUE(read) << data.dump();
  if (!read) return std::nullopt;
  return std::move(*read).normalize();
}

TEST(DingtalkCallbacks, ReadingFailsOnMissingOrMistypedKeys) {
  auto plain = dt::Callback::read(callback().dump());
  ASSERT_TRUE(plain);
  // Optional keys left out are not errors: they read as empty, and the expiry time as 0.
  EXPECT_FALSE(plain->sender_nick);
  EXPECT_FALSE(plain->conversation_title);
  EXPECT_FALSE(plain->is_in_at_list);
  EXPECT_EQ(plain->session_webhook_expired_time, 0);

  std::vector<std::pair<std::string, json>> broken = {
      {"sessionWebhook", nullptr},
      {"msgId", 7},
      {"sessionWebhookExpiredTime", 1.5},
      {"sessionWebhookExpiredTime", nullptr},
      {"isInAtList", nullptr},
      {"text", "hi"},
  };
  for (auto& [key, value] : broken) {
    json data = callback();
    // A null in the table has two meanings: for sessionWebhook the key is removed, while for the
    // other keys a literal null is stored. So a null expiry time or isInAtList is refused although
    // leaving the key out is allowed.
    if (value.is_null() && key == "sessionWebhook")
      data.erase(key);
    else
      data[key] = value;
    EXPECT_FALSE(dt::Callback::read(data.dump())) << data.dump();
  }
  EXPECT_FALSE(dt::Callback::read(R"({"msgId":"a","msgId":"b"})"));
  EXPECT_FALSE(dt::Callback::read(callback().dump() + " x"));
}

TEST(DingtalkCallbacks, OnlyTextMessagesForTheAgentAreTaken) {
  auto taken = normalized(callback());
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->text, "hello");
  EXPECT_EQ(taken->chat_key, "conv");
  EXPECT_EQ(taken->event_key.size(), 43u);

  // Each change still leaves a callback that can be read. The type "12" shows that the
  // conversation type is compared whole and not by its first character, and a group message, type
  // "2", is refused here because nothing says that the agent was mentioned.
  std::vector<std::function<void(json&)>> refused = {
      [](json& d) { d["text"] = nullptr; },
      [](json& d) { d["msgtype"] = "picture"; },
      [](json& d) { d["text"]["content"] = " \n\t "; },
      [](json& d) { d["conversationType"] = "2"; },
      [](json& d) { d["conversationType"] = "12"; },
      [](json& d) { d["senderId"] = std::string(513, 's'); },
      [](json& d) { d["senderId"] = "a\nb"; },
      [](json& d) { d["sessionWebhook"] = "https://evil.example/robot/sendBySession"; },
      [](json& d) { d["sessionWebhook"] = "https://oapi.dingtalk.com:8443/robot/sendBySession"; },
  };
  for (auto& change : refused) {
    json data = callback();
    change(data);
    EXPECT_FALSE(normalized(data)) << data.dump();
  }
  // With isInAtList true the group message is taken, and the mention stays part of the text.
  json group = callback();
  group["conversationType"] = "2";
  group["isInAtList"] = true;
  group["text"]["content"] = "@bot hi";
  auto mentioned = normalized(group);
  ASSERT_TRUE(mentioned);
  EXPECT_EQ(mentioned->text, "@bot hi");
  // In a direct chat an isInAtList of false does not matter.
  json direct = callback();
  direct["isInAtList"] = false;
  EXPECT_TRUE(normalized(direct));
}

// A title of only spaces counts as none, so the nick is used. Control characters are dropped, not
// replaced, and 250 characters are cut to 200. Null is accepted for both keys. The nick literal is
// split after \x7f because a C++ hex escape takes in every hex digit that follows, and "ce" would
// become part of it.
TEST(DingtalkCallbacks, TheChatIsNamedByTitleThenNick) {
  struct Case {
    json title, nick;
    std::string name;
  } cases[] = {
      {"Team", "Alice", "Team"},
      {"   ", "Alice", "Alice"},
      {nullptr,
       "A\x01li\x7f"
       "ce",
       "Alice"},
      {nullptr, nullptr, ""},
      {std::string(250, 'n'), nullptr, std::string(200, 'n')},
  };
  for (const auto& c : cases) {
    json data = callback();
    data["conversationTitle"] = c.title;
    data["senderNick"] = c.nick;
    auto taken = normalized(data);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->name, c.name);
  }
}

TEST(DingtalkFrames, ReadingAndTheAcknowledgement) {
  auto frame = dt::Frame::read(R"({"type":"SYSTEM","headers":{"topic":"ping","messageId":"m"},"data":"d"})");
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->header("topic"), "ping");
  EXPECT_EQ(frame->data, "d");
  for (std::string bad : {std::string("nope"), std::string(R"({"headers":{}})"),
                          std::string(R"({"type":"SYSTEM","headers":{"messageId":1}})"),
                          std::string(R"({"type":"SYSTEM","data":{}})"), std::string(R"({"type":"A","type":"B"})")})
    EXPECT_FALSE(dt::Frame::read(bad)) << bad;
  // The acknowledgement is compared as text, so the order of its keys is fixed by this test too.
  EXPECT_EQ(dt::acknowledgement(200, "m1", "ok", "x"),
            R"({"code":200,"headers":{"messageId":"m1","contentType":"application/json"},"message":"ok","data":"x"})");
}

// Lengths are in characters. A piece holds at most 4000 and an answer gives at most four pieces,
// so of 20000 characters 16000 go out and the last 4000 are left off.
TEST(DingtalkReplies, AnAnswerIsCutIntoPieces) {
  struct Case {
    std::size_t length;
    std::vector<std::size_t> pieces;
  } cases[] = {{9000, {4000, 4000, 1000}}, {20000, {4000, 4000, 4000, 4000}}, {4000, {4000}}, {1, {1}}};
  for (const auto& c : cases) {
    std::string answer;
    for (std::size_t i = 0; i < c.length; ++i) answer += "字";
    auto cut = dt::pieces(answer);
    std::vector<std::size_t> sizes;
    // 字 takes three bytes in UTF-8, so a full piece of 12000 bytes counts as 4000 characters.
    for (auto piece : cut) sizes.push_back(piece.size() / 3);
    EXPECT_EQ(sizes, c.pieces) << c.length;
  }
}

// Only the parameter spelled exactly "ticket" is replaced: "Ticket" stays, the others keep their
// order, and the new ticket goes last with its space written as a plus sign.
TEST(DingtalkGateway, TheStreamAddressCarriesTheNewTicketOnly) {
  auto endpoint = dt::service_url("wss://s.dingtalk.com/connect?a=1&ticket=old&b=2&Ticket=T", "wss");
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(dt::stream_address(*endpoint, "new ticket"),
            "wss://s.dingtalk.com/connect?a=1&b=2&Ticket=T&ticket=new+ticket");
  // Both keys have to be present as strings, while an unknown key is ignored.
  EXPECT_FALSE(dt::Gateway::read(json{{"endpoint", "x"}}));
  EXPECT_FALSE(dt::Gateway::read(json{{"endpoint", "x"}, {"ticket", 5}}));
  EXPECT_TRUE(dt::Gateway::read(json{{"endpoint", "x"}, {"ticket", "t"}, {"other", 1}}));
}

}  // namespace
