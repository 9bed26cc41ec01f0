#include "agent_server/channels/delivery/backlog.hpp"

#include <algorithm>
#include <utility>

namespace tovira_app_server::channels::delivery {

using tovira::platform::Result;

Backlog::Backlog(Store store, Owner owner)
    : Backlog([store = std::move(store), owner = std::move(owner)](const std::vector<std::int64_t>& ids) {
        return reread(store, owner, ids);
      }) {}

void Backlog::take(Pending message) {
  std::string chat = message.chat_key;
  auto held = held_.find(chat);
  // A chat with messages held keeps its order: the new one goes behind them.
  if (held == held_.end() && inbox_.room(chat)) {
    inbox_.push(std::move(chat), std::move(message));
    return;
  }
  if (held == held_.end()) {
    turns_.push_back(chat);
    held = held_.emplace(std::move(chat), std::deque<Held>()).first;
  }
  held->second.push_back(Held{message.id, message.resumed});
  ++held_count_;
}

Result<bool> Backlog::move_in() {
  // The chat whose turn it is: the first in turn with room for one more.
  auto turn = std::find_if(turns_.begin(), turns_.end(), [&](const std::string& chat) { return inbox_.room(chat); });
  if (turn == turns_.end()) return false;
  std::string chat = *turn;
  auto held = held_.find(chat);
  Held first = held->second.front();
  auto rows = TRY(read_({first.id}));
  held->second.pop_front();
  --held_count_;
  turns_.erase(turn);
  // Its next message waits behind the other chats' turns.
  if (held->second.empty()) {
    held_.erase(held);
  } else {
    turns_.push_back(chat);
  }
  // A row gone meanwhile (its connection deleted, another account's worker took over) or
  // unreadable is nothing to serve; the next start drops an unreadable one.
  if (rows.empty() || !rows.front()) return true;
  rows.front()->resumed = first.resumed;
  inbox_.push(std::move(chat), std::move(*rows.front()));
  return true;
}

Result<std::optional<Pending>> Backlog::next() {
  while (TRY(move_in())) {
  }
  auto next = inbox_.next();
  if (!next) return std::nullopt;
  return std::move(next->second);
}

}  // namespace tovira_app_server::channels::delivery
