// A watched value: the latest of a series of values, for observers that care about the
// current state rather than every step (settings, connection status, progress). Each
// receiver remembers the last version it has seen; values sent in between are skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/async/task.hpp"
#include "platform/async/waiter.hpp"

namespace tovira::platform::async {

namespace detail {

template <typename T>
struct WatchState : WaitedState {
  explicit WatchState(T v) : value(std::move(v)) {}
  T value;
  uint64_t version = 0;
  bool closed = false;
};

}  // namespace detail

template <typename T>
class WatchReceiver {
 public:
  WatchReceiver() = default;

  // A copy of the latest value; does not mark it seen.
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // A copy of the latest value, marked seen.
  T borrow_and_mark() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }
  // A value newer than the last one seen is there.
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }

  // Waits for a value newer than the last one seen and marks it seen: true. False once the
  // Watch is gone and no unseen value is left.
  Task<bool> changed() {
    auto st = state_;
    for (;;) {
      {
        std::lock_guard lock(st->mutex);
        if (st->version != seen_) {
          seen_ = st->version;
          co_return true;
        }
        if (st->closed) co_return false;
      }
      auto park = [raw = st.get(), seen = seen_](detail::Completion<void(detail::ErrorCode)>&& c, uint64_t id,
                                                 detail::Wakeups& w) {
        if (raw->version != seen || raw->closed) {
          w.add(std::move(c), detail::ErrorCode{});
          return false;
        }
        raw->waiters.push(id, std::move(c));
        return true;
      };
      co_await detail::park_on<void(detail::ErrorCode)>(st, std::move(park));
    }
  }

 private:
  template <typename U>
  friend class Watch;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, uint64_t seen) : state_(std::move(s)), seen_(seen) {}

  std::shared_ptr<detail::WatchState<T>> state_;
  uint64_t seen_ = 0;
};

// The sending side, and the owner of the value. Move-only; when it is destroyed the
// receivers keep the last value and their changed() reports false.
template <typename T>
class Watch {
 public:
  explicit Watch(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  Watch(Watch&&) noexcept = default;
  Watch& operator=(Watch&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Watch() { close(); }

  // Replaces the value and wakes every receiver waiting in changed().
  void send(T value) {
    replace(std::move(value));  // the old value dies here, outside the lock
  }
  // Changes the value in place (fn(T&) runs under the lock, keep it short) and wakes
  // every receiver waiting in changed().
  template <typename F>
  void modify(F&& fn) {
    detail::Wakeups wake;
    std::lock_guard lock(state_->mutex);
    std::forward<F>(fn)(state_->value);
    ++state_->version;
    state_->wake_all(wake);
  }

  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  uint64_t version() const {
    std::lock_guard lock(state_->mutex);
    return state_->version;
  }
  // changed() calls suspended now.
  std::size_t waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
  }
  // A receiver for which the current value counts as seen.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lock(state_->mutex);
    return WatchReceiver<T>(state_, state_->version);
  }

 private:
  T replace(T value) {
    detail::Wakeups wake;
    std::lock_guard lock(state_->mutex);
    std::swap(state_->value, value);
    ++state_->version;
    state_->wake_all(wake);
    return value;
  }
  void close() {
    if (!state_) return;
    auto st = std::move(state_);
    detail::Wakeups wake;
    std::lock_guard lock(st->mutex);
    st->closed = true;
    st->wake_all(wake);
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

}  // namespace tovira::platform::async
