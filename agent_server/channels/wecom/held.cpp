/*
 * Holds inbound messages in arrival order until they are recorded or grow too old, within limits
 * on count, bytes and messages per chat. The byte total follows each entry in and out: keep adds a
 * weight and stores it with the entry, and expire and offer subtract that stored figure, so the
 * total stays right even if a callback changes the message.
 */
#include "agent_server/channels/wecom/held.hpp"

#include <algorithm>
#include <memory>
#include <set>
#include <string>

namespace tovira_app_server::channels::wecom {

std::size_t Held::weight(const Inbound& message) {
  std::size_t bytes = sizeof(Inbound) + message.chat_key.size() + message.chat_name.size() + message.message_id.size() +
                      message.request_id.size() + message.text.size() + message.sender_id.size();
  for (const auto& m : message.media) bytes += sizeof(media::Media) + m.url.href().size() + (m.key ? m.key->size() : 0);
  return bytes;
}

bool Held::fits(const Inbound& message) const {
  // Reaching the byte limit exactly still fits, while a count already at its limit does not.
  if (entries_.size() >= limits_.count || bytes_ + weight(message) > limits_.bytes) return false;
  auto of_chat = std::count_if(entries_.begin(), entries_.end(),
                               [&](const Entry& e) { return e.message.chat_key == message.chat_key; });
  return static_cast<std::size_t>(of_chat) < limits_.per_chat;
}

bool Held::keep(Inbound message, Clock::time_point now) {
  if (!fits(message)) return false;
  // Weighed before the move below empties the message's strings.
  std::size_t bytes = weight(message);
  bytes_ += bytes;
  entries_.push_back(Entry{std::move(message), now, bytes});
  return true;
}

bool Held::holds(std::string_view chat) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.message.chat_key == chat; });
}

std::vector<Held::Entry> Held::expire(Clock::time_point now) {
  // Stopping at the first young entry relies on keep being called with times that never go
  // backwards.
  std::vector<Entry> gone;
  // The oldest come first: the ones past the bound are at the front.
  while (!entries_.empty() && now - entries_.front().since >= limits_.age) {
    bytes_ -= entries_.front().bytes;
    gone.push_back(std::move(entries_.front()));
    entries_.pop_front();
  }
  return gone;
}

// A true from `record` removes the entry; a false keeps it and passes over the rest of that chat,
// so its order holds. With A1, B1, A2 and A1 refused, B1 is offered and A2 is not. `stop` ends the
// loop only after the current entry is settled. The callback must not remove entries itself, as
// the loop holds an iterator.
void Held::offer(const std::function<bool(Entry&, bool& stop)>& record) {
  std::set<std::string> waiting;
  bool stop = false;
  for (auto it = entries_.begin(); it != entries_.end() && !stop;) {
    if (waiting.contains(it->message.chat_key)) {
      ++it;
      continue;
    }
    if (!record(*it, stop)) {
      waiting.insert(it->message.chat_key);
      ++it;
      continue;
    }
    bytes_ -= it->bytes;
    it = entries_.erase(it);
  }
}

void Held::reconnected() {
  for (auto& e : entries_) e.earlier = true;
}

std::shared_ptr<Held> held_callbacks(const Services& services) {
  Held::Limits limits;
  limits.age = services.hold_for;
  return std::make_shared<Held>(limits);
}

}  // namespace tovira_app_server::channels::wecom
