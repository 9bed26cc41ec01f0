// The backlog of a transport that keeps its place in the platform's stream: what a chat sent
// past its room waits in the store and comes back in order as its turn comes, while another
// chat's message is served in its own turn; over rows kept in memory as the store keeps them.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent_server/channels/delivery/backlog.hpp"
#include "agent_server/channels/stream_inbox/stream_inbox.hpp"

namespace {

namespace delivery = tovira_app_server::channels::delivery;
namespace inbox = tovira_app_server::channels::stream_inbox;
using tovira::platform::Result;

struct Rows {
  std::map<std::int64_t, delivery::Pending> rows;
  std::vector<std::int64_t> read;
  std::set<std::int64_t> gone;
  int failures = 0;  // reads to fail before they succeed again

  delivery::Pending keep(const std::string& chat, const std::string& text) {
    delivery::Pending p;
    p.id = static_cast<std::int64_t>(rows.size()) + 1;
    p.chat_key = chat;
    p.event_key = chat + ":" + text;
    p.text = text;
    rows[p.id] = p;
    return p;
  }
  delivery::Backlog::Reader reader() {
    return [this](const std::vector<std::int64_t>& ids) -> Result<std::vector<std::optional<delivery::Pending>>> {
      if (failures > 0) {
        --failures;
        return tovira::platform::fail("store away");
      }
      std::vector<std::optional<delivery::Pending>> out;
      for (auto id : ids) {
        read.push_back(id);
        out.push_back(gone.contains(id) ? std::nullopt : std::optional(rows.at(id)));
      }
      return out;
    };
  }
};

std::string served(delivery::Backlog& backlog) {
  auto next = backlog.next();
  EXPECT_TRUE(next) << next.error();
  return next && *next ? (*next)->text : std::string();
}

TEST(Backlog, AChatsMessagesPastItsRoomWaitInTheStoreWhileAnotherChatIsServedInItsTurn) {
  Rows rows;
  delivery::Backlog backlog(rows.reader());
  constexpr std::size_t kAlice = 40;
  for (std::size_t i = 0; i < kAlice; ++i) backlog.take(rows.keep("alice", "a" + std::to_string(i)));
  backlog.take(rows.keep("bob", "b0"));
  // Alice fills the room up to its last share; the rest of hers waits in the store, and Bob's
  // has room.
  EXPECT_EQ(backlog.waiting(), inbox::kQueueRoom - inbox::kChatShare + 1);
  EXPECT_EQ(backlog.stored(), kAlice + 1);
  EXPECT_EQ(backlog.room_left(), delivery::kStoredRoom - kAlice - 1);

  EXPECT_EQ(served(backlog), "a0");
  EXPECT_EQ(served(backlog), "b0");
  EXPECT_EQ(served(backlog), "");
  backlog.release("bob");
  // Alice's messages come back one turn at a time, in the order she sent them.
  for (std::size_t i = 1; i < kAlice; ++i) {
    backlog.release("alice");
    EXPECT_EQ(served(backlog), "a" + std::to_string(i));
  }
  backlog.release("alice");
  EXPECT_EQ(served(backlog), "");
  EXPECT_EQ(backlog.stored(), 0u);
  std::vector<std::int64_t> held;
  for (std::size_t i = inbox::kQueueRoom - inbox::kChatShare; i < kAlice; ++i) held.push_back(std::int64_t(i) + 1);
  EXPECT_EQ(rows.read, held);
}

TEST(Backlog, ANewMessageOfAChatWithMessagesHeldGoesBehindThem) {
  Rows rows;
  delivery::Backlog backlog(rows.reader());
  for (std::size_t i = 0; i < inbox::kQueueRoom - inbox::kChatShare + 2; ++i)
    backlog.take(rows.keep("alice", "a" + std::to_string(i)));
  EXPECT_EQ(served(backlog), "a0");
  // Her first message is served: the room has a place again, but her next one is held.
  backlog.take(rows.keep("alice", "late"));
  std::vector<std::string> order;
  for (;;) {
    backlog.release("alice");
    std::string next = served(backlog);
    if (next.empty()) break;
    order.push_back(next);
  }
  ASSERT_EQ(order.size(), inbox::kQueueRoom - inbox::kChatShare + 2);
  EXPECT_EQ(order.back(), "late");
  EXPECT_EQ(order[order.size() - 2], "a" + std::to_string(inbox::kQueueRoom - inbox::kChatShare + 1));
}

TEST(Backlog, AStoreThatCannotBeReadKeepsTheMessagesHeldAndARowGoneIsPassedOver) {
  constexpr std::size_t open = inbox::kQueueRoom - inbox::kChatShare;
  Rows rows;
  delivery::Backlog backlog(rows.reader());
  for (std::size_t i = 0; i < open + 3; ++i) backlog.take(rows.keep("alice", "a" + std::to_string(i)));
  EXPECT_EQ(served(backlog), "a0");
  backlog.release("alice");
  rows.failures = 1;
  auto failed = backlog.next();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "store away");
  EXPECT_EQ(backlog.stored(), open + 2);
  // The first held row went meanwhile: it is passed over, the others come in order.
  rows.gone.insert(std::int64_t(open) + 1);
  std::vector<std::string> order;
  for (std::string next = served(backlog); !next.empty(); next = served(backlog)) {
    order.push_back(next);
    backlog.release("alice");
  }
  ASSERT_EQ(order.size(), open + 1);
  EXPECT_EQ(order[open - 2], "a" + std::to_string(open - 1));
  EXPECT_EQ(order[open - 1], "a" + std::to_string(open + 1));
  EXPECT_EQ(order[open], "a" + std::to_string(open + 2));
  EXPECT_EQ(backlog.stored(), 0u);
}

TEST(Backlog, KeepsAtMostItsRoomAndAResumedMessageStaysResumed) {
  Rows rows;
  delivery::Backlog backlog(rows.reader());
  for (std::size_t i = 0; i < delivery::kStoredRoom; ++i) {
    auto p = rows.keep("chat" + std::to_string(i % 3), std::to_string(i));
    p.resumed = i >= inbox::kQueueRoom;
    rows.rows[p.id].resumed = false;  // the store does not know which run took a row in
    backlog.take(p);
  }
  EXPECT_EQ(backlog.room_left(), 0u);
  std::size_t resumed = 0;
  std::size_t seen = 0;
  for (;;) {
    auto next = backlog.next();
    ASSERT_TRUE(next);
    if (!*next) break;
    ++seen;
    resumed += (*next)->resumed;
    EXPECT_EQ((*next)->resumed, std::stoul((*next)->text) >= inbox::kQueueRoom) << (*next)->text;
    EXPECT_GT(backlog.room_left(), 0u);
    backlog.release((*next)->chat_key);
  }
  EXPECT_EQ(seen, delivery::kStoredRoom);
  EXPECT_EQ(resumed, delivery::kStoredRoom - inbox::kQueueRoom);
}

}  // namespace
