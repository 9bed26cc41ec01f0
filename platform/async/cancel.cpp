#include "platform/async/cancel.hpp"

#include "platform/result/result.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace tovira::platform::async {

namespace detail {

struct CancelState {
  std::mutex mutex;
  std::condition_variable callback_returned;
  std::atomic<bool> cancelled{false};
  // Keyed by registration order so callbacks run first-registered first.
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  // The callback being run by cancel() and the thread running it; lets a registration
  // dropped on another thread wait for its callback to return.
  uint64_t running = 0;
  std::thread::id running_thread;
  // A child's link to its parent's callback list.
  CancelRegistration parent_link;
};

namespace {

void cancel_state(CancelState& s) {
  std::unique_lock lock(s.mutex);
  if (s.cancelled.load(std::memory_order_relaxed)) return;
  s.cancelled.store(true, std::memory_order_release);
  s.running_thread = std::this_thread::get_id();
  while (!s.callbacks.empty()) {
    auto node = s.callbacks.extract(s.callbacks.begin());
    s.running = node.key();
    lock.unlock();
    {
      // The callback and whatever it captured are gone before the lock is taken again, so
      // a capture's destructor may use this token.
      auto taken = std::move(node);
      try {
        taken.mapped()();
      } catch (...) {
        fatal("a cancellation callback threw");
      }
    }
    lock.lock();
    s.running = 0;
    s.callback_returned.notify_all();
  }
}

}  // namespace
}  // namespace detail

CancelRegistration::CancelRegistration(std::shared_ptr<detail::CancelState> state, uint64_t id)
    : state_(std::move(state)), id_(id) {}

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { reset(); }

void CancelRegistration::reset() {
  if (!state_) return;
  auto state = std::move(state_);
  std::function<void()> dropped;
  {
    std::unique_lock lock(state->mutex);
    auto it = state->callbacks.find(id_);
    if (it != state->callbacks.end()) {
      dropped = std::move(it->second);
      state->callbacks.erase(it);
    } else if (state->running == id_ && state->running_thread != std::this_thread::get_id()) {
      state->callback_returned.wait(lock, [&] { return state->running != id_; });
    }
  }
  id_ = 0;
  // `dropped` dies here, outside the lock.
}

bool CancelRegistration::active() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->callbacks.contains(id_);
}

CancellationToken::CancellationToken() : state_(std::make_shared<detail::CancelState>()) {}

void CancellationToken::cancel() const { detail::cancel_state(*state_); }

bool CancellationToken::is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

CancellationToken CancellationToken::child() const {
  auto child = std::make_shared<detail::CancelState>();
  // The parent holds the child weakly: a child nobody uses any more unregisters itself
  // through parent_link instead of piling up in the parent's list.
  auto link = on_cancel([weak = std::weak_ptr<detail::CancelState>(child)] {
    if (auto s = weak.lock()) detail::cancel_state(*s);
  });
  child->parent_link = std::move(link);
  return CancellationToken(std::move(child));
}

CancelRegistration CancellationToken::on_cancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled.load(std::memory_order_relaxed)) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return CancelRegistration(state_, id);
    }
  }
  try {
    fn();
  } catch (...) {
    fatal("a cancellation callback threw");
  }
  return CancelRegistration();
}

}  // namespace tovira::platform::async
