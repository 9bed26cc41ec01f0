#include <deque>
#include <mutex>

#include "platform/async/mutex.hpp"
#include "platform/async/semaphore.hpp"
#include "platform/async/waiter.hpp"

namespace tovira::platform::async {

namespace detail {

struct SemaphoreState : std::enable_shared_from_this<SemaphoreState> {
  explicit SemaphoreState(std::size_t n) : permits(n) {}

  std::mutex mutex;
  uint64_t next_waiter_id = 1;
  std::size_t permits;
  WaitQueue<void(ErrorCode, Permit), std::size_t> waiters;  // each with the count it needs

  // Locked. Serves waiters from the front for as long as permits suffice; stops at the
  // first that cannot be served.
  void grant(Wakeups& w) {
    while (auto* front = waiters.front()) {
      if (front->payload > permits) break;
      auto waiter = waiters.pop_front();
      permits -= waiter->payload;
      w.add(std::move(waiter->done), ErrorCode{}, Permit(shared_from_this(), waiter->payload));
    }
  }

  void give_back(std::size_t n) {
    Wakeups wake;
    std::lock_guard lock(mutex);
    permits += n;
    grant(wake);
  }

  void cancel_waiter(uint64_t id) {
    Wakeups wake;
    std::lock_guard lock(mutex);
    if (auto waiter = waiters.remove(id)) {
      wake.add(std::move(waiter->done), aborted(), Permit());
      // It may have been the one holding the others back.
      grant(wake);
    }
  }

  Permit take(std::size_t n) {
    permits -= n;
    return Permit(shared_from_this(), n);
  }
};

namespace {

Task<Permit> acquire_on(std::shared_ptr<SemaphoreState> st, std::size_t n) {
  {
    std::lock_guard lock(st->mutex);
    if (st->waiters.empty() && st->permits >= n) co_return st->take(n);
  }
  auto park = [raw = st.get(), n](Completion<void(ErrorCode, Permit)>&& c, uint64_t id, Wakeups& w) {
    if (raw->waiters.empty() && raw->permits >= n) {
      w.add(std::move(c), ErrorCode{}, raw->take(n));
      return false;
    }
    raw->waiters.push(id, std::move(c), n);
    return true;
  };
  co_return co_await park_on<void(ErrorCode, Permit)>(st, std::move(park));
}

Task<MutexGuard> lock_with(Task<Permit> acquiring, MutexGuard (*make)(Permit)) {
  co_return make(co_await std::move(acquiring));
}

}  // namespace
}  // namespace detail

Permit::Permit(Permit&& other) noexcept : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

Permit::~Permit() { release(); }

void Permit::release() {
  auto st = std::move(state_);
  auto n = std::exchange(count_, 0);
  if (st && n) st->give_back(n);
}

void Permit::forget() {
  state_.reset();
  count_ = 0;
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

Task<Permit> Semaphore::acquire(std::size_t n) { return detail::acquire_on(state_, n); }

std::optional<Permit> Semaphore::try_acquire(std::size_t n) {
  std::lock_guard lock(state_->mutex);
  if (!state_->waiters.empty() || state_->permits < n) return std::nullopt;
  return state_->take(n);
}

void Semaphore::add_permits(std::size_t n) { state_->give_back(n); }

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->permits;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

Task<MutexGuard> Mutex::lock() {
  return detail::lock_with(permits_.acquire(1), [](Permit p) { return MutexGuard(std::move(p)); });
}

std::optional<MutexGuard> Mutex::try_lock() {
  auto p = permits_.try_acquire(1);
  if (!p) return std::nullopt;
  return MutexGuard(std::move(*p));
}

}  // namespace tovira::platform::async
