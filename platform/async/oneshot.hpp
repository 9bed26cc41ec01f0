// A one-shot channel: one value from one sender to one receiver. The receiver learns when
// the sender was dropped without sending, so a reply that will never come is not awaited
// forever. The receiver can also be waited on from a plain thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/async/task.hpp"
#include "platform/async/waiter.hpp"

namespace tovira::platform::async {

enum class OneshotError {
  SenderDropped,  // the sender went away without sending (or the value was already taken)
  TimedOut,       // recv_blocking's timeout passed first
};

template <typename T>
class OneshotSender;
template <typename T>
class OneshotReceiver;
template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

namespace detail {

template <typename T>
struct OneshotState {
  std::mutex mutex;
  uint64_t next_waiter_id = 1;
  std::condition_variable settled_cv;
  std::optional<T> value;
  bool sent = false;
  bool sender_alive = true;
  bool receiver_alive = true;
  uint64_t waiter_id = 0;
  Completion<void(ErrorCode)> waiter;

  bool settled() const { return sent || !sender_alive; }
  void wake(Wakeups& w) {
    if (waiter) w.add(std::move(waiter), ErrorCode{});
    settled_cv.notify_all();
  }
  std::expected<T, OneshotError> take() {
    if (!value) return std::unexpected(OneshotError::SenderDropped);
    std::expected<T, OneshotError> out(std::move(*value));
    value.reset();
    return out;
  }
  void cancel_waiter(uint64_t id) {
    Wakeups wake;
    std::lock_guard lock(mutex);
    if (waiter && waiter_id == id) wake.add(std::move(waiter), aborted());
  }
};

template <typename T>
Task<std::expected<T, OneshotError>> oneshot_recv(std::shared_ptr<OneshotState<T>> st) {
  {
    std::lock_guard lock(st->mutex);
    if (st->settled()) co_return st->take();
  }
  // Named, not a temporary in the co_await expression (g++ 12, see task.hpp).
  auto park = [raw = st.get()](Completion<void(ErrorCode)>&& c, uint64_t id, Wakeups& w) {
    if (raw->settled()) {
      w.add(std::move(c), ErrorCode{});
      return false;
    }
    raw->waiter = std::move(c);
    raw->waiter_id = id;
    return true;
  };
  co_await park_on<void(ErrorCode)>(st, std::move(park));
  std::lock_guard lock(st->mutex);
  co_return st->take();
}

}  // namespace detail

template <typename T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // Delivers the value; false (and the value is dropped) when the receiver is gone or a
  // value was sent before.
  bool send(T value) {
    if (!state_) return false;
    detail::Wakeups wake;
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive || state_->sent) return false;
    state_->value.emplace(std::move(value));
    state_->sent = true;
    state_->wake(wake);
    return true;
  }

  // A receive call is suspended waiting for the value.
  bool receiver_waiting() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return static_cast<bool>(state_->waiter);
  }

  // The receiver is gone: nobody is waiting for the value any more.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  void drop() {
    if (!state_) return;
    auto st = std::move(state_);
    detail::Wakeups wake;
    std::lock_guard lock(st->mutex);
    st->sender_alive = false;
    st->wake(wake);
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  // The value, or SenderDropped once the sender is gone without sending. Taking the value
  // empties the channel: a second receive reports SenderDropped.
  Task<std::expected<T, OneshotError>> recv() {
    if (!state_) return detail::oneshot_recv(dead_state());
    return detail::oneshot_recv(state_);
  }

  // The same for callers outside the runtime (never on an io thread: it blocks). With a
  // timeout, TimedOut when nothing was settled in time.
  std::expected<T, OneshotError> recv_blocking(std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    if (!state_) return std::unexpected(OneshotError::SenderDropped);
    std::unique_lock lock(state_->mutex);
    auto settled = [&] { return state_->settled(); };
    if (timeout) {
      if (!state_->settled_cv.wait_for(lock, *timeout, settled)) return std::unexpected(OneshotError::TimedOut);
    } else {
      state_->settled_cv.wait(lock, settled);
    }
    return state_->take();
  }

  // nullopt while nothing is settled yet; otherwise what recv() would give.
  std::optional<std::expected<T, OneshotError>> try_recv() {
    if (!state_) return std::expected<T, OneshotError>(std::unexpect, OneshotError::SenderDropped);
    std::lock_guard lock(state_->mutex);
    if (!state_->settled()) return std::nullopt;
    return state_->take();
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  static std::shared_ptr<detail::OneshotState<T>> dead_state() {
    auto st = std::make_shared<detail::OneshotState<T>>();
    st->sender_alive = false;
    return st;
  }

  void drop() {
    if (!state_) return;
    auto st = std::move(state_);
    std::optional<T> unread;  // destroyed after the lock is released
    std::lock_guard lock(st->mutex);
    st->receiver_alive = false;
    unread = std::move(st->value);
    st->value.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto st = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

}  // namespace tovira::platform::async
