// The stream inbox between a chat transport and the runtime: the per-worker queue that serves
// one chat's messages in order and at most four chats at once and shares its waiting room
// between the chats, the fixed-length key of an event, and (inbox.hpp) the admission of an
// event once and the re-read of a chat's route.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tovira_app_server::channels::stream_inbox {

// The most chats a transport serves at the same time.
inline constexpr std::size_t kBusyChats = 4;
// A transport has room for a new message while fewer than this many wait in its queue.
inline constexpr std::size_t kQueueRoom = 32;
// A chat's share of that room: the room split between the chats served at once.
inline constexpr std::size_t kChatShare = kQueueRoom / kBusyChats;

// SHA-256 of the bytes in URL-safe Base64 without padding: always 43 characters.
std::string digest(std::string_view bytes);

// Admitted messages not yet served, and the chats being served now. Touched only from its
// transport's own task, so it has no lock. What it holds is also kept in the store as
// pending (delivery.hpp): a worker that ends loses nothing with it.
template <typename T>
class Inbox {
 public:
  void push(std::string chat, T item) { queue_.push_back(Entry{std::move(chat), std::move(item)}); }

  // The next message to serve: the first queued one whose chat is idle. Its chat is busy
  // from now until `release`.
  std::optional<std::pair<std::string, T>> next() {
    if (busy_.size() >= kBusyChats) return std::nullopt;
    auto it = std::find_if(queue_.begin(), queue_.end(), [&](const auto& e) { return !busy_.contains(e.chat); });
    if (it == queue_.end()) return std::nullopt;
    Entry entry = std::move(*it);
    queue_.erase(it);
    busy_.insert(entry.chat);
    return std::pair<std::string, T>(std::move(entry.chat), std::move(entry.item));
  }

  // The work for the chat's message has ended, however it went.
  void release(const std::string& chat) { busy_.erase(chat); }

  std::size_t queued() const { return queue_.size(); }
  // Whether a new message of `chat` may wait. A chat that already holds its share leaves the
  // last share of the room to the other chats: one chat writing faster than its turns end
  // (anyone in an open group can) never shuts the others out, and its messages past the room
  // are refused to the platform, not taken in.
  bool room(std::string_view chat) const {
    if (queue_.size() >= kQueueRoom) return false;
    if (queue_.size() < kQueueRoom - kChatShare) return true;
    auto held = std::count_if(queue_.begin(), queue_.end(), [&](const Entry& e) { return e.chat == chat; });
    return static_cast<std::size_t>(held) < kChatShare;
  }
  std::size_t busy() const { return busy_.size(); }

 private:
  struct Entry {
    std::string chat;
    T item;
  };
  std::deque<Entry> queue_;
  std::unordered_set<std::string> busy_;
};

}  // namespace tovira_app_server::channels::stream_inbox
