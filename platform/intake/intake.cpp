/*
 * Charges each piece read against a total and a per-window bound, and gives coroutine readers a
 * point where cancellation can arrive. pass() counts through take() and enters let_in() only when
 * a slice has run out. The counters have no lock, so calls on one object must not overlap.
 */
#include "platform/intake/intake.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tovira::platform::intake {

namespace {

std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  return __builtin_add_overflow(a, b, &out) ? UINT64_MAX : out;
}

}  // namespace

bool Intake::stop_requested() const {
  if (token_ && token_->is_cancelled()) return true;
  return stopped_ && stopped_();
}

Verdict Intake::take(std::size_t n) {
  // Tested before the stop, so a stream once over keeps answering over, and total_ grows no more.
  if (over_) return Verdict::over;
  if (stop_requested()) return Verdict::stopped;
  // With least_piece 64, a 3-byte piece costs 64; under a total bound of 128 the second still
  // passes and the third, at 192, is over.
  std::uint64_t cost = std::max<std::uint64_t>(n, bounds_.least_piece);
  total_ = add(total_, cost);
  if (bounds_.total && total_ > bounds_.total) over_ = true;
  if (bounds_.per_window) {
    auto now = std::chrono::steady_clock::now();
    if (now - window_start_ >= bounds_.window) {
      window_start_ = now;
      in_window_ = 0;
    }
    in_window_ = add(in_window_, cost);
    if (in_window_ > bounds_.per_window) over_ = true;
  }
  return over_ ? Verdict::over : Verdict::more;
}

async::Task<Verdict> Intake::pass(std::size_t n) {
  Verdict verdict = take(n);
  if (verdict != Verdict::more) co_return verdict;
  if (std::chrono::steady_clock::now() - last_yield_ < kSlice) co_return Verdict::more;
  co_return co_await let_in();
}

async::Task<Verdict> Intake::let_in() {
  if (std::chrono::steady_clock::now() - last_yield_ < kSlice)
    co_return stop_requested() ? Verdict::stopped : Verdict::more;
  // Whatever waits on this strand runs now, a select's cancellation among it.
  auto executor = co_await boost::asio::this_coro::executor;
  // The cancellation state is read only after this resumes, so a cancel delivered meanwhile is
  // seen.
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
  last_yield_ = std::chrono::steady_clock::now();
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none)
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return stop_requested() ? Verdict::stopped : Verdict::more;
}

}  // namespace tovira::platform::intake
