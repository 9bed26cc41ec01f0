// A bounded multi-producer, single-consumer channel. The capacity is the back-pressure:
// send() waits while the buffer is full, and waiting senders are served in arrival order.
// A value goes straight to a receiver that is already waiting.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/async/task.hpp"
#include "platform/async/waiter.hpp"
#include "platform/result/result.hpp"

namespace tovira::platform::async {

enum class TrySendFailure { Full, Closed };

template <typename T>
struct TrySendError {
  TrySendFailure reason;
  T value;  // handed back so the caller can keep it or try again
};

enum class TryRecvError { Empty, Closed };

template <typename T>
class Sender;
template <typename T>
class Receiver;
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);

namespace detail {

template <typename T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  enum class Pushed { Sent, Full, Closed };

  std::mutex mutex;
  uint64_t next_waiter_id = 1;
  const std::size_t capacity;
  std::deque<T> buffer;
  // The buffer is never full while receivers wait, nor empty while senders wait.
  WaitQueue<void(ErrorCode, std::optional<T>)> receivers;
  WaitQueue<void(ErrorCode, bool), std::optional<T>> senders;  // each with the value it brings
  std::size_t sender_count = 0;
  bool closed = false;  // by the receiver: nothing more is accepted

  bool finished() const { return closed || sender_count == 0; }

  // Locked. Leaves `value` untouched unless it returns Sent.
  Pushed push(T& value, Wakeups& w) {
    if (closed) return Pushed::Closed;
    if (auto r = receivers.pop_front()) {
      w.add(std::move(r->done), ErrorCode{}, std::optional<T>(std::move(value)));
      return Pushed::Sent;
    }
    if (buffer.size() < capacity) {
      buffer.push_back(std::move(value));
      return Pushed::Sent;
    }
    return Pushed::Full;
  }

  // Locked.
  std::expected<T, TryRecvError> pop(Wakeups& w) {
    if (!buffer.empty()) {
      std::expected<T, TryRecvError> out(std::move(buffer.front()));
      buffer.pop_front();
      if (auto s = senders.pop_front()) {
        buffer.push_back(std::move(*s->payload));
        w.add(std::move(s->done), ErrorCode{}, true);
      }
      return out;
    }
    return std::unexpected(finished() ? TryRecvError::Closed : TryRecvError::Empty);
  }

  // Locked. Refuses every waiting sender; `dropped` takes their values out of the lock.
  void refuse_senders(Wakeups& w, std::deque<T>& dropped) {
    for (auto& s : senders.take_all()) {
      dropped.push_back(std::move(*s.payload));
      w.add(std::move(s.done), ErrorCode{}, false);
    }
  }
  // Locked. Wakes waiting receivers with the end of the stream (the buffer is empty).
  void end_receivers(Wakeups& w) {
    for (auto& r : receivers.take_all()) w.add(std::move(r.done), ErrorCode{}, std::optional<T>());
  }

  void cancel_waiter(uint64_t id) {
    std::optional<T> dropped;
    Wakeups wake;
    std::lock_guard lock(mutex);
    if (auto r = receivers.remove(id)) {
      wake.add(std::move(r->done), aborted(), std::optional<T>());
    } else if (auto s = senders.remove(id)) {
      dropped = std::move(s->payload);
      wake.add(std::move(s->done), aborted(), false);
    }
  }
};

template <typename T>
Task<bool> channel_send(std::shared_ptr<ChannelState<T>> st, T value) {
  using Pushed = typename ChannelState<T>::Pushed;
  {
    Wakeups wake;
    std::lock_guard lock(st->mutex);
    switch (st->push(value, wake)) {
      case Pushed::Sent: co_return true;
      case Pushed::Closed: co_return false;
      case Pushed::Full: break;
    }
  }
  auto park = [raw = st.get(), &value](Completion<void(ErrorCode, bool)>&& c, uint64_t id, Wakeups& w) {
    switch (raw->push(value, w)) {
      case Pushed::Sent: w.add(std::move(c), ErrorCode{}, true); return false;
      case Pushed::Closed: w.add(std::move(c), ErrorCode{}, false); return false;
      case Pushed::Full: break;
    }
    raw->senders.push(id, std::move(c), std::optional<T>(std::move(value)));
    return true;
  };
  co_return co_await park_on<void(ErrorCode, bool)>(st, std::move(park));
}

template <typename T>
Task<std::optional<T>> channel_recv(std::shared_ptr<ChannelState<T>> st) {
  {
    Wakeups wake;
    std::lock_guard lock(st->mutex);
    auto got = st->pop(wake);
    if (got) co_return std::optional<T>(std::move(*got));
    if (got.error() == TryRecvError::Closed) co_return std::nullopt;
  }
  auto park = [raw = st.get()](Completion<void(ErrorCode, std::optional<T>)>&& c, uint64_t id, Wakeups& w) {
    auto got = raw->pop(w);
    if (got || got.error() == TryRecvError::Closed) {
      w.add(std::move(c), ErrorCode{}, got ? std::optional<T>(std::move(*got)) : std::nullopt);
      return false;
    }
    raw->receivers.push(id, std::move(c));
    return true;
  };
  co_return co_await park_on<void(ErrorCode, std::optional<T>)>(st, std::move(park));
}

}  // namespace detail

// The sending side. Copies are further senders; the channel ends for the receiver once
// every sender is gone.
template <typename T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      detach();
      state_ = other.state_;
      attach();
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      detach();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { detach(); }

  // Waits for room and queues the value: true. False when the receiver has closed the
  // channel or is gone (the value is dropped).
  Task<bool> send(T value) { return detail::channel_send(live_state(), std::move(value)); }

  // Queues the value only if that needs no waiting.
  std::expected<void, TrySendError<T>> try_send(T value) {
    using Pushed = typename detail::ChannelState<T>::Pushed;
    if (!state_) return std::unexpected(TrySendError<T>{TrySendFailure::Closed, std::move(value)});
    detail::Wakeups wake;
    std::lock_guard lock(state_->mutex);
    switch (state_->push(value, wake)) {
      case Pushed::Sent: return {};
      case Pushed::Closed: return std::unexpected(TrySendError<T>{TrySendFailure::Closed, std::move(value)});
      case Pushed::Full: break;
    }
    return std::unexpected(TrySendError<T>{TrySendFailure::Full, std::move(value)});
  }

  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }
  std::size_t capacity() const { return state_ ? state_->capacity : 0; }
  // Receive calls suspended for want of a value.
  std::size_t waiting_receivers() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->receivers.size();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) { attach(); }

  std::shared_ptr<detail::ChannelState<T>> live_state() const {
    if (state_) return state_;
    auto dead = std::make_shared<detail::ChannelState<T>>(1);
    dead->closed = true;
    return dead;
  }
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->sender_count;
  }
  void detach() {
    if (!state_) return;
    auto st = std::move(state_);
    detail::Wakeups wake;
    std::lock_guard lock(st->mutex);
    if (--st->sender_count == 0) st->end_receivers(wake);
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The receiving side; move-only. Dropping it closes the channel and drops what is buffered.
template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // The next value; nullopt once the channel is closed or every sender is gone, and the
  // buffer is empty.
  Task<std::optional<T>> recv() {
    if (!state_) {
      auto dead = std::make_shared<detail::ChannelState<T>>(1);
      dead->closed = true;
      return detail::channel_recv(std::move(dead));
    }
    return detail::channel_recv(state_);
  }

  std::expected<T, TryRecvError> try_recv() {
    if (!state_) return std::unexpected(TryRecvError::Closed);
    detail::Wakeups wake;
    std::lock_guard lock(state_->mutex);
    return state_->pop(wake);
  }

  // Accepts nothing more: senders waiting for room and later sends get false; what is
  // already buffered can still be received.
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    detail::Wakeups wake;
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->refuse_senders(wake, dropped);
    if (state_->buffer.empty()) state_->end_receivers(wake);
  }

  // Values buffered now.
  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->buffer.size();
  }
  // Send calls suspended for want of room.
  std::size_t waiting_senders() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->senders.size();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  void drop() {
    if (!state_) return;
    close();
    auto st = std::move(state_);
    std::deque<T> dropped;
    std::lock_guard lock(st->mutex);
    dropped.swap(st->buffer);
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding up to `capacity` (at least 1) values.
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  if (capacity == 0) fatal("a bounded channel needs a capacity of at least 1");
  auto st = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace tovira::platform::async
