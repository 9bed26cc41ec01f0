// The bounded store behind the turn's per-session caches: at most one entry per session, the
// most recent first, evicted oldest first past a count or a byte total. An entry leaves the
// store when it is taken, whether or not the caller can use it (take_if leaves one it cannot).
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tovira_app_server::turn {

// Entry has a `session_id` and a `bytes()` size.
template <typename Entry>
class SessionLru {
 public:
  SessionLru(std::size_t max_entries, std::size_t max_bytes) : max_entries_(max_entries), max_bytes_(max_bytes) {}

  // Removes the session's entry; gives it back when `usable` accepts it.
  template <typename Usable>
  std::optional<Entry> take(std::string_view session_id, Usable&& usable) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->session_id != session_id) continue;
      bytes_ -= it->bytes();
      std::optional<Entry> out;
      if (usable(*it)) out = std::move(*it);
      entries_.erase(it);
      return out;
    }
    return std::nullopt;
  }

  // Removes the session's entry only when `usable` accepts it, and gives it back then.
  template <typename Usable>
  std::optional<Entry> take_if(std::string_view session_id, Usable&& usable) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->session_id != session_id) continue;
      if (!usable(std::as_const(*it))) return std::nullopt;
      bytes_ -= it->bytes();
      std::optional<Entry> out(std::move(*it));
      entries_.erase(it);
      return out;
    }
    return std::nullopt;
  }

  // Replaces the session's entry with `entry`, evicting the oldest to stay within bounds.
  void keep(Entry entry) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->session_id == entry.session_id) {
        bytes_ -= it->bytes();
        entries_.erase(it);
        break;
      }
    std::size_t size = entry.bytes();
    while (!entries_.empty() && (entries_.size() >= max_entries_ || bytes_ + size > max_bytes_)) {
      bytes_ -= entries_.back().bytes();
      entries_.pop_back();
    }
    bytes_ += size;
    entries_.push_front(std::move(entry));
  }

  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    bytes_ = 0;
  }

  // Calls `f` with the most recent entry, if any, under the store's lock.
  template <typename F>
  void with_newest(F&& f) {
    std::lock_guard lock(mutex_);
    if (!entries_.empty()) f(entries_.front());
  }

  // Keeps the `count` most recent entries only, and of them those `worth` accepts.
  template <typename Worth>
  void keep_newest(std::size_t count, Worth&& worth) {
    std::lock_guard lock(mutex_);
    while (entries_.size() > count) {
      bytes_ -= entries_.back().bytes();
      entries_.pop_back();
    }
    for (auto it = entries_.begin(); it != entries_.end();)
      if (worth(std::as_const(*it))) {
        ++it;
      } else {
        bytes_ -= it->bytes();
        it = entries_.erase(it);
      }
  }

 private:
  std::size_t max_entries_;
  std::size_t max_bytes_;
  std::mutex mutex_;
  std::list<Entry> entries_;
  std::size_t bytes_ = 0;
};

}  // namespace tovira_app_server::turn
