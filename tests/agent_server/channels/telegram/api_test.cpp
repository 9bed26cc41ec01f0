// The Bot API client against the fake Bot API: answers read into records, every failure one
// fixed text, cancellation ending a waiting long poll, and the records' presence rules.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_server/channels/telegram/api.hpp"
#include "agent_server/channels/telegram/texts.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/timer.hpp"
#include "platform/http/http.hpp"
#include "tests/support/fake_telegram.hpp"

namespace tg = tovira_app_server::channels::telegram;
namespace async = tovira::platform::async;
namespace http = tovira::platform::http;
using tovira::testing::FakeTelegram;
using tovira::testing::Reply;
using namespace std::chrono_literals;

namespace {

constexpr const char* kToken = "123456:AAbb-cc_DD";

std::shared_ptr<http::Client> client() {
  auto c = http::Client::create();
  EXPECT_TRUE(c.has_value());
  return std::make_shared<http::Client>(std::move(*c));
}

struct ApiTest : ::testing::Test {
  async::Runtime rt{2, 2};
  FakeTelegram fake{kToken};
  async::CancellationToken cancel;
  tg::Api api{fake.base_url() + "/", kToken, client(), cancel};
};

}  // namespace

TEST(TelegramToken, ShapeAndKey) {
  struct Case {
    std::string token;
    bool valid;
  };
  std::string long_ok = "1:" + std::string(254, 'a');
  const Case cases[] = {
      {"123:abc-DEF_9", true}, {long_ok, true},     {long_ok + "b", false}, {"123abc", false},
      {":abc", false},         {"123:", false},     {"12a:abc", false},     {"123:ab:c", false},
      {"123:ab c", false},     {" 123:abc", false}, {"123:abc ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tg::valid_token(c.token), c.valid) << c.token;
  EXPECT_EQ(long_ok.size(), 256u);
  std::string key = tg::bot_key(kToken);
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(key, tg::bot_key(std::string(kToken)));
  EXPECT_NE(key, tg::bot_key("123456:other"));
}

TEST(TelegramRecords, PresenceRules) {
  auto user = tg::read_user(R"({"id":5})");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->username, "");
  EXPECT_FALSE(user->is_bot);
  EXPECT_FALSE(tg::read_user(R"({"username":"x"})"));          // required id
  EXPECT_FALSE(tg::read_user(R"({"id":5,"username":null})"));  // a default is never null
  EXPECT_FALSE(tg::read_user(R"({"id":5,"id":6})"));           // a key twice
  EXPECT_FALSE(tg::read_user(R"({"id":5.0})"));                // 5.0 is no integer

  auto update = tg::read_update(
      R"({"update_id":9,"message":{"message_id":1,"chat":{"id":4,"type":"private"},"text":"hi","extra":1}})");
  ASSERT_TRUE(update && update->message);
  EXPECT_EQ(update->message->chat.title, "");
  EXPECT_TRUE(update->message->entities.empty());
  EXPECT_FALSE(update->message->from);
  auto nulls = tg::read_update(R"({"update_id":9,"message":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->message);
  EXPECT_FALSE(tg::read_update(R"({"update_id":9,"message":{"message_id":1,"text":"no chat"}})"));
  EXPECT_FALSE(tg::read_update(
      R"({"update_id":9,"message":{"message_id":1,"chat":{"id":4,"type":"private"},"entities":[{"type":"mention","offset":-1,"length":2}]}})"));
}

TEST(TelegramRecords, UpdatesAreReadOneAtATime) {
  auto list = tg::read_updates(R"([{"update_id":1,"message":{"message_id":1,"chat":{"id":4,"type":"private"}}},)"
                               R"({"update_id":2,"message":{"message_id":2,"text":"no chat"}},)"
                               R"({"no_id":true},)"
                               R"({"update_id":3}])");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_TRUE((*list)[0].update);
  EXPECT_EQ((*list)[1].update_id, 2);
  EXPECT_FALSE((*list)[1].update);  // unreadable, but its id is known so it can be stepped past
  EXPECT_TRUE((*list)[2].update);
  EXPECT_FALSE(tg::read_updates(R"({"update_id":1})"));
}

// An update over the size cap is read through, not held, and handed back with its id, whether
// the id comes before its text or after it; the updates beside it are read as ever. An answer
// past what may be read at all tells the id of its first update when the bytes read held it.
TEST_F(ApiTest, AnUpdateOverTheSizeCapComesBackWithItsId) {
  std::string text(tg::kMaxAnswerBytes, 'x');
  fake.push_raw(40, R"({"update_id":40,"message":{"message_id":1,"chat":{"id":4,"type":"private"},"text":"hi"}})");
  fake.push_raw(
      41, R"({"update_id":41,"message":{"message_id":2,"chat":{"id":4,"type":"private"},"text":")" + text + R"("}})");
  fake.push_raw(
      42, R"({"message":{"message_id":3,"chat":{"id":4,"type":"private"},"text":")" + text + R"("},"update_id":42})");
  auto updates = rt.block_on(api.get_updates(0, 3));
  ASSERT_TRUE(updates) << updates.error();
  ASSERT_EQ(updates->size(), 3u);
  EXPECT_TRUE((*updates)[0].update);
  for (std::size_t i : {1, 2}) {
    EXPECT_EQ((*updates)[i].update_id, std::int64_t(40 + i));
    EXPECT_FALSE((*updates)[i].update);
    EXPECT_TRUE((*updates)[i].too_large);
  }
  FakeTelegram past(kToken);
  std::string beyond(tg::kMaxPollBytes, 'y');
  past.push_raw(
      7, R"({"update_id":7,"message":{"message_id":1,"chat":{"id":4,"type":"private"},"text":")" + beyond + R"("}})");
  tg::Api a(past.base_url(), kToken, client(), cancel);
  std::optional<std::int64_t> first;
  auto cut = rt.block_on(a.get_updates(0, 1, &first));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, tg::texts::kTooLarge);
  EXPECT_EQ(first, 7);
}

TEST_F(ApiTest, CallsReadTheirAnswers) {
  auto me = rt.block_on(api.get_me());
  ASSERT_TRUE(me) << me.error();
  EXPECT_EQ(me->id, 777);
  EXPECT_EQ(me->username, "tovira_bot");
  fake.push_text(42, "private", "hello");
  auto updates = rt.block_on(api.get_updates(0, 20));
  ASSERT_TRUE(updates) << updates.error();
  ASSERT_EQ(updates->size(), 1u);
  ASSERT_TRUE((*updates)[0].update && (*updates)[0].update->message);
  EXPECT_EQ((*updates)[0].update->message->text, "hello");
  auto sent = rt.block_on(api.send_message(-5, "answer", 42));
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_EQ(fake.sent().size(), 1u);
  EXPECT_EQ(fake.sent()[0].thread_id, 42);

  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].params, "{}");
  EXPECT_EQ(calls[1].params, R"({"offset":0,"limit":20,"timeout":25,"allowed_updates":["message"]})");
  EXPECT_EQ(calls[2].params, R"({"chat_id":-5,"text":"answer","message_thread_id":42})");
  auto requests = fake.server().requests();
  EXPECT_EQ(requests[0].path, std::string("/bot") + kToken + "/getMe");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
}

TEST_F(ApiTest, FailuresAreFixedTexts) {
  struct Case {
    Reply reply;
    std::string_view error;
  };
  std::string mib(tg::kMaxAnswerBytes, ' ');
  auto padded = [&](std::size_t total) {
    std::string body = R"({"ok":true,"result":{"id":1,"username":"b"}})";
    return body + std::string(total - body.size(), ' ');
  };
  Case cases[] = {
      {Reply::json(401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})"),
       tg::texts::kRefusedCheckCredentials},
      {Reply::json(200, R"({"ok":true})"), tg::texts::kNoResult},
      {Reply::json(200, R"({"ok":true,"result":null})"), tg::texts::kNoResult},
      {Reply::json(200, R"({"ok":false,"result":[]})"), tg::texts::kRefused},
      {Reply::json(200, R"({"result":{"id":1}})"), tg::texts::kBadFormat},
      {Reply::json(200, R"({"ok":true,"result":{"username":"b"}})"), tg::texts::kBadFormat},
      {Reply::json(200, R"({"ok":true,"result":{"id":1}} x)"), tg::texts::kBadFormat},
      {Reply::json(200, padded(tg::kMaxAnswerBytes + 1)), tg::texts::kTooLarge},
  };
  for (auto& c : cases) {
    FakeTelegram f(kToken);
    Reply r = c.reply;
    f.override_method("getMe", [r](const std::string&) { return r; });
    tg::Api a(f.base_url(), kToken, client(), cancel);
    auto me = rt.block_on(a.get_me());
    ASSERT_FALSE(me) << c.error;
    EXPECT_EQ(me.error(), c.error) << c.reply.body.substr(0, 80);
  }
  {
    FakeTelegram f(kToken);
    Reply whole = Reply::json(200, padded(tg::kMaxAnswerBytes));
    f.override_method("getMe", [whole](const std::string&) { return whole; });
    tg::Api a(f.base_url(), kToken, client(), cancel);
    auto me = rt.block_on(a.get_me());
    EXPECT_TRUE(me) << me.error();  // exactly 1 MiB is read
  }
  {
    FakeTelegram f(kToken);
    Reply cut = Reply::json(200, padded(4000));
    cut.close_after = 100;
    cut.chunked = false;
    f.override_method("getMe", [cut](const std::string&) { return cut; });
    tg::Api a(f.base_url(), kToken, client(), cancel);
    auto me = rt.block_on(a.get_me());
    ASSERT_FALSE(me);
    EXPECT_EQ(me.error(), tg::texts::kReadFailed);
  }
  {
    tg::Api wrong(fake.base_url(), "1:wrong", client(), cancel);
    auto me = rt.block_on(wrong.get_me());
    ASSERT_FALSE(me);
    EXPECT_EQ(me.error(), tg::texts::kRefusedCheckCredentials);
    tg::Api nowhere("http://127.0.0.1:1", kToken, client(), cancel);
    auto lost = rt.block_on(nowhere.get_me());
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error(), tg::texts::kConnectFailed);
  }
}

TEST_F(ApiTest, CancellingEndsAWaitingLongPoll) {
  fake.hold_empty_polls(30s);
  auto started = std::chrono::steady_clock::now();
  auto canceller = [this]() -> async::Task<void> {
    co_await async::sleep(200ms);
    cancel.cancel();
  };
  rt.spawn(canceller());
  auto updates = rt.block_on(api.get_updates(0, 1));
  ASSERT_FALSE(updates);
  EXPECT_EQ(updates.error(), tg::texts::kStopped);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(ApiTest, TheTokenNeverTravelsInTheClearToAnotherHost) {
  // A name pinned to this machine stands for a remote host reached over plain http.
  http::ClientOptions options;
  options.pinned.push_back({"api.telegram.test", fake.server().port(), {"127.0.0.1"}});
  auto pinned = http::Client::create(options);
  ASSERT_TRUE(pinned);
  auto shared = std::make_shared<http::Client>(std::move(*pinned));
  std::string port = std::to_string(fake.server().port());
  tg::Api remote("http://api.telegram.test:" + port, kToken, shared, cancel);
  auto refused = rt.block_on(remote.get_me());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), tg::texts::kConnectFailed);
  EXPECT_EQ(fake.server().request_count(), 0u);
  tg::Api local("http://localhost:" + port, kToken, shared, cancel);
  auto me = rt.block_on(local.get_me());
  EXPECT_TRUE(me) << me.error();
}
