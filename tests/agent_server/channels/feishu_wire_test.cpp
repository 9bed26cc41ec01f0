// The Feishu transport's pure parts: the protobuf frames (heartbeat bytes, acknowledgement,
// unknown and malformed fields), the reassembly of split events, the reading of an event
// into a message for the agent, the checks of the endpoint Feishu hands out and the cutting
// of an answer into replies.
#include <gtest/gtest.h>

#include "agent_server/channels/feishu/feishu.hpp"
#include "agent_server/channels/feishu/wire/wire.hpp"
#include "tests/support/fake_feishu.hpp"

namespace {

namespace feishu = tovira_app_server::channels::feishu;
namespace wire = tovira_app_server::channels::feishu::wire;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Headers go in a fixed order, four of them, and tests that add more count on it: the next one
// pushed lands at index 4.
wire::Frame part(std::string id, std::string sum, std::string seq, std::string payload) {
  wire::Frame f;
  f.method = wire::kData;
  f.headers = {{"type", "event"}, {"message_id", id}, {"sum", sum}, {"seq", seq}};
  f.payload = std::move(payload);
  return f;
}

TEST(FeishuWire, TheHeartbeatHasItsExactBytesAndDecodesBack) {
  std::string bytes = wire::Frame::ping(5).encode();
  // The explicit length of 12 keeps the zero bytes, where the literal would otherwise end. 0x18
  // 0x05 is field 3, the service id; 0x2A 0x0C opens a header of 12 bytes: 2 + 4 for "type" and 2
  // + 4 for "ping". With the 8 bytes of the four numbers and the 2 that open the header, that
  // makes 22.
  std::string want = std::string("\x08\x00\x10\x00\x18\x05\x20\x00\x2A\x0C\x0A\x04", 12) + "type" + "\x12\x04" + "ping";
  EXPECT_EQ(bytes, want);
  EXPECT_EQ(bytes.size(), 22u);
  auto back = wire::Frame::decode(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, wire::Frame::ping(5));
  // A negative service id is sign-extended: ten bytes for the value.
  EXPECT_EQ(wire::Frame::ping(-1).encode().size(), 22u + 9u);
  // The ten-byte value must come back as the same negative 32-bit number, not as a huge positive
  // one.
  EXPECT_EQ(wire::Frame::decode(wire::Frame::ping(-7).encode())->service, -7);
}

TEST(FeishuWire, TheAcknowledgementKeepsTheFrameAndCarriesOneNewHandlingTime) {
  wire::Frame f = part("m", "1", "0", "{}");
  f.seq_id = 9;
  f.headers.push_back({"biz_rt", "77"});
  f.headers.push_back({"trace_id", "t"});
  f.log_id_new = "L";
  auto ack = wire::Frame::ack(f, 200, Clock::now() - 1500ms);
  EXPECT_EQ(ack.seq_id, 9u);
  EXPECT_EQ(ack.log_id_new, "L");
  // Four headers from part() plus two pushed make six, and the acknowledgement has six too: the
  // old biz_rt of 77 is taken out, trace_id moves up to index 4 and the new time goes last.
  ASSERT_EQ(ack.headers.size(), 6u);
  EXPECT_EQ(ack.headers[4].key, "trace_id");
  EXPECT_EQ(ack.headers[5].key, "biz_rt");
  // Only a lower bound can hold, since the clock runs on between the start time given and the
  // acknowledgement.
  EXPECT_GE(std::stoi(ack.headers[5].value), 1500);
  EXPECT_EQ(ack.payload, R"({"code":200,"headers":null,"data":null})");
  // The fake's own codec reads what the client writes.
  auto seen = tovira::testing::FeishuFrame::decode(ack.encode());
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->header("biz_rt"), ack.headers[5].value);
}

TEST(FeishuWire, UnknownFieldsAreSkippedAndMalformedBytesRefused) {
  std::string bytes = wire::Frame::ping(3).encode();
  std::string with_unknown = bytes + std::string("\x52\x02hi", 4);  // field 10, length-delimited
  auto f = wire::Frame::decode(with_unknown);
  ASSERT_TRUE(f);
  // The unknown field is dropped rather than carried along: encoding again gives the heartbeat's
  // bytes without it.
  EXPECT_EQ(f->encode(), bytes);
  struct Case {
    const char* name;
    std::string bytes;
  };
  // A tag is the field number times 8 plus the wire type, so 0x0F is field 1 with type 7, and 0x22
  // is field 4, a number in the heartbeat, sent as bytes. 0x42 announces five bytes where two
  // follow; its literal is split because "ab" would otherwise be read as more hex digits of the
  // escape.
  std::vector<Case> bad = {
      {"tag 0", std::string("\x00\x01", 2)},
      {"wire type 7", std::string("\x0F\x01", 2)},
      {"method as bytes", std::string("\x22\x01x", 3)},
      {"length past the end", std::string("\x42\x05"
                                          "ab",
                                          4)},
      {"varint of eleven bytes", std::string("\x08") + std::string(10, '\xFF') + "\x01"},
      {"header key not UTF-8", std::string("\x2A\x03\x0A\x01\xFF", 5)},
  };
  for (const auto& c : bad) EXPECT_FALSE(wire::Frame::decode(c.bytes)) << c.name;
  // Later scalar values win; every headers field adds one.
  auto twice = wire::Frame::decode(std::string("\x18\x01\x18\x02", 4) + bytes.substr(8) + bytes.substr(8));
  ASSERT_TRUE(twice);
  // The first 8 bytes of the heartbeat are its four number fields, so substr(8) is the header
  // field alone, given here twice.
  EXPECT_EQ(twice->headers.size(), 2u);
}

TEST(FeishuWire, SplitEventsComeTogetherWithinTheirBounds) {
  // One reassembler serves the cases up to the 16-message limit, so each uses its own message id,
  // and the pending counts below also cover what earlier cases left behind.
  wire::Fragments fr;
  auto now = Clock::now();
  wire::Frame lone = part("", "1", "", "whole");
  // An event of a single part needs neither message id nor seq, as there is nothing to match it
  // with.
  lone.headers = {{"type", "event"}, {"sum", "1"}};
  EXPECT_EQ(std::get<wire::Complete>(fr.assemble(lone, now)).payload, "whole");
  wire::Frame no_id = part("", "2", "0", "x");
  no_id.headers = {{"type", "event"}, {"sum", "2"}, {"seq", "0"}};
  EXPECT_TRUE(std::holds_alternative<wire::Refused>(fr.assemble(no_id, now)));

  auto second = part("a", "2", "1", "world");
  EXPECT_TRUE(std::holds_alternative<wire::Incomplete>(fr.assemble(second, now)));
  // The same part with the same bytes, delivered again, does no harm: it neither completes the
  // message nor drops it.
  auto again = part("a", "2", "1", "world");
  EXPECT_TRUE(std::holds_alternative<wire::Incomplete>(fr.assemble(again, now)));
  auto first = part("a", "2", "0", "hello ");
  // Parts are joined by seq, counted from 0, not by arrival: "world" came first and still ends up
  // last.
  EXPECT_EQ(std::get<wire::Complete>(fr.assemble(first, now)).payload, "hello world");
  EXPECT_EQ(fr.pending(), 0u);

  // With a sum of 2 the valid seqs are 0 and 1, so 2 is out of range; the others are too many
  // parts, a negative sum, a sign without digits and a seq that is no number. The first pair
  // spells out its type so that the bare braces after it can take it.
  for (auto [sum, seq] : {std::pair{"2", "2"}, {"33", "0"}, {"-2", "0"}, {"+", "0"}, {"2", "x"}}) {
    auto f = part("b", sum, seq, "x");
    EXPECT_TRUE(std::holds_alternative<wire::Refused>(fr.assemble(f, now))) << sum << "/" << seq;
  }
  // Other bytes for a part already held, or another sum, drop the whole message.
  auto c0 = part("c", "3", "0", "one");
  EXPECT_TRUE(std::holds_alternative<wire::Incomplete>(fr.assemble(c0, now)));
  auto c0b = part("c", "3", "0", "two");
  EXPECT_TRUE(std::holds_alternative<wire::Refused>(fr.assemble(c0b, now)));
  EXPECT_EQ(fr.pending(), 0u);
  // A part 5 s after the first finds its message expired and starts anew.
  auto d0 = part("d", "2", "0", "old");
  EXPECT_TRUE(std::holds_alternative<wire::Incomplete>(fr.assemble(d0, now)));
  auto d1 = part("d", "2", "1", "late");
  // Had "old" still been held, this part would have completed the message as "oldlate"; Incomplete
  // shows it was let go.
  EXPECT_TRUE(std::holds_alternative<wire::Incomplete>(fr.assemble(d1, now + 5s)));
  EXPECT_EQ(fr.pending(), 1u);
  // At most 16 messages wait; a part of one of them still goes in.
  wire::Fragments many;
  for (int i = 0; i < 16; ++i) {
    auto f = part("m" + std::to_string(i), "2", "0", "x");
    EXPECT_TRUE(std::holds_alternative<wire::Incomplete>(many.assemble(f, now)));
  }
  auto seventeenth = part("m16", "2", "0", "x");
  EXPECT_TRUE(std::holds_alternative<wire::Refused>(many.assemble(seventeenth, now)));
  // The store is full, but m3 already has its place, so its second part is accepted and completes
  // it.
  auto known = part("m3", "2", "1", "y");
  EXPECT_EQ(std::get<wire::Complete>(many.assemble(known, now)).payload, "xy");
  // 1 MiB in all completes; one byte more is refused.
  wire::Fragments big;
  // The limit counts the parts together: the limit less 10, plus 10, just fits, while plus 11
  // below goes one over.
  auto b0 = part("big", "2", "0", std::string(wire::kMaxMessageBytes - 10, 'a'));
  EXPECT_TRUE(std::holds_alternative<wire::Incomplete>(big.assemble(b0, now)));
  auto b1 = part("big", "2", "1", std::string(10, 'b'));
  EXPECT_EQ(std::get<wire::Complete>(big.assemble(b1, now)).payload.size(), wire::kMaxMessageBytes);
  auto o0 = part("over", "2", "0", std::string(wire::kMaxMessageBytes - 10, 'a'));
  EXPECT_TRUE(std::holds_alternative<wire::Incomplete>(big.assemble(o0, now)));
  auto o1 = part("over", "2", "1", std::string(11, 'b'));
  EXPECT_TRUE(std::holds_alternative<wire::Refused>(big.assemble(o1, now)));
}

// `mentions` is raw JSON. `extra` lands inside the message after it and so must begin with a
// comma; `sender` comes before sender_type and so must end with one.
std::string group_event(const std::string& text, const std::string& mentions, const std::string& extra = "",
                        const std::string& sender = R"("sender_id":{"open_id":"ou_alice"},)") {
  nlohmann::json content = {{"text", text}};
  // The content is dumped twice because Feishu sends it as JSON inside a JSON string:
  // {"text":"hi"} travels as "{\"text\":\"hi\"}".
  return R"({"header":{"event_type":"im.message.receive_v1"},"event":{"sender":{)" + sender +
         R"("sender_type":"user"},"message":{)"
         R"("message_id":"om_1","chat_id":"oc_g","chat_type":"group","message_type":"text","content":)" +
         nlohmann::json(content.dump()).dump() + R"(,"mentions":)" + mentions + extra + "}}}";
}

TEST(FeishuInbound, TakesTextMessagesAddressedToTheBot) {
  using tovira::testing::FakeFeishu;
  // The result has two layers: the outer one fails when the payload cannot be read, the inner one
  // is empty when it was read but holds nothing for the agent.
  auto read = [](const std::string& payload) { return feishu::Inbound::read(payload, "ou_bot"); };
  auto direct = read(FakeFeishu::text_event("om_1", "oc_1", "  hi there  "));
  ASSERT_TRUE(direct && *direct);
  EXPECT_EQ(**direct, (feishu::Inbound{"om_1", "oc_1", "hi there", false}));

  std::string bot = R"([{"key":"@_user_1","id":{"open_id":"ou_bot"}},{"key":"@_user_2","id":{"open_id":"ou_x"}}])";
  auto mentioned = read(group_event("@_user_1 hello @_user_2 @_user_1", bot));
  ASSERT_TRUE(mentioned && *mentioned);
  // Both placeholders of the bot go, the one at the end too, and the spaces around them are
  // trimmed; the other user's placeholder stays.
  EXPECT_EQ((*mentioned)->text, "hello @_user_2");
  // A group's sender goes with the message: the group answers only those the user allowed.
  EXPECT_TRUE((*mentioned)->group);
  EXPECT_EQ((*mentioned)->sender_id, "ou_alice");
  EXPECT_FALSE((*direct)->group);
  // A group message whose sender cannot be told is answered for no one.
  auto anonymous = read(group_event("@_user_1 hello", bot, "", ""));
  ASSERT_TRUE(anonymous);
  EXPECT_FALSE(*anonymous);
  auto threaded = read(group_event("@_user_1 hi", bot, R"(,"thread_id":"omt_9")"));
  ASSERT_TRUE(threaded && *threaded);
  // The thread id is part of the chat key, so a thread counts as a chat apart from its group.
  EXPECT_EQ((*threaded)->chat_key, "oc_g/omt_9");
  EXPECT_TRUE((*threaded)->in_thread);

  std::string long_text(20001, 'x');
  auto cut = read(FakeFeishu::text_event("om_2", "oc_1", long_text));
  ASSERT_TRUE(cut && *cut);
  EXPECT_EQ((*cut)->text.size(), 20000u);
  // 512 bytes is the longest message id accepted; the list below has the same event with 513.
  EXPECT_TRUE(*read(FakeFeishu::text_event(std::string(512, 'i'), "oc_1", "x")));

  struct Case {
    const char* name;
    std::string payload;
  };
  std::vector<Case> nothing = {
      {"other bot's mention only", group_event("@_user_2 hello", R"([{"key":"@_user_2","id":{"open_id":"ou_x"}}])")},
      {"only the mention", group_event("@_user_1", bot)},
      {"blank direct message", FakeFeishu::text_event("om_1", "oc_1", "   ")},
      {"message id of 513 bytes", FakeFeishu::text_event(std::string(513, 'i'), "oc_1", "x")},
      {"chat id with a control character", FakeFeishu::text_event("om_1", "oc\u0085", "x")},
      {"content without text",
       R"({"header":{"event_type":"im.message.receive_v1"},"event":{"sender":{"sender_type":"user"},"message":{"message_id":"m","chat_id":"c","chat_type":"p2p","message_type":"text","content":"{}"}}})"},
      {"another event type", R"({"header":{"event_type":"im.chat.updated_v1"}})"},
      {"sent by an app",
       R"({"header":{"event_type":"im.message.receive_v1"},"event":{"sender":{"sender_type":"app"}}})"},
  };
  // The outer result must hold for each of these: they are passed over quietly, not reported as
  // errors.
  for (const auto& c : nothing) {
    auto r = read(c.payload);
    ASSERT_TRUE(r) << c.name;
    EXPECT_FALSE(*r) << c.name;
  }
  EXPECT_FALSE(read("not json"));
  // Here the content is an object instead of a string holding JSON. That is a malformed event and
  // fails, unlike the content "{}" above, which merely has no text.
  EXPECT_FALSE(read(
      R"({"header":{"event_type":"im.message.receive_v1"},"event":{"sender":{"sender_type":"user"},"message":{"message_id":"m","chat_id":"c","chat_type":"p2p","message_type":"text","content":{"text":"x"}}}})"));
}

TEST(FeishuEndpoint, OnlyFeishuAddressesAreDialledAndTheServiceIdIsChecked) {
  struct Case {
    std::string address;
    std::optional<int32_t> service;  // none: refused
    std::string error;
  };
  // The first of two service_id values wins, and a missing one means 0, but an empty one is
  // refused. 2147483648 is one more than a signed 32-bit number holds.
  std::vector<Case> cases = {
      {"wss://msg-frontier.feishu.cn/ws/v2?device_id=1&service_id=-7", -7, ""},
      {"wss://msg-frontier.feishu.cn:443/ws/v2?service_id=2&service_id=3", 2, ""},
      {"wss://ws.larksuite.com/ws", 0, ""},
      {"ws://msg-frontier.feishu.cn/ws", std::nullopt, "飞书返回了无效地址"},
      {"wss://msg-frontier.feishu.cn:8443/ws", std::nullopt, "飞书返回了无效地址"},
      {"wss://u@msg-frontier.feishu.cn/ws", std::nullopt, "飞书返回了无效地址"},
      {"wss://feishu.cn.evil.com/ws", std::nullopt, "飞书返回了无效地址"},
      {"wss://msg-frontier.feishu.cn/ws?service_id=", std::nullopt, "飞书连接服务标识无效"},
      {"wss://msg-frontier.feishu.cn/ws?service_id=2147483648", std::nullopt, "飞书连接服务标识无效"},
  };
  for (const auto& c : cases) {
    auto checked = feishu::endpoint(c.address);
    if (!checked) {
      // An accepted case has an empty error, so an address refused by mistake fails here as well.
      EXPECT_EQ(checked.error(), c.error) << c.address;
      continue;
    }
    auto id = feishu::service_id(*checked);
    if (c.service) {
      ASSERT_TRUE(id) << c.address;
      EXPECT_EQ(*id, *c.service) << c.address;
    } else {
      ASSERT_FALSE(id) << c.address;
      EXPECT_EQ(id.error(), c.error);
    }
  }
  using nlohmann::json;
  struct Ping {
    std::string data;
    std::optional<int64_t> interval;  // seconds; none: the default applies
  };
  // Intervals from 1 to 3600 seconds count; 0 and 3601 fall back to the default without failing
  // the read. The last case gives the fields by position in arrays instead of by name.
  for (const auto& p : std::vector<Ping>{{R"({"URL":"u"})", std::nullopt},
                                         {R"({"URL":"u","ClientConfig":null})", std::nullopt},
                                         {R"({"URL":"u","ClientConfig":{"PingInterval":0}})", std::nullopt},
                                         {R"({"URL":"u","ClientConfig":{"PingInterval":3601}})", std::nullopt},
                                         {R"({"URL":"u","ClientConfig":{"PingInterval":1}})", 1},
                                         {R"(["u",[3600]])", 3600}}) {
    auto e = feishu::Endpoint::read(feishu::Json::parse(p.data));
    ASSERT_TRUE(e) << p.data;
    std::optional<int64_t> got;
    if (e->client_config)
      if (auto i = e->client_config->interval()) got = i->count();
    EXPECT_EQ(got, p.interval) << p.data;
  }
  EXPECT_FALSE(feishu::Endpoint::read(feishu::Json::parse(R"({"ClientConfig":null})")));
  // The wait is two ping intervals plus 5 s: 2 * 120 + 5 = 245.
  EXPECT_EQ(feishu::pong_wait(120s), 245s);
  EXPECT_EQ(feishu::pong_wait(3600s), 7205s);
}

TEST(FeishuReplies, AnAnswerIsCutIntoPiecesOfFourThousandCharacters) {
  std::string nine(9000, 'a');
  auto p = feishu::pieces(nine);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[2].size(), 1000u);
  std::string chinese;
  for (int i = 0; i < 20000; ++i) chinese += "字";
  auto q = feishu::pieces(chinese);
  ASSERT_EQ(q.size(), 4u);
  // The limit counts characters, not bytes: 4000 characters of three bytes each. 20000 characters
  // would fill five pieces, but an answer gets at most four.
  EXPECT_EQ(q[3].size(), 4000u * 3);
  EXPECT_EQ(feishu::reply_body("hi", false), R"({"msg_type":"text","content":"{\"text\":\"hi\"}"})");
  // reply_in_thread is written only when true; the body above leaves it out altogether.
  EXPECT_EQ(feishu::reply_body("hi", true),
            R"({"msg_type":"text","content":"{\"text\":\"hi\"}","reply_in_thread":true})");
}

}  // namespace
