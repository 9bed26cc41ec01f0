#include "agent_server/channels/delivery/waiting_room.hpp"

#include <algorithm>
#include <utility>

#include "agent_server/channels/delivery/texts.hpp"

namespace tovira_app_server::channels::delivery {

using tovira::platform::Result;

bool Admission::open() const { return always_open_ || room_->answers_.count + answers_ < room_->answer_room_; }

void Admission::admit(Pending& message) {
  auto mine = turns_.find(message.chat_key);
  std::size_t of_chat = mine == turns_.end() ? 0 : mine->second;
  if (room_->turn_room(message.chat_key, turn_count_, of_chat)) {
    ++turns_[message.chat_key];
    ++turn_count_;
    message.pieces.reset();
    return;
  }
  message.pieces = std::vector<std::string>{std::string(texts::kBusy)};
  message.delivered = 0;
  message.sending = false;
  ++answers_;
}

WaitingRoom::WaitingRoom(Store store, Owner owner)
    : WaitingRoom([store = std::move(store), owner = std::move(owner)](const std::vector<std::int64_t>& ids) {
        return reread(store, owner, ids);
      }) {}

void WaitingRoom::Queue::push(const std::string& chat, Held held) {
  auto of_chat = by_chat.find(chat);
  if (of_chat == by_chat.end()) {
    order.push_back(chat);
    of_chat = by_chat.emplace(chat, std::deque<Held>()).first;
  }
  of_chat->second.push_back(held);
  ++count;
}

void WaitingRoom::Queue::pop(std::deque<std::string>::iterator turn) {
  std::string chat = *turn;
  auto of_chat = by_chat.find(chat);
  of_chat->second.pop_front();
  --count;
  order.erase(turn);
  // Its next message waits behind the other chats' turns.
  if (of_chat->second.empty()) {
    by_chat.erase(of_chat);
  } else {
    order.push_back(std::move(chat));
  }
}

bool WaitingRoom::turn_room(std::string_view chat, std::size_t more, std::size_t more_of_chat) const {
  // A chat with messages held keeps its order: a new one would go behind them.
  return !held_.by_chat.contains(chat) && inbox_.room(chat, more, more_of_chat);
}

void WaitingRoom::take(Pending message) {
  std::string chat = message.chat_key;
  if (message.pieces) {
    answers_.push(chat, Held{message.id, message.resumed});
    return;
  }
  if (turn_room(chat, 0, 0)) {
    inbox_.push(std::move(chat), std::move(message));
    return;
  }
  held_.push(chat, Held{message.id, message.resumed});
}

Result<bool> WaitingRoom::move_in() {
  // The chat whose turn it is: the first in turn with room for one more.
  auto turn =
      std::find_if(held_.order.begin(), held_.order.end(), [&](const std::string& chat) { return inbox_.room(chat); });
  if (turn == held_.order.end()) return false;
  std::string chat = *turn;
  Held first = held_.first(chat);
  // Read before it leaves the queue: a store that cannot be read now leaves it held.
  auto rows = TRY(read_({first.id}));
  held_.pop(turn);
  // A row gone meanwhile (its connection deleted, another account's worker took over) or
  // unreadable is nothing to serve; the next start drops an unreadable one.
  if (rows.empty() || !rows.front()) return true;
  rows.front()->resumed = first.resumed;
  inbox_.push(std::move(chat), std::move(*rows.front()));
  return true;
}

Result<std::optional<Pending>> WaitingRoom::next_answer() {
  for (;;) {
    if (sending_.size() >= kAnswerLanes) return std::nullopt;
    auto turn = std::find_if(answers_.order.begin(), answers_.order.end(),
                             [&](const std::string& chat) { return !sending_.contains(chat); });
    if (turn == answers_.order.end()) return std::nullopt;
    std::string chat = *turn;
    Held first = answers_.first(chat);
    auto rows = TRY(read_({first.id}));
    answers_.pop(turn);
    if (rows.empty() || !rows.front()) continue;
    rows.front()->resumed = first.resumed;
    sending_.insert(std::move(chat));
    return std::move(*rows.front());
  }
}

Result<std::optional<WaitingRoom::Next>> WaitingRoom::next() {
  while (TRY(move_in())) {
  }
  if (auto turn = inbox_.next()) return Next{std::move(turn->second), Lane::Turn};
  if (auto answer = TRY(next_answer())) return Next{std::move(*answer), Lane::Answer};
  return std::nullopt;
}

void WaitingRoom::release(const std::string& chat, Lane lane) {
  if (lane == Lane::Turn) {
    inbox_.release(chat);
  } else {
    sending_.erase(chat);
  }
}

}  // namespace tovira_app_server::channels::delivery
