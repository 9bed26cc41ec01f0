// The WeChat bot and its tables on a real database: loading from the connection's
// settings, the account key, batches accepted once with their cursor, stale batches, the
// give-back of unanswered messages, and the receipts bound.
#include <gtest/gtest.h>

#include "agent_server/channels/wechat/settings.hpp"
#include "agent_server/channels/wechat/transport/pending.hpp"
#include "agent_server/channels/wechat/transport/poller.hpp"
#include "tests/agent_server/channels/wechat/fixture.hpp"

namespace {

using namespace wechat_test;
namespace transport = tovira_app_server::channels::wechat::transport;

// Goes through Message::read instead of filling the struct, so the tests work on what parsing a
// relay object gives. The event key follows from the arguments: two calls with the same sender and
// id make the duplicate the tests below rely on.
transport::Message message(const std::string& from, const std::string& id) {
  Json object{{"message_type", 1},
              {"from_user_id", from},
              {"context_token", "ctx"},
              {"message_id", id},
              {"item_list", Json::array({Json{{"type", 1}, {"text_item", {{"text", "hi " + id}}}}})}};
  return *transport::Message::read(object, "c", 0);
}

// SetUp leaves state that the tests count on: alice is allowed, the stored cursor is "c0" and one
// receipt, that of "seed", exists. A first batch must therefore send "c0", and receipt counts
// include the seed.
struct WeChatBot : ::testing::Test, ChannelHome {
  std::string connection;
  void SetUp() override {
    connection = sign_in("bot@im.bot", "tok");
    approve_after_first("alice");
  }
  // Seen once and approved, as the page does after the first message.
  void approve_after_first(const std::string& chat) {
    auto b = bot(connection);
    // The batch has to come before the approval: accepting it records the chat's binding, and
    // approve() updates an existing row and asserts that exactly one changed. The seed itself is
    // not served, since the chat was not yet allowed.
    ASSERT_TRUE(b.accept_batch(store, "", "c0", {message(chat, "seed")}, fresh_admission()));
    approve(chat);
  }
};

TEST_F(WeChatBot, LoadsFromTheConnectionsSettings) {
  auto b = bot(connection);
  EXPECT_EQ(b.plugin_uuid, plugin());
  EXPECT_EQ(b.base_url, wx::kDefaultRelayBase);
  EXPECT_EQ(b.identity(), "bot@im.bot");
  EXPECT_EQ(b.key().size(), 43u);
  auto slashed = b;
  slashed.base_url += "///";
  // Trailing slashes of the base URL do not count in the key, while the case of its host does.
  EXPECT_EQ(slashed.key(), b.key());
  auto other_case = b;
  other_case.base_url = "https://ILINKAI.weixin.qq.com";
  EXPECT_NE(other_case.key(), b.key());
  auto new_token = b;
  new_token.bot_token = "other";
  // The token is no part of the key, so pending rows stored under the account key still belong to
  // the bot after a new sign-in replaces its token.
  EXPECT_EQ(new_token.key(), b.key());
  auto status = b.status("running", 0, "");
  Json expected{{"pluginUuid", plugin()},
                {"pluginName", "微信"},
                {"channelId", "wechat"},
                {"displayName", "微信"},
                {"connectionId", connection},
                {"connectionName", "微信 1"},
                {"state", "running"},
                {"attempts", 0},
                {"lastError", ""}};
  EXPECT_EQ(status.dump(), expected.dump());
  // A disabled plugin gives no bot.
  ASSERT_TRUE(store.toggle(plugin(), false));
  auto conn = store.open(false);
  // Two levels to check: the outer result says that loading did not fail, the inner optional is
  // empty because there is no bot to run.
  auto none = transport::Bot::load(store, **conn, connection);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(WeChatBot, ABatchIsTakenInOnceWithItsCursor) {
  auto b = bot(connection);
  // The result has three outcomes: an error, an empty optional for a stale batch, or the list of
  // messages to serve, which may itself be empty.
  auto first = b.accept_batch(store, "c0", "c1", {message("alice", "1"), message("alice", "1"), message("zed", "2")},
                              fresh_admission());
  ASSERT_TRUE(first && *first);
  // The duplicate is dropped; the unknown chat is recorded, its receipt kept, not served.
  ASSERT_EQ((*first)->size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_bindings WHERE external_key='zed' AND NOT allowed"), 1);
  // The seed, alice's "1" and zed's "2"; the repeated "1" adds no row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM kesh_wechat_receipts"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM kesh_wechat_cursors WHERE cursor='c1'"), 1);
  // Offered again (an older cursor), nothing is served twice.
  approve("zed");
  // Zed is allowed by now, yet "2" stays unserved: its receipt was written when the chat was still
  // unknown, and a receipt alone settles that a message was seen.
  auto again = b.accept_batch(store, "c1", "c2", {message("alice", "1"), message("zed", "2")}, fresh_admission());
  ASSERT_TRUE(again && *again);
  EXPECT_TRUE((*again)->empty());
  // A poll that sent a cursor someone else moved is stale: nothing stored.
  auto stale = b.accept_batch(store, "c1", "c3", {message("alice", "3")}, fresh_admission());
  ASSERT_TRUE(stale);
  EXPECT_FALSE(*stale);
  // Still "c2": the batch of known messages moved the cursor although it served nothing, and the
  // stale one did not move it to "c3".
  EXPECT_EQ(count("SELECT COUNT(*) FROM kesh_wechat_cursors WHERE cursor='c2'"), 1);
  // An idle poll touches nothing.
  auto idle = b.accept_batch(store, "c2", "c2", {}, fresh_admission());
  ASSERT_TRUE(idle && *idle);
  // A replaced token makes the running bot stale.
  auto old = b;
  old.bot_token = "previous";
  // The cursor sent is the current one and the key is unchanged, so the token alone makes this
  // batch stale.
  auto replaced = old.accept_batch(store, "c2", "c4", {message("alice", "4")}, fresh_admission());
  ASSERT_TRUE(replaced);
  EXPECT_FALSE(*replaced);
  auto route = old.route(store, "alice");
  ASSERT_TRUE(route);
  EXPECT_FALSE(*route);
  EXPECT_TRUE(*b.route(store, "alice"));
}

TEST_F(WeChatBot, ATakenInMessageIsKeptAsPendingWithWhatAnsweringItNeeds) {
  auto b = bot(connection);
  transport::Message with_media = message("alice", "2");
  // The item has a key inside its media and another beside it, and no URL. Both keys must survive
  // storage separately, and the absent URLs must come back absent, not as empty strings.
  Json item{{"type", 4},
            {"file_item",
             {{"file_name", "notes.txt"},
              {"media", {{"encrypt_query_param", "q=1"}, {"aes_key", "a2V5"}}},
              {"aeskey", "00112233445566778899aabbccddeeff"}}}};
  auto parsed = tovira_app_server::channels::wechat::media::MediaItem::parse(item, 4);
  ASSERT_TRUE(parsed);
  with_media.media.push_back(*parsed);
  auto taken =
      b.accept_batch(store, "c0", "c1", {message("alice", "1"), with_media, message("zed", "3")}, fresh_admission());
  ASSERT_TRUE(taken && *taken && (*taken)->size() == 2);
  EXPECT_GT((*taken)->at(0).id, 0);
  // Only what is served is kept, in the order it was taken in, media and all.
  auto kept = tovira_app_server::channels::delivery::load(store, b.owner());
  ASSERT_TRUE(kept) << kept.error();
  ASSERT_EQ(kept->size(), 2u);
  EXPECT_EQ(kept->at(0).text, "hi 1");
  EXPECT_TRUE(kept->at(0).resumed);
  // Rebuilds the transport message from the stored row alone, as a later run has to.
  auto again = transport::message_of(kept->at(1));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->event_key, with_media.event_key);
  EXPECT_EQ(again->context_token, "ctx");
  EXPECT_EQ(again->from_user_id, "alice");
  ASSERT_EQ(again->media.size(), 1u);
  const auto& m = again->media[0];
  EXPECT_EQ(m.kind, tovira_app_server::channels::wechat::media::MediaItem::Kind::File);
  EXPECT_EQ(m.file_name, "notes.txt");
  EXPECT_EQ(m.item.aeskey, parsed->item.aeskey);
  ASSERT_TRUE(m.item.media);
  EXPECT_EQ(m.item.media->encrypt_query_param, "q=1");
  EXPECT_EQ(m.item.media->aes_key, "a2V5");
  EXPECT_FALSE(m.item.media->full_url);
  EXPECT_FALSE(m.item.url);

  // Rows of another account of the connection, of a deleted connection, or that cannot be
  // read, are dropped.
  {
    auto conn = db();
    // Each row is wrong in one way only: e1 has another account key, e2 another connection, e3
    // matches both but its message does not parse.
    ASSERT_TRUE(
        conn.execute("INSERT INTO kesh_channel_pending(connection_id,channel_id,account_key,event_key,chat_key,text,"
                     "message) VALUES (?1,'wechat','old key','e1','alice','x','{}'),"
                     "('k-gone','wechat',?2,'e2','alice','x','{}'),(?1,'wechat',?2,'e3','alice','x','not json')",
                     connection, b.key()));
  }
  auto left = tovira_app_server::channels::delivery::load(store, b.owner());
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 2u);
  // Counted in the table itself: load deletes the three rows and does not merely leave them out,
  // while the two good ones remain after being loaded twice.
  EXPECT_EQ(count("SELECT COUNT(*) FROM kesh_channel_pending"), 2);
}

TEST_F(WeChatBot, OnlyTheNewestReceiptsAreKept) {
  auto b = bot(connection);
  std::vector<transport::Message> many;
  for (int i = 0; i < 4100; ++i) many.push_back(message("alice", std::to_string(i)));
  ASSERT_TRUE(b.accept_batch(store, "c0", "c1", std::move(many), fresh_admission()));
  // With the seed 4101 receipts were written, so the five oldest are gone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM kesh_wechat_receipts"), 4096);
  // An empty batch with a new cursor deletes nothing.
  ASSERT_TRUE(b.accept_batch(store, "c1", "c2", {}, fresh_admission()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM kesh_wechat_receipts"), 4096);
}

TEST(WeChatPieces, CharactersNotBytes) {
  // A piece holds 2000 characters, so 2001 need a second one.
  EXPECT_EQ(transport::pieces(std::string(2001, 'a')).size(), 2u);
  // 16,001 characters would fill eight pieces and leave one over; the count stops at eight.
  EXPECT_EQ(transport::pieces(std::string(16'001, 'a')).size(), 8u);
  EXPECT_TRUE(transport::pieces("").empty());
  std::string chinese;
  for (int i = 0; i < 3000; ++i) chinese += "字";
  auto cut = transport::pieces(chinese);
  ASSERT_EQ(cut.size(), 2u);
  // Each of these characters takes three bytes in UTF-8: 2000 of them make 6000 bytes, and the
  // remaining 1000 make 3000.
  EXPECT_EQ(cut[0].size(), 6000u);
  EXPECT_EQ(cut[1].size(), 3000u);
  // The emoji is the 2000th character and ends the first piece whole. Counted as four bytes or as
  // two UTF-16 units it would pass the limit and move to the second piece or be split.
  std::string emoji = std::string(1999, 'a') + "😀" + "b";
  auto split = transport::pieces(emoji);
  ASSERT_EQ(split.size(), 2u);
  EXPECT_TRUE(split[0].ends_with("😀"));
  EXPECT_EQ(split[1], "b");
  // The id depends on the arguments alone, so making it again for the same piece gives the same
  // one; a different last argument gives another.
  EXPECT_EQ(transport::client_id("bot", "key", 0), transport::client_id("bot", "key", 0));
  EXPECT_NE(transport::client_id("bot", "key", 0), transport::client_id("bot", "key", 1));
  EXPECT_EQ(transport::client_id("bot", "key", 1).size(), 39u);
}

}  // namespace
