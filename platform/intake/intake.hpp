// What a reader takes in from a peer, piece by piece: the one rule every stream the
// application reads goes through (model answers, MCP servers, mail, the chat platforms'
// sockets and polls, the browser extension, child processes). Each piece read is counted
// against the stream's bounds, every byte of it whatever it carries, and at least
// `least_piece` bytes for a piece however small; and between pieces the reader lets a stop
// in: its stop token or check and, for a coroutine, its task's own cancellation, at least
// once per slice of reading. A peer that sends faster than it is read is so still cut off at
// its bound, and an interrupt ends the reading within a slice whatever the peer sends.
//
// scripts/check-stream-reads fails on a function that reads a stream without coming here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/async/cancel.hpp"
#include "platform/async/task.hpp"

namespace tovira::platform::intake {

struct Bounds {
  std::uint64_t total = 0;       // bytes over the stream's life; 0: no bound
  std::uint64_t per_window = 0;  // bytes within one window; 0: no bound
  std::chrono::milliseconds window{0};
  std::size_t least_piece = 0;  // what one piece costs at least
};

enum class Verdict : std::uint8_t {
  more,     // read on
  over,     // the bounds are passed: the stream is read no further
  stopped,  // the reader's stop came
};

// How much reading a coroutine does at most before it lets its task's cancellation in.
inline constexpr std::chrono::microseconds kSlice{1000};

// One stream's count, used by one reader at a time.
class Intake {
 public:
  Intake() = default;
  explicit Intake(Bounds bounds) : bounds_(bounds) {}
  Intake(Bounds bounds, async::CancellationToken stop) : bounds_(bounds), token_(std::move(stop)) {}
  Intake(Bounds bounds, std::function<bool()> stopped) : bounds_(bounds), stopped_(std::move(stopped)) {}

  // A piece of `n` bytes was read (a blocking reader, or a handler on a transfer thread).
  // Once over, every later piece is over too.
  Verdict take(std::size_t n);
  // The same for a coroutine, which also lets its task's cancellation in: once a slice of
  // reading has passed it yields to its executor, and a task cancelled meanwhile leaves
  // there as every wait of a cancelled task does (operation_aborted).
  async::Task<Verdict> pass(std::size_t n);
  // Lets the task's cancellation in as pass() does, for a reader that counted a batch of
  // pieces with take() where it could not wait (more, or stopped).
  async::Task<Verdict> let_in();

  // The bytes counted so far, least-piece charges included.
  std::uint64_t total() const { return total_; }
  bool over() const { return over_; }
  bool stop_requested() const;

 private:
  Bounds bounds_;
  std::optional<async::CancellationToken> token_;
  std::function<bool()> stopped_;
  std::uint64_t total_ = 0;
  std::uint64_t in_window_ = 0;
  std::chrono::steady_clock::time_point window_start_{};
  std::chrono::steady_clock::time_point last_yield_ = std::chrono::steady_clock::now();
  bool over_ = false;
};

}  // namespace tovira::platform::intake
