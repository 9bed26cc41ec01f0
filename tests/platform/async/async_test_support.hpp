// Helpers shared by the async tests: waiting for a condition that another thread brings
// about (a task being parked, a frame unwound), and markers for coroutine frames.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "platform/async/runtime.hpp"
#include "platform/async/timer.hpp"

namespace tovira::testing {

namespace async = tovira::platform::async;
using namespace std::chrono_literals;

// Generous: these bound waits that normally end within microseconds, so a broken
// primitive fails the test instead of hanging it.
inline constexpr auto kPatience = std::chrono::seconds(20);

// Polls from a plain thread until pred() holds; false if it never did.
inline bool wait_until(const std::function<bool()>& pred) {
  auto end = std::chrono::steady_clock::now() + kPatience;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

// The same inside a coroutine, sleeping between polls so the io thread stays free.
inline async::Task<bool> eventually(std::function<bool()> pred) {
  auto end = std::chrono::steady_clock::now() + kPatience;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await async::sleep(100us);
  }
  co_return true;
}

// Lives in a coroutine frame; tells whether the frame has been destroyed.
class FrameMarker {
 public:
  explicit FrameMarker(std::shared_ptr<std::atomic<bool>> gone) : gone_(std::move(gone)) {}
  FrameMarker(const FrameMarker&) = delete;
  FrameMarker& operator=(const FrameMarker&) = delete;
  ~FrameMarker() { gone_->store(true); }

 private:
  std::shared_ptr<std::atomic<bool>> gone_;
};

inline std::shared_ptr<std::atomic<bool>> new_flag() { return std::make_shared<std::atomic<bool>>(false); }

// Counts live instances, to see that values dropped by a primitive are really destroyed.
struct Tracked {
  explicit Tracked(int v, std::shared_ptr<std::atomic<int>> live) : value(v), live_(std::move(live)) { ++*live_; }
  Tracked(const Tracked& o) : value(o.value), live_(o.live_) { ++*live_; }
  Tracked(Tracked&& o) noexcept : value(o.value), live_(o.live_) { ++*live_; }
  Tracked& operator=(const Tracked&) = default;
  ~Tracked() { --*live_; }
  int value;

 private:
  std::shared_ptr<std::atomic<int>> live_;
};

}  // namespace tovira::testing
