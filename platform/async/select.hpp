// A biased select of cancellation, a piece of work and an optional deadline.
//
// The branches are weighed in a fixed order every time the outcome is decided: a cancelled
// token wins even over finished work; finished work wins even over a passed deadline; the
// deadline comes last. The work runs as a coroutine of its own on the caller's strand.
// When cancellation or the deadline comes first, the work is cancelled and select waits for
// it to unwind before returning, so the work may safely borrow from the caller's frame. The
// work must therefore respond to cancellation (the primitives of this layer, timers,
// spawn_blocking and Asio I/O all do).
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/async/cancel.hpp"
#include "platform/async/task.hpp"
#include "platform/async/timer.hpp"
#include "platform/async/waiter.hpp"

namespace tovira::platform::async {

enum class Outcome { Cancelled, Done, TimedOut };

template <typename T>
class Selected {
 public:
  static Selected cancelled() { return Selected(Outcome::Cancelled); }
  static Selected timed_out() { return Selected(Outcome::TimedOut); }
  static Selected done(detail::Stored<T> value) {
    Selected s(Outcome::Done);
    s.value_.emplace(std::move(value));
    return s;
  }

  Outcome outcome() const { return outcome_; }
  bool is_cancelled() const { return outcome_ == Outcome::Cancelled; }
  bool is_done() const { return outcome_ == Outcome::Done; }
  bool is_timed_out() const { return outcome_ == Outcome::TimedOut; }

  // The work's value; only when is_done().
  auto& value() & requires(!std::is_void_v<T>) { return *value_; }
  auto&& value() && requires(!std::is_void_v<T>) { return std::move(*value_); }

 private:
  explicit Selected(Outcome o) : outcome_(o) {}
  Outcome outcome_;
  std::optional<detail::Stored<T>> value_;
};

namespace detail {

// The state of one select, touched only on the caller's strand (the token's callback posts
// there rather than acting itself).
template <typename T>
struct Race {
  Race(Executor ex, CancellationToken t) : strand(ex), timer(ex), token(std::move(t)) {}

  Executor strand;
  boost::asio::steady_timer timer;
  CancellationToken token;
  CancelRegistration registration;
  boost::asio::cancellation_signal work_signal;
  Completion<void(std::exception_ptr)> finish;

  std::optional<Stored<T>> value;
  std::exception_ptr work_error;
  bool stop_requested = false;
  bool token_fired = false;
  bool deadline_hit = false;
  bool outer_cancelled = false;
  bool work_ended = false;
  std::optional<Outcome> outcome;

  void request_stop() {
    if (stop_requested || work_ended) return;
    stop_requested = true;
    timer.cancel();
    work_signal.emit(boost::asio::cancellation_type::terminal);
  }
  void on_token() {
    if (work_ended) return;
    token_fired = true;
    request_stop();
  }
  void on_timer(ErrorCode ec) {
    if (ec || work_ended) return;
    deadline_hit = true;
    request_stop();
  }
  // The coroutine awaiting select() is itself being cancelled.
  void cancel_waiter(uint64_t) {
    if (work_ended) return;
    outer_cancelled = true;
    request_stop();
  }
  void on_work_end(std::exception_ptr e) {
    work_ended = true;
    work_error = std::move(e);
    timer.cancel();
    registration.reset();
    std::exception_ptr raise;
    if (token_fired || token.is_cancelled()) {
      outcome = Outcome::Cancelled;
    } else if (value) {
      outcome = Outcome::Done;
    } else if (deadline_hit) {
      outcome = Outcome::TimedOut;
    } else if (outer_cancelled) {
      raise = std::make_exception_ptr(boost::system::system_error(aborted()));
    } else {
      raise = work_error;  // the work failed on its own: the caller sees its exception
    }
    // This runs on the caller's strand as the spawned work's completion, which Asio delivers
    // from a fresh stack (it posts first when the work never waited), so the caller resumes
    // here rather than after a round trip through the io_context's queue.
    std::move(finish).dispatch(std::move(raise));
  }
};

template <typename T>
Task<void> run_race_work(Task<T> work, std::shared_ptr<Race<T>> race, std::optional<Deadline> deadline) {
  // The timer is armed before the work runs, but its handler can only run once the work
  // suspends: work that finishes without waiting is always seen before the deadline.
  if (deadline) {
    race->timer.expires_at(*deadline);
    race->timer.async_wait(boost::asio::bind_executor(race->strand, [race](ErrorCode ec) { race->on_timer(ec); }));
  }
  if constexpr (std::is_void_v<T>) {
    co_await std::move(work);
    race->value.emplace();
  } else {
    race->value.emplace(co_await std::move(work));
  }
}

template <typename T>
auto start_race(std::shared_ptr<Race<T>> race, Task<T> work, std::optional<Deadline> deadline) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      [](auto handler, std::shared_ptr<Race<T>> race, Task<T> work, std::optional<Deadline> deadline) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        race->finish = Completion<void(std::exception_ptr)>(std::move(handler));
        if (slot.is_connected()) slot.template emplace<CancelHook<Race<T>>>(race, 0);
        std::weak_ptr<Race<T>> weak = race;
        race->registration = race->token.on_cancel([weak] {
          if (auto r = weak.lock()) boost::asio::post(r->strand, [r] { r->on_token(); });
        });
        auto strand = race->strand;
        boost::asio::co_spawn(
            strand, run_race_work(std::move(work), race, deadline),
            boost::asio::bind_cancellation_slot(
                race->work_signal.slot(),
                boost::asio::bind_executor(strand, [race](std::exception_ptr e) { race->on_work_end(std::move(e)); })));
      },
      boost::asio::use_awaitable, std::move(race), std::move(work), deadline);
}

}  // namespace detail

// Races the token, the work and the deadline (none when nullopt) with the bias described at
// the top of this file. A token already cancelled on entry returns Cancelled without
// starting the work. If the work fails on its own, its exception reaches the caller.
template <typename T>
Task<Selected<T>> select(CancellationToken token, Task<T> work, std::optional<Deadline> deadline = std::nullopt) {
  if (token.is_cancelled()) co_return Selected<T>::cancelled();
  auto ex = co_await boost::asio::this_coro::executor;
  auto race = std::make_shared<detail::Race<T>>(ex, std::move(token));
  co_await detail::start_race(race, std::move(work), deadline);
  switch (*race->outcome) {
    case Outcome::Cancelled: co_return Selected<T>::cancelled();
    case Outcome::TimedOut: co_return Selected<T>::timed_out();
    case Outcome::Done: break;
  }
  co_return Selected<T>::done(std::move(*race->value));
}

// The work against a deadline alone.
template <typename T>
Task<Selected<T>> with_deadline(Task<T> work, Deadline deadline) {
  return select(CancellationToken(), std::move(work), deadline);
}

}  // namespace tovira::platform::async
