// Cooperative cancellation shared by every long-running piece of work. Deliberately free of
// Asio so any header can take a CancellationToken; the awaitable wait lives in cancelled.hpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace tovira::platform::async {

namespace detail {
struct CancelState;
}

// Keeps a callback registered with a token; dropping it unregisters the callback. If the
// callback is running on another thread at that moment, the destructor waits for it to
// return, so whatever the callback touches may be freed right after.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();

  // Unregisters now (same guarantee as the destructor).
  void reset();
  // True while the callback is registered and has not run.
  bool active() const;

 private:
  friend class CancellationToken;
  CancelRegistration(std::shared_ptr<detail::CancelState> state, uint64_t id);
  std::shared_ptr<detail::CancelState> state_;
  uint64_t id_ = 0;
};

// A cancellation flag with shared state: copies observe and trigger the same cancellation.
// Cancelling is one-way and idempotent. A child token is cancelled with its parent but can
// also be cancelled on its own without touching the parent. All members are thread-safe.
class CancellationToken {
 public:
  // A fresh token that is not cancelled.
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;

  // A token cancelled when this one is (at once if this one already is).
  CancellationToken child() const;

  // Runs fn once when the token is cancelled, on the thread that cancels it; runs fn at
  // once, on this thread, when the token is already cancelled (the registration returned
  // is then inactive). fn must not throw.
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> fn) const;

  // Tokens are equal when they share state (copies of each other).
  friend bool operator==(const CancellationToken& a, const CancellationToken& b) { return a.state_ == b.state_; }

 private:
  explicit CancellationToken(std::shared_ptr<detail::CancelState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::CancelState> state_;
};

}  // namespace tovira::platform::async
