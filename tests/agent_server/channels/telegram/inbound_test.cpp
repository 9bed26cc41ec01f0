// Which messages reach the agent, with which key, name and text, and how an answer is cut.
#include <string>

#include <gtest/gtest.h>

#include "agent_server/channels/telegram/inbound.hpp"
#include "platform/text/text.hpp"

namespace tg = tovira_app_server::channels::telegram;

namespace {

tg::User own() { return tg::User{777, true, "tovira_bot"}; }

tg::Message message(std::string type, std::string text, std::int64_t chat_id = 42) {
  tg::Message m;
  m.message_id = 3;
  m.text = std::move(text);
  m.from = tg::User{1001, false, "alice"};
  m.chat = tg::Chat{chat_id, std::move(type), ""};
  return m;
}

tg::Entity mention(std::uint64_t offset, std::uint64_t length) { return tg::Entity{"mention", offset, length}; }

}  // namespace

TEST(TelegramInbound, PrivateMessagesAreTrimmed) {
  auto in = tg::inbound_of(message("private", "  hello \n"), own());
  ASSERT_TRUE(in);
  EXPECT_EQ(in->text, "hello");
  EXPECT_EQ(in->external_key, "42");
  EXPECT_EQ(in->display_name, "alice");
  EXPECT_EQ(in->chat_id, 42);
  EXPECT_FALSE(in->thread_id);
  EXPECT_FALSE(tg::inbound_of(message("private", " \u3000 "), own()));  // blank once trimmed
  EXPECT_TRUE(tg::inbound_of(message("private", "/start"), own()));     // commands are text
}

TEST(TelegramInbound, SkippedMessages) {
  auto from_bot = message("private", "hi");
  from_bot.from->is_bot = true;
  auto no_sender = message("private", "hi");
  no_sender.from.reset();
  auto photo = message("private", "");
  photo.text.reset();
  auto zero_chat = message("private", "hi", 0);
  auto zero_id = message("private", "hi");
  zero_id.message_id = 0;
  const tg::Message cases[] = {from_bot,
                               no_sender,
                               photo,
                               zero_chat,
                               zero_id,
                               message("channel", "post"),
                               message("group", "hello @tovira_bot")};  // named without an entity
  for (const auto& m : cases) EXPECT_FALSE(tg::inbound_of(m, own())) << m.chat.type << " " << m.text.value_or("-");
}

TEST(TelegramInbound, GroupsNeedAMentionOrAReply) {
  auto m = message("supergroup", "@Tovira_Bot what now", -100);
  m.chat.title = "Team";
  m.entities = {mention(0, 11)};
  auto in = tg::inbound_of(m, own());
  ASSERT_TRUE(in);
  EXPECT_EQ(in->text, "what now");
  EXPECT_EQ(in->display_name, "Team");
  EXPECT_EQ(in->external_key, "-100");

  // An emoji outside the BMP counts two UTF-16 units before the mention.
  auto emoji = message("group", "\U0001F600 @tovira_bot hi @tovira_bot");
  emoji.entities = {mention(3, 11)};
  auto cut = tg::inbound_of(emoji, own());
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->text, "\U0001F600  hi @tovira_bot");

  auto other = message("group", "@someone hi");
  other.entities = {mention(0, 8)};
  EXPECT_FALSE(tg::inbound_of(other, own()));
  auto beyond = message("group", "@tovira_bot");
  beyond.entities = {mention(1, 11)};
  EXPECT_FALSE(tg::inbound_of(beyond, own()));

  auto reply = message("group", "full text here");
  reply.reply_to_message = tg::Reply{tg::User{777, true, "tovira_bot"}};
  auto replied = tg::inbound_of(reply, own());
  ASSERT_TRUE(replied);
  EXPECT_EQ(replied->text, "full text here");
  reply.reply_to_message = tg::Reply{tg::User{1002, false, "bob"}};
  EXPECT_FALSE(tg::inbound_of(reply, own()));
}

TEST(TelegramInbound, ForumTopicsAreChatsOfTheirOwn) {
  auto m = message("supergroup", "@tovira_bot hi", -1001234);
  m.entities = {mention(0, 11)};
  m.message_thread_id = 42;
  auto in = tg::inbound_of(m, own());
  ASSERT_TRUE(in);
  EXPECT_EQ(in->external_key, "-1001234/42");
  EXPECT_EQ(in->thread_id, 42);
  for (std::int64_t none : {0, -3}) {
    m.message_thread_id = none;
    auto plain = tg::inbound_of(m, own());
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->external_key, "-1001234");
    EXPECT_FALSE(plain->thread_id);
  }
  EXPECT_EQ(tg::chat_key(-5, 7), "-5/7");
}

TEST(TelegramInbound, DisplayNamesAreCutToTwoHundredCharacters) {
  auto m = message("private", "hi");
  m.from->username.clear();
  auto unnamed = tg::inbound_of(m, own());
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->display_name, "");
  std::string long_name;
  for (int i = 0; i < 300; ++i) long_name += "名";
  m.from->username = long_name;
  auto in = tg::inbound_of(m, own());
  ASSERT_TRUE(in);
  EXPECT_EQ(tovira::platform::text::char_count(in->display_name), 200u);
}

TEST(TelegramInbound, AnswersAreSplitIntoPieces) {
  struct Case {
    std::size_t chars;
    std::vector<std::size_t> pieces;
  };
  const Case cases[] = {
      {0, {}},
      {5, {5}},
      {2000, {2000}},
      {4500, {2000, 2000, 500}},
      {20000, {2000, 2000, 2000, 2000, 2000, 2000, 2000, 2000}},
  };
  for (const auto& c : cases) {
    std::string answer;
    for (std::size_t i = 0; i < c.chars; ++i) answer += (i % 2) ? "é" : "a";
    auto pieces = tg::answer_pieces(answer);
    ASSERT_EQ(pieces.size(), c.pieces.size()) << c.chars;
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(tovira::platform::text::char_count(pieces[i]), c.pieces[i]);
      joined += pieces[i];
    }
    EXPECT_EQ(joined, tovira::platform::text::take_chars(answer, 16000));
  }
}
