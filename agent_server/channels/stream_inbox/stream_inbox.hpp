// The stream inbox between a chat transport and the runtime: the per-worker queue that serves
// one chat's messages in order and at most four chats at once, the fixed-length key of an
// event, and (inbox.hpp) the admission of an event once and the re-read of a chat's route.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tovira_app_server::channels::stream_inbox {

// The most chats a transport serves at the same time.
inline constexpr std::size_t kBusyChats = 4;
// A transport has room for a new message while fewer than this many wait in its queue.
inline constexpr std::size_t kQueueRoom = 32;

// SHA-256 of the bytes in URL-safe Base64 without padding: always 43 characters.
std::string digest(std::string_view bytes);

// Admitted messages not yet served, and the chats being served now. Touched only from its
// transport's own task, so it has no lock.
template <typename T>
class Inbox {
 public:
  // `event_key` is the receipt the message was admitted with; it is taken back when the
  // transport ends before the message was served (see `unserved`).
  void push(std::string chat, T item, std::string event_key = {}) {
    queue_.push_back(Entry{std::move(chat), std::move(item), std::move(event_key)});
  }

  // The next message to serve: the first queued one whose chat is idle. Its chat is busy
  // from now until `release`.
  std::optional<std::pair<std::string, T>> next() {
    if (busy_.size() >= kBusyChats) return std::nullopt;
    auto it = std::find_if(queue_.begin(), queue_.end(), [&](const auto& e) { return !busy_.contains(e.chat); });
    if (it == queue_.end()) return std::nullopt;
    Entry entry = std::move(*it);
    queue_.erase(it);
    busy_.emplace(entry.chat, std::move(entry.event_key));
    return std::pair<std::string, T>(std::move(entry.chat), std::move(entry.item));
  }

  // The work for the chat's message has ended, however it went.
  void release(const std::string& chat) { busy_.erase(chat); }

  // The receipts of the admitted messages whose work has not ended: those still queued and
  // those being served. A transport that stops takes them back, so a redelivery of those
  // events is admitted again and no admitted message is lost.
  std::vector<std::string> unserved() const {
    std::vector<std::string> keys;
    for (const auto& e : queue_)
      if (!e.event_key.empty()) keys.push_back(e.event_key);
    for (const auto& [_, key] : busy_)
      if (!key.empty()) keys.push_back(key);
    return keys;
  }

  std::size_t queued() const { return queue_.size(); }
  bool room() const { return queue_.size() < kQueueRoom; }
  std::size_t busy() const { return busy_.size(); }

 private:
  struct Entry {
    std::string chat;
    T item;
    std::string event_key;
  };
  std::deque<Entry> queue_;
  std::unordered_map<std::string, std::string> busy_;  // chat: the receipt of its message in service
};

}  // namespace tovira_app_server::channels::stream_inbox
