// Waiting for a CancellationToken inside a coroutine.
#pragma once

#include <memory>
#include <mutex>

#include "platform/async/cancel.hpp"
#include "platform/async/task.hpp"
#include "platform/async/waiter.hpp"

namespace tovira::platform::async {

namespace detail {

// One wait on a token. The token's callback keeps it alive until it fires or is dropped;
// the waiter's cancellation hook only holds it weakly.
struct CancelWait {
  std::mutex mutex;
  Completion<void(ErrorCode)> done;
  CancelRegistration registration;

  void fire(ErrorCode ec) {
    CancelRegistration dropped;  // unregistered after the lock is released
    Wakeups wake;
    std::lock_guard lock(mutex);
    if (done) wake.add(std::move(done), ec);
    dropped = std::move(registration);
  }
  void cancel_waiter(uint64_t) { fire(aborted()); }
};

inline auto wait_for_cancel(std::shared_ptr<CancelWait> wait, CancellationToken token) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(ErrorCode)>(
      [](auto handler, std::shared_ptr<CancelWait> w, CancellationToken token) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        {
          std::lock_guard lock(w->mutex);
          w->done = Completion<void(ErrorCode)>(std::move(handler));
        }
        if (slot.is_connected()) slot.template emplace<CancelHook<CancelWait>>(w, 0);
        // Runs fire() at once if the token was cancelled in the meantime.
        auto registration = token.on_cancel([w] { w->fire({}); });
        std::lock_guard lock(w->mutex);
        if (w->done) w->registration = std::move(registration);
      },
      boost::asio::use_awaitable, std::move(wait), std::move(token));
}

}  // namespace detail

// Completes when the token is cancelled (at once if it already is).
inline Task<void> cancelled(CancellationToken token) {
  if (token.is_cancelled()) co_return;
  co_await detail::wait_for_cancel(std::make_shared<detail::CancelWait>(), std::move(token));
}

}  // namespace tovira::platform::async
