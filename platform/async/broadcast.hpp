// A broadcast channel: every receiver gets every value sent after it subscribed. The
// channel keeps the last `capacity` values; a receiver that falls further behind is told
// how many it missed (Lagged) and goes on from the oldest value still kept, so one slow
// receiver never holds the senders back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/async/task.hpp"
#include "platform/async/waiter.hpp"
#include "platform/result/result.hpp"

namespace tovira::platform::async {

struct BroadcastError {
  enum class Kind {
    Lagged,  // `skipped` values were overwritten before this receiver got them
    Closed,  // every sender is gone and this receiver has had everything
    Empty,   // try_recv only: nothing new yet
  };
  Kind kind;
  uint64_t skipped = 0;
  friend bool operator==(const BroadcastError&, const BroadcastError&) = default;
};

template <typename T>
class BroadcastSender;
template <typename T>
class BroadcastReceiver;
template <typename T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity);

namespace detail {

template <typename T>
struct BroadcastState : WaitedState {
  explicit BroadcastState(std::size_t cap) : capacity(cap) {}

  const std::size_t capacity;
  std::deque<T> ring;  // ring[i] has sequence number head + i
  uint64_t head = 0;   // oldest sequence number kept
  uint64_t tail = 0;   // sequence number of the next value sent
  std::size_t senders = 0;
  std::size_t receivers = 0;

  // Locked. What the receiver positioned at `next` gets now.
  std::expected<T, BroadcastError> take(uint64_t& next) {
    if (next < head) {
      uint64_t skipped = head - next;
      next = head;
      return std::unexpected(BroadcastError{BroadcastError::Kind::Lagged, skipped});
    }
    if (next < tail) return ring[static_cast<std::size_t>(next++ - head)];
    if (senders == 0) return std::unexpected(BroadcastError{BroadcastError::Kind::Closed, 0});
    return std::unexpected(BroadcastError{BroadcastError::Kind::Empty, 0});
  }
};

}  // namespace detail

// The sending side; copies are further senders.
template <typename T>
class BroadcastSender {
 public:
  BroadcastSender() = default;
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) { attach(); }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(const BroadcastSender& other) {
    if (this != &other) {
      detach();
      state_ = other.state_;
      attach();
    }
    return *this;
  }
  BroadcastSender& operator=(BroadcastSender&& other) noexcept {
    if (this != &other) {
      detach();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~BroadcastSender() { detach(); }

  // Sends to every current receiver and returns how many there are. With none, the value
  // is dropped: a later subscriber only sees what comes after it.
  std::size_t send(T value) {
    if (!state_) return 0;
    std::deque<T> overwritten;  // destroyed after the lock is released
    detail::Wakeups wake;
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0) return 0;
    state_->ring.push_back(std::move(value));
    ++state_->tail;
    if (state_->ring.size() > state_->capacity) {
      overwritten.push_back(std::move(state_->ring.front()));
      state_->ring.pop_front();
      ++state_->head;
    }
    state_->wake_all(wake);
    return state_->receivers;
  }

  BroadcastReceiver<T> subscribe() const;

  std::size_t receiver_count() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }
  // Receive calls suspended for want of a new value.
  std::size_t waiting_receivers() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
  }

 private:
  friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast<T>(std::size_t);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> s) : state_(std::move(s)) { attach(); }

  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    auto st = std::move(state_);
    detail::Wakeups wake;
    std::lock_guard lock(st->mutex);
    if (--st->senders == 0) st->wake_all(wake);
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

// One subscriber's position in the stream. Move-only; resubscribe() makes another.
template <typename T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&& other) noexcept : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      detach();
      state_ = std::move(other.state_);
      next_ = other.next_;
    }
    return *this;
  }
  ~BroadcastReceiver() { detach(); }

  // The next value (a copy), Lagged(n) once after falling behind, or Closed.
  Task<std::expected<T, BroadcastError>> recv() {
    auto st = state_;
    if (!st) co_return std::unexpected(BroadcastError{BroadcastError::Kind::Closed, 0});
    for (;;) {
      {
        std::lock_guard lock(st->mutex);
        auto got = st->take(next_);
        if (got || got.error().kind != BroadcastError::Kind::Empty) co_return got;
      }
      auto park = [raw = st.get(), next = next_](detail::Completion<void(detail::ErrorCode)>&& c, uint64_t id,
                                                 detail::Wakeups& w) {
        if (next < raw->tail || next < raw->head || raw->senders == 0) {
          w.add(std::move(c), detail::ErrorCode{});
          return false;
        }
        raw->waiters.push(id, std::move(c));
        return true;
      };
      co_await detail::park_on<void(detail::ErrorCode)>(st, std::move(park));
    }
  }

  std::expected<T, BroadcastError> try_recv() {
    if (!state_) return std::unexpected(BroadcastError{BroadcastError::Kind::Closed, 0});
    std::lock_guard lock(state_->mutex);
    return state_->take(next_);
  }

  // A new receiver that starts with the values sent after this call.
  BroadcastReceiver resubscribe() const {
    std::lock_guard lock(state_->mutex);
    return BroadcastReceiver(state_, state_->tail);
  }

 private:
  friend class BroadcastSender<T>;
  friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast<T>(std::size_t);
  // The state's lock is held by the caller (or nobody else can see the state yet).
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, uint64_t next) : state_(std::move(s)), next_(next) {
    ++state_->receivers;
  }

  void detach() {
    if (!state_) return;
    auto st = std::move(state_);
    std::lock_guard lock(st->mutex);
    --st->receivers;
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  uint64_t next_ = 0;
};

template <typename T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  std::lock_guard lock(state_->mutex);
  return BroadcastReceiver<T>(state_, state_->tail);
}

// A broadcast channel keeping the last `capacity` (at least 1) values.
template <typename T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  if (capacity == 0) fatal("a broadcast channel needs a capacity of at least 1");
  auto st = std::make_shared<detail::BroadcastState<T>>(capacity);
  BroadcastReceiver<T> rx(st, 0);  // no other thread can see the state yet
  BroadcastSender<T> tx(st);
  return {std::move(tx), std::move(rx)};
}

}  // namespace tovira::platform::async
