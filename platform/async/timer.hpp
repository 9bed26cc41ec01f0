// Sleeping on the steady clock. A sleep is cancellable like any other wait: an aborted task
// wakes at once with operation_aborted.
#pragma once

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/task.hpp"

namespace tovira::platform::async {

using Clock = std::chrono::steady_clock;
// Deadlines are instants rather than durations so a caller can hand the same deadline to a
// chain of waits, and so a test can pass one that has already passed.
using Deadline = Clock::time_point;

inline Deadline deadline_after(Clock::duration d) { return Clock::now() + d; }

inline Task<void> sleep_until(Deadline when) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, when);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

inline Task<void> sleep(Clock::duration d) { return sleep_until(Clock::now() + d); }

}  // namespace tovira::platform::async
