// The stream inbox between a chat transport and the runtime: the per-worker queue that serves
// one chat's messages in order, the chats in turn and at most four at once, and shares its
// waiting room between the chats, the fixed-length key of an event, and (inbox.hpp) the
// admission of an event once and the re-read of a chat's route.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tovira_app_server::channels::stream_inbox {

// The most chats a transport serves at the same time.
inline constexpr std::size_t kBusyChats = 4;
// A transport has room for a new message while fewer than this many wait in its queue.
inline constexpr std::size_t kQueueRoom = 32;
// A chat's share of that room: the room split between the chats served at once. The last
// share is kept for chats that have nothing waiting (Inbox::room).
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

  // The next message to serve: the oldest queued one of the idle chat served longest ago (a
  // chat not served since it last had nothing waiting comes first, in arrival order). Chats
  // take their turns in rotation, so a chat's message waits for one turn of each other chat
  // at most, never for another chat's whole backlog. Its chat is busy from now until
  // `release`.
  std::optional<std::pair<std::string, T>> next() {
    if (busy_.size() >= kBusyChats) return std::nullopt;
    auto chosen = queue_.end();
    std::uint64_t oldest = std::numeric_limits<std::uint64_t>::max();
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (busy_.contains(it->chat)) continue;
      auto served = served_.find(it->chat);
      std::uint64_t turn = served == served_.end() ? 0 : served->second;
      if (turn < oldest) {
        oldest = turn;
        chosen = it;
      }
    }
    if (chosen == queue_.end()) return std::nullopt;
    Entry entry = std::move(*chosen);
    queue_.erase(chosen);
    busy_.insert(entry.chat);
    served_[entry.chat] = ++turns_;
    return std::pair<std::string, T>(std::move(entry.chat), std::move(entry.item));
  }

  // The work for the chat's message has ended, however it went. A chat left with nothing
  // waiting is forgotten: what it sends next is served as a newcomer's.
  void release(const std::string& chat) {
    busy_.erase(chat);
    if (waiting(chat) == 0) served_.erase(chat);
  }

  std::size_t queued() const { return queue_.size(); }
  // Whether a new message of `chat` may wait. The last share of the room is kept for chats
  // that have nothing waiting: a chat with a message waiting takes another place only while
  // more than a share is free. However many chats write faster than their turns end (anyone
  // in an open group can), each holds at most one place of that share, so a chat that writes
  // once finds room unless a share's worth of other chats each sent one just before it, and
  // next() serves it ahead of their backlogs. What does not fit gets the busy answer
  // (delivery::WaitingRoom). `more` messages about to be pushed count as waiting already,
  // `more_of_chat` of them the chat's own.
  bool room(std::string_view chat, std::size_t more = 0, std::size_t more_of_chat = 0) const {
    std::size_t queued = queue_.size() + more;
    if (queued >= kQueueRoom) return false;
    if (queued < kQueueRoom - kChatShare) return true;
    return waiting(chat) + more_of_chat == 0;
  }
  // The messages of `chat` waiting.
  std::size_t waiting(std::string_view chat) const {
    return static_cast<std::size_t>(
        std::count_if(queue_.begin(), queue_.end(), [&](const Entry& e) { return e.chat == chat; }));
  }
  std::size_t busy() const { return busy_.size(); }

 private:
  struct Entry {
    std::string chat;
    T item;
  };
  std::deque<Entry> queue_;
  std::unordered_set<std::string> busy_;
  // The turn each chat with a message waiting or served was last served at; `turns_` counts.
  std::unordered_map<std::string, std::uint64_t> served_;
  std::uint64_t turns_ = 0;
};

}  // namespace tovira_app_server::channels::stream_inbox
