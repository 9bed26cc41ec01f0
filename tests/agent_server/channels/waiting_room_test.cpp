// The waiting room every kind takes its messages in by, over rows kept in memory as the store
// keeps them: a chat past its share is answered the busy text on a lane of its own while the
// others keep their places and turns; what an earlier run left stored comes back in order as
// its chat's turn comes; and past the answers it keeps the room takes nothing more in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent_server/channels/delivery/texts.hpp"
#include "agent_server/channels/delivery/waiting_room.hpp"
#include "agent_server/channels/stream_inbox/stream_inbox.hpp"

namespace {

namespace delivery = tovira_app_server::channels::delivery;
namespace inbox = tovira_app_server::channels::stream_inbox;
using Lane = delivery::WaitingRoom::Lane;
using tovira::platform::Result;

struct Rows {
  std::map<std::int64_t, delivery::Pending> rows;
  std::vector<std::int64_t> read;
  std::set<std::int64_t> gone;
  int failures = 0;  // reads to fail before they succeed again

  // A message stored as an earlier run left it, or as `admission` decides now.
  delivery::Pending keep(const std::string& chat, const std::string& text, delivery::Admission* admission = nullptr) {
    delivery::Pending p;
    p.id = static_cast<std::int64_t>(rows.size()) + 1;
    p.chat_key = chat;
    p.event_key = chat + ":" + text;
    p.text = text;
    if (admission) admission->admit(p);
    rows[p.id] = p;
    return p;
  }
  delivery::WaitingRoom::Reader reader() {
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

// A message as a transport takes it in now: decided, kept, taken.
void admit(delivery::WaitingRoom& room, Rows& rows, const std::string& chat, const std::string& text) {
  auto admission = room.admission();
  room.take(rows.keep(chat, text, &admission));
}

std::optional<delivery::WaitingRoom::Next> next(delivery::WaitingRoom& room) {
  auto n = room.next();
  EXPECT_TRUE(n) << n.error();
  return n ? std::move(*n) : std::nullopt;
}

std::string served(delivery::WaitingRoom& room) {
  auto n = next(room);
  return n ? n->message.text : std::string();
}

bool busy(const delivery::Pending& p) {
  return p.pieces && *p.pieces == std::vector<std::string>{delivery::texts::kBusy};
}

TEST(WaitingRoom, AChatPastItsShareIsAnsweredBusyWhileAnotherKeepsItsPlaceAndTurn) {
  Rows rows;
  delivery::WaitingRoom room(rows.reader());
  constexpr std::size_t kAlice = 60;
  for (std::size_t i = 0; i < kAlice; ++i) admit(room, rows, "alice", "a" + std::to_string(i));
  admit(room, rows, "bob", "b0");
  // Alice fills the room up to its last share; every further message of hers is answered
  // busy, and Bob's has a place.
  const std::size_t placed = inbox::kQueueRoom - inbox::kChatShare;
  EXPECT_EQ(room.waiting(), placed + 1);
  EXPECT_EQ(room.answers(), kAlice - placed);
  std::size_t told = 0;
  for (const auto& [id, row] : rows.rows) told += busy(row);
  EXPECT_EQ(told, kAlice - placed);
  EXPECT_EQ(room.room_left(), delivery::kAnswerRoom - (kAlice - placed));

  // The turns: Alice's first, then Bob's at once, whatever her backlog. The busy answers go
  // out beside them, one of Alice's at a time.
  auto first = next(room);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->message.text, "a0");
  EXPECT_EQ(first->lane, Lane::Turn);
  auto second = next(room);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->message.text, "b0");
  auto third = next(room);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->lane, Lane::Answer);
  EXPECT_TRUE(busy(third->message));
  EXPECT_EQ(third->message.text, "a" + std::to_string(placed));
  EXPECT_FALSE(next(room));
  // Each busy answer once, in the order they came, while her turns go on.
  for (std::size_t i = placed + 1; i < kAlice; ++i) {
    room.release("alice", Lane::Answer);
    EXPECT_EQ(served(room), "a" + std::to_string(i));
  }
  room.release("alice", Lane::Answer);
  EXPECT_FALSE(next(room));
  EXPECT_EQ(room.answers(), 0u);
  for (std::size_t i = 1; i < placed; ++i) {
    room.release("alice", Lane::Turn);
    EXPECT_EQ(served(room), "a" + std::to_string(i));
  }
}

// Decisions of one batch count what the batch placed before them, and a chat that has nothing
// waiting still finds the last share free after floods of others.
TEST(WaitingRoom, ABatchIsDecidedAsItFillsTheRoom) {
  Rows rows;
  delivery::WaitingRoom room(rows.reader());
  auto admission = room.admission();
  std::vector<delivery::Pending> batch;
  for (const char* chat : {"alice", "carol", "dave"})
    for (int i = 0; i < 40; ++i) batch.push_back(rows.keep(chat, chat + std::to_string(i), &admission));
  batch.push_back(rows.keep("bob", "bob asks", &admission));
  EXPECT_FALSE(busy(batch.back()));
  std::size_t placed = 0;
  for (auto& p : batch) {
    placed += !busy(p);
    room.take(p);
  }
  EXPECT_EQ(placed, inbox::kQueueRoom - inbox::kChatShare + 3);
  EXPECT_EQ(room.waiting(), placed);
  // Bob's is served in the first four turns.
  std::vector<std::string> turns;
  for (int i = 0; i < 4; ++i) {
    auto n = next(room);
    ASSERT_TRUE(n);
    if (n->lane == Lane::Turn) turns.push_back(n->message.chat_key);
  }
  EXPECT_NE(std::find(turns.begin(), turns.end(), "bob"), turns.end());
}

TEST(WaitingRoom, PastTheAnswersItKeepsItTakesNothingMoreIn) {
  Rows rows;
  delivery::WaitingRoom room(rows.reader(), 5);
  const int placed = static_cast<int>(inbox::kQueueRoom - inbox::kChatShare);
  for (int i = 0; i < placed + 2; ++i) admit(room, rows, "alice", std::to_string(i));
  EXPECT_TRUE(room.admission().open());
  for (int i = placed + 2; i < placed + 5; ++i) admit(room, rows, "alice", std::to_string(i));
  EXPECT_EQ(room.answers(), 5u);
  EXPECT_EQ(room.room_left(), 0u);
  EXPECT_FALSE(room.admission().open());
  EXPECT_TRUE(room.admission(true).open());
  // One answer out, one place back.
  for (auto n = next(room); n; n = next(room))
    if (n->lane == Lane::Answer) {
      room.release("alice", Lane::Answer);
      break;
    }
  EXPECT_GE(room.room_left(), 1u);
  EXPECT_TRUE(room.admission().open());
}

TEST(WaitingRoom, WhatAnEarlierRunLeftComesBackInOrderAsItsChatsTurnComes) {
  Rows rows;
  delivery::WaitingRoom room(rows.reader());
  constexpr std::size_t kAlice = 40;
  // Stored by a run that let one chat's messages wait past its room.
  for (std::size_t i = 0; i < kAlice; ++i) {
    auto p = rows.keep("alice", "a" + std::to_string(i));
    p.resumed = true;
    room.take(p);
  }
  room.take(rows.keep("bob", "b0"));
  EXPECT_EQ(room.waiting(), inbox::kQueueRoom - inbox::kChatShare + 1);
  EXPECT_EQ(room.stored(), kAlice + 1);
  EXPECT_EQ(served(room), "a0");
  EXPECT_EQ(served(room), "b0");
  EXPECT_EQ(served(room), "");
  room.release("bob", Lane::Turn);
  // A new message of hers goes behind those held: she is past her share, it is answered busy.
  admit(room, rows, "alice", "late");
  auto late = next(room);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->message.text, "late");
  EXPECT_EQ(late->lane, Lane::Answer);
  for (std::size_t i = 1; i < kAlice; ++i) {
    room.release("alice", Lane::Turn);
    auto n = next(room);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->message.text, "a" + std::to_string(i));
    EXPECT_TRUE(n->message.resumed);
  }
  room.release("alice", Lane::Turn);
  EXPECT_EQ(served(room), "");
  std::vector<std::int64_t> held;
  for (std::size_t i = inbox::kQueueRoom - inbox::kChatShare; i < kAlice; ++i) held.push_back(std::int64_t(i) + 1);
  held.insert(held.begin(), std::int64_t(kAlice) + 2);  // the busy answer is read back to be sent
  std::sort(held.begin(), held.end());
  std::vector<std::int64_t> read = rows.read;
  std::sort(read.begin(), read.end());
  EXPECT_EQ(read, held);
}

TEST(WaitingRoom, AStoreThatCannotBeReadKeepsTheMessagesHeldAndARowGoneIsPassedOver) {
  constexpr std::size_t open = inbox::kQueueRoom - inbox::kChatShare;
  Rows rows;
  delivery::WaitingRoom room(rows.reader());
  for (std::size_t i = 0; i < open + 3; ++i) room.take(rows.keep("alice", "a" + std::to_string(i)));
  EXPECT_EQ(served(room), "a0");
  room.release("alice", Lane::Turn);
  rows.failures = 1;
  auto failed = room.next();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "store away");
  EXPECT_EQ(room.stored(), open + 2);
  // The first held row went meanwhile: it is passed over, the others come in order.
  rows.gone.insert(std::int64_t(open) + 1);
  std::vector<std::string> order;
  for (std::string n = served(room); !n.empty(); n = served(room)) {
    order.push_back(n);
    room.release("alice", Lane::Turn);
  }
  ASSERT_EQ(order.size(), open + 1);
  EXPECT_EQ(order[open - 2], "a" + std::to_string(open - 1));
  EXPECT_EQ(order[open - 1], "a" + std::to_string(open + 1));
  EXPECT_EQ(order[open], "a" + std::to_string(open + 2));
  EXPECT_EQ(room.stored(), 0u);
}

// An answer written before the application stopped goes out on the answer lane; the chats'
// answers go out as many at once as there are lanes, in turn.
TEST(WaitingRoom, AnswersGoOutOnTheirLanesInTurn) {
  Rows rows;
  delivery::WaitingRoom room(rows.reader());
  constexpr std::size_t kChats = delivery::kAnswerLanes + 2;
  for (int round = 0; round < 2; ++round)
    for (std::size_t chat = 0; chat < kChats; ++chat) {
      auto p = rows.keep("c" + std::to_string(chat), std::to_string(round));
      p.pieces = std::vector<std::string>{"kept answer"};
      room.take(p);
    }
  std::vector<std::string> chats;
  for (auto n = next(room); n; n = next(room)) {
    EXPECT_EQ(n->lane, Lane::Answer);
    chats.push_back(n->message.chat_key);
  }
  std::vector<std::string> first;
  for (std::size_t i = 0; i < delivery::kAnswerLanes; ++i) first.push_back("c" + std::to_string(i));
  EXPECT_EQ(chats, first);
  // Each answer that ends lets the next chat's in; a chat's second answer waits for the others'
  // first.
  std::vector<std::string> order;
  for (std::size_t i = 0; i < 2 * kChats - delivery::kAnswerLanes; ++i) {
    room.release(i < delivery::kAnswerLanes ? chats[i] : order[i - delivery::kAnswerLanes], Lane::Answer);
    auto n = next(room);
    ASSERT_TRUE(n);
    order.push_back(n->message.chat_key);
  }
  std::vector<std::string> expected;
  for (std::size_t i = delivery::kAnswerLanes; i < kChats; ++i) expected.push_back("c" + std::to_string(i));
  for (std::size_t i = 0; i < kChats; ++i) expected.push_back("c" + std::to_string(i));
  EXPECT_EQ(order, expected);
}

}  // namespace
