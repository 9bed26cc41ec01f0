// The relay's reply records, the messages read from them, and relay calls against a
// loopback relay: headers, body, status and size rules.
#include <gtest/gtest.h>

#include "agent_server/channels/wechat/texts.hpp"
#include "agent_server/channels/wechat/transport/message.hpp"
#include "agent_server/channels/wechat/transport/records.hpp"
#include "agent_server/channels/wechat/transport/relay.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/timer.hpp"
#include "platform/base64/base64.hpp"
#include "platform/http/http.hpp"
#include "platform/text/text.hpp"
#include "tests/support/fake_wechat_relay.hpp"
#include "platform/result/result.hpp"

namespace {

namespace transport = tovira_app_server::channels::wechat::transport;
namespace texts = tovira_app_server::channels::wechat::texts;
namespace http = tovira::platform::http;
using tovira::platform::text::fill;
using tovira::testing::FakeWeChatRelay;
using tovira::testing::Reply;
using transport::Json;

TEST(WeChatRecords, HashIsUrlSafeSha256) {
  auto h = transport::hash("abc");
  // A SHA-256 digest is 32 bytes, which base64 writes as 43 characters plus one '=' of padding;
  // the hash drops the padding. The expected value holds '-' and '_' where standard base64 has '+'
  // and '/'.
  EXPECT_EQ(h.size(), 43u);
  EXPECT_EQ(h, "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
}

TEST(WeChatRecords, UpdatesAreReadStrictly) {
  struct Case {
    const char* body;
    bool readable;
  };
  // A known field may be absent but not null, of another type or given twice, while unknown keys
  // may be null or repeated. Numbers must be integers that fit 32 signed bits: -2147483648 is the
  // lowest that does, and 2147483648 is one past the highest. Text after the object makes the
  // whole reply unreadable.
  const std::vector<Case> cases = {
      {R"({"ret":0})", true},
      {R"({"ret":0,"msgs":[],"get_updates_buf":"c","other":null})", true},
      {R"({"get_updates_buf":null})", false},
      {R"({"msgs":null})", false},
      {R"({"ret":"0"})", false},
      {R"({"ret":0,"ret":0})", false},
      {R"({"errcode":2147483648})", false},
      {R"({"errcode":-2147483648})", true},
      {R"({"ret":1.0})", false},
      {R"({} x)", false},
      {"", false},
      {"[]", false},
      // A message object with a key given twice is kept: it is read alone later.
      {R"({"msgs":[{"a":1,"a":2}]})", true},
      {R"({"other":1,"other":2})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    transport::Updates updates;
    EXPECT_EQ(transport::read_reply(c.body, updates), c.readable);
  }
  // A zero ret does not make a reply good by itself: a non-zero errcode beside it is still a
  // refusal, and the error text names both numbers.
  transport::RelayStatus refused{0, -14};
  EXPECT_EQ(refused.check().error(), fill(texts::kRelayRefused, {"0", "-14"}));
  EXPECT_TRUE(transport::RelayStatus{}.check());
}

// Builds a message that reads successfully when its items do, so a test changes just the field it
// is about. The spaces around the sender are deliberate: readers have to trim them.
Json message_with(Json items, Json extra = Json::object()) {
  Json m{{"message_type", 1}, {"from_user_id", " u1 "}, {"context_token", "ctx"}, {"item_list", items}};
  // The extra fields are assigned last, so one with the same name replaces the default instead of
  // repeating the key.
  for (auto& [k, v] : extra.items()) m[k] = v;
  return m;
}

Json text_item(const std::string& t) { return Json{{"type", 1}, {"text_item", {{"text", t}}}}; }

TEST(WeChatMessages, ReadRules) {
  auto plain = transport::Message::read(message_with(Json::array({text_item("hi")}), {{"message_id", "7"}}), "c", 0);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->from_user_id, "u1");
  EXPECT_EQ(plain->text, "hi");
  // The length 15 is needed because the key holds a NUL: 2 for the sender, 1 for the NUL and 12
  // for "message_id:7". Without it the string would end after "u1". The sender goes into the key
  // already trimmed.
  EXPECT_EQ(plain->event_key, transport::hash(std::string("u1\0message_id:7", 15)));

  struct Skip {
    const char* name;
    Json message;
  };
  // Each entry breaks one rule and is dropped whole. The type must be the integer 1, so 1.0 and
  // "1" do not pass, and the sender may have neither 513 characters nor a control character such
  // as 0x7f.
  const std::vector<Skip> skipped = {
      {"type 2", message_with(Json::array({text_item("x")}), {{"message_type", 2}})},
      {"type 1.0", message_with(Json::array({text_item("x")}), {{"message_type", 1.0}})},
      {"type \"1\"", message_with(Json::array({text_item("x")}), {{"message_type", "1"}})},
      {"blank text", message_with(Json::array({text_item("   ")}))},
      {"long sender", message_with(Json::array({text_item("x")}), {{"from_user_id", std::string(513, 'u')}})},
      {"control in sender", message_with(Json::array({text_item("x")}), {{"from_user_id", "a\x7f"}})},
      {"no context", message_with(Json::array({text_item("x")}), {{"context_token", ""}})},
      {"not an object", Json::array({1})},
  };
  for (const auto& s : skipped) {
    SCOPED_TRACE(s.name);
    EXPECT_FALSE(transport::Message::read(s.message, "c", 0));
  }
  // The sender is 514 characters with its spaces and 512 without them, so the limit applies after
  // trimming.
  EXPECT_TRUE(transport::Message::read(
      message_with(Json::array({text_item("x")}), {{"from_user_id", " " + std::string(512, 'u') + " "}}), "c", 0));
}

TEST(WeChatMessages, IdentityFallsBackInOrder) {
  // The read result is dereferenced unchecked, so the extra fields passed here must leave the
  // message readable.
  auto key = [](Json extra, std::string_view cursor = "c", std::size_t position = 0) {
    return transport::Message::read(message_with(Json::array({text_item("x")}), std::move(extra)), cursor, position)
        ->event_key;
  };
  // An id of zero, as a string or as a number, counts as no id, and the key is then made from
  // client_id.
  EXPECT_EQ(key({{"message_id", "0"}, {"client_id", "k"}}), key({{"client_id", "k"}}));
  EXPECT_EQ(key({{"message_id", 0}, {"client_id", "k"}}), key({{"client_id", "k"}}));
  EXPECT_NE(key({{"message_id", " 0"}}), key({{"client_id", "k"}}));
  // A negative message_id is passed over in the same way, which leaves seq to name the message.
  EXPECT_EQ(key({{"message_id", -3}, {"seq", 9}}), key({{"seq", 9}}));
  // Without any identity the position and the batch cursor name the message.
  EXPECT_NE(key(Json::object(), "c", 0), key(Json::object(), "c", 1));
  EXPECT_NE(key(Json::object(), "c", 0), key(Json::object(), "d", 0));
  EXPECT_EQ(key(Json::object(), "c", 0), key(Json::object(), "c", 0));
  // The sender is part of the key.
  auto other = transport::Message::read(
      message_with(Json::array({text_item("x")}), {{"message_id", "7"}, {"from_user_id", "u2"}}), "c", 0);
  EXPECT_NE(other->event_key, key({{"message_id", "7"}}));
}

TEST(WeChatMessages, ContentMarkersQuotesAndMedia) {
  Json quote = text_item("inner");
  Json deep = text_item("level0");
  // The pointer steps into the innermost quote after each round, so the loop builds one chain of
  // ten quotes below level0, not ten quotes side by side.
  Json* at = &deep;
  for (int i = 1; i <= 10; ++i) {
    (*at)["ref_msg"] = {{"message_item", text_item("level" + std::to_string(i))}};
    at = &(*at)["ref_msg"]["message_item"];
  }
  Json image{{"type", 2}, {"image_item", {{"url", "https://a.wxmedia.test/p"}}}};
  // The items are in the order their markers must appear: a text with its quote, a voice item with
  // a blank transcript, a video, an image without data, then five good images. The type 9 item
  // leaves no trace, even though it carries text.
  Json items =
      Json::array({Json{{"type", 1}, {"text_item", {{"text", "outer"}}}, {"ref_msg", {{"message_item", quote}}}},
                   Json{{"type", 3}, {"voice_item", {{"text", " "}}}}, Json{{"type", 5}},
                   Json{{"type", 2}, {"image_item", nullptr}}, image, image, image, image, image,
                   Json{{"type", 9}, {"text_item", {{"text", "ignored"}}}}});
  auto m = transport::Message::read(message_with(items), "c", 0);
  ASSERT_TRUE(m);
  // Four of the five good images are kept; the fifth becomes the too-many marker at the end of the
  // text.
  EXPECT_EQ(m->media.size(), 4u);
  EXPECT_EQ(m->text, std::string("outer\n（引用）inner\n") + std::string(texts::kVoiceNoTranscript) + "\n" +
                         std::string(texts::kVideo) + "\n" + std::string(texts::kMediaIncomplete) + "\n" +
                         std::string(texts::kTooManyMedia));

  auto nested = transport::Message::read(message_with(Json::array({deep})), "c", 0);
  ASSERT_TRUE(nested);
  // Quotes are followed eight levels down, and what lies deeper is left out without failing the
  // message.
  EXPECT_NE(nested->text.find("（引用）level8"), std::string::npos);
  EXPECT_EQ(nested->text.find("level9"), std::string::npos);

  // Only a video: served with its marker.
  EXPECT_TRUE(transport::Message::read(message_with(Json::array({Json{{"type", 5}}})), "c", 0));
  // Text is cut at 20,000 characters, not bytes.
  std::string chinese;
  // This character takes three bytes in UTF-8, so the text is 60,003 bytes long and a cut by bytes
  // would give a different count.
  for (int i = 0; i < 20'001; ++i) chinese += "字";
  auto cut = transport::Message::read(message_with(Json::array({text_item(chinese)})), "c", 0);
  EXPECT_EQ(tovira::platform::text::char_count(cut->text), 20'000u);
}

// Runs real HTTP calls against the loopback relay. Members are destroyed in reverse order, so the
// client and the runtime are gone before the relay they talk to.
struct WeChatRelayCall : ::testing::Test {
  FakeWeChatRelay relay;
  tovira::platform::async::Runtime rt{2, 2};
  std::unique_ptr<http::Client> client = std::make_unique<http::Client>(std::move(*http::Client::create()));
  transport::Relay handle() {
    // The extra slashes check that the base is joined cleanly: the request path must still come
    // out as "/ilink/bot/getupdates".
    return transport::Relay{client.get(), relay.base_url() + "///", transport::client_identity(), {}};
  }
  template <typename R>
  tovira::platform::Result<R> call(std::string method, Json body = Json::object()) {
    // The handle may be a local because block_on returns once the call has ended.
    auto r = handle();
    return rt.block_on(transport::call<R>(r, "bot-token", method, 5, std::move(body)));
  }
};

TEST_F(WeChatRelayCall, SendsCredentialsAndBaseInfo) {
  relay.push_message(FakeWeChatRelay::text_message("u1", "hello", "1"));
  auto r = handle();
  auto updates = rt.block_on(transport::poll_updates(r, "bot-token", 5, Json{{"get_updates_buf", ""}}));
  ASSERT_TRUE(updates) << updates.error();
  EXPECT_EQ(updates->msgs.size(), 1u);
  EXPECT_EQ(updates->get_updates_buf, "cur-1");
  auto request = relay.server().requests().at(0);
  EXPECT_EQ(request.path, "/ilink/bot/getupdates");
  // A length that is a multiple of four means the base64 padding was kept.
  EXPECT_EQ(request.header("x-wechat-uin").value().size() % 4, 0u);
  auto body = Json::parse(request.body);
  // Comparing the dumped text also fixes the key order: the caller's fields come first, and
  // base_info is added after them.
  EXPECT_EQ(body.dump(), R"({"get_updates_buf":"","base_info":{"channel_version":"1.0.3"}})");
  auto uin = tovira::platform::base64::decode(*request.header("x-wechat-uin"));
  ASSERT_TRUE(uin);
  EXPECT_FALSE(uin->empty());
  EXPECT_LE(uin->size(), 10u);
  EXPECT_TRUE(std::all_of(uin->begin(), uin->end(), ::isdigit));
}

TEST_F(WeChatRelayCall, FailuresHaveTheirTexts) {
  auto big = [](std::size_t n) {
    // The size is exact: the opening is 14 bytes and the closing 2, so big(4096) holds 4,080
    // letters. n must be at least 16, or the unsigned subtraction wraps.
    std::string body = R"({"ret":0,"x":")";
    body += std::string(n - body.size() - 2, 'a');
    body += "\"}";
    return body;
  };
  struct Case {
    const char* name;
    Reply reply;
    std::string error;
  };
  // The connection closes after 1,024 of the 4,096 bytes, so the status arrives but the body does
  // not. That has to be told as a read failure, not as a malformed reply.
  Reply cut = Reply::json(200, big(4096));
  cut.chunk_size = 512;
  cut.chunked = false;
  cut.close_after = 1024;
  // An empty error means success. The size limit is inclusive: 1,048,576 bytes pass and one more
  // is refused. A redirect is not followed but reported as its status, and an empty 204 is a
  // format error because there is no reply object to read.
  const std::vector<Case> cases = {
      {"204 empty", Reply::text(204, ""), std::string(texts::kRelayFormat)},
      {"302", Reply::text(302, "").header("Location", "/elsewhere"), fill(texts::kRelayHttp, "302")},
      {"exactly 1 MiB", Reply::json(200, big(1'048'576)), ""},
      {"1 MiB and a byte", Reply::json(200, big(1'048'577)), std::string(texts::kRelayTooLarge)},
      {"cut body", cut, std::string(texts::kRelayRead)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay.script("sendmessage", c.reply);
    auto got = call<transport::RelayStatus>("sendmessage");
    EXPECT_EQ(got ? "" : got.error(), c.error);
  }
  // A token holding a line break is never sent: it would add headers of its own.
  auto before = relay.server().request_count();
  auto r = handle();
  auto injected =
      rt.block_on(transport::call<transport::RelayStatus>(r, "tok\r\nX-Injected: 1", "sendmessage", 5, Json::object()));
  EXPECT_EQ(injected.error(), texts::kRelayConnect);
  // An unreachable relay gives the same error text, so the unchanged request count is what proves
  // nothing was sent.
  EXPECT_EQ(relay.server().request_count(), before);
  auto nowhere = transport::Relay{client.get(), "http://127.0.0.1:1", "MQ==", {}};
  auto refused = rt.block_on(transport::call<transport::RelayStatus>(nowhere, "t", "sendmessage", 5, Json::object()));
  EXPECT_EQ(refused.error(), texts::kRelayConnect);
}

TEST_F(WeChatRelayCall, CancellationAbandonsTheCall) {
  // The relay takes the request but holds back even the head of its reply, so the poll is still
  // waiting when the token fires.
  Reply stall = Reply::json(200, "{}");
  stall.stall_before_head = true;
  relay.script("getupdates", stall);
  auto r = handle();
  // The token is captured by value; copies share one state, so cancelling this one stops the poll
  // made with r.
  auto stopping = rt.spawn([token = r.cancel]() -> tovira::platform::async::Task<void> {
    co_await tovira::platform::async::sleep(std::chrono::milliseconds(100));
    token.cancel();
  });
  auto got = rt.block_on(transport::poll_updates(r, "bot-token", 60, Json::object()));
  EXPECT_EQ(got.error(), texts::kStopped);
  // The relay has to see the client close its connection, which shows the request was dropped and
  // not left running behind the returned error.
  EXPECT_TRUE(relay.server().wait_for_client_closes(1, std::chrono::seconds(5)));
}

}  // namespace
