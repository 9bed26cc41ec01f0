// The parking machinery under every primitive of this layer: a coroutine that has to wait
// leaves a type-erased completion in the primitive's queue; whoever wakes it posts that
// completion back to the coroutine's own executor (its strand), never running it inline.
// The one exception is a completion whose waker already runs on that strand at the bottom of
// a fresh call stack, holding nothing (see dispatch()).
//
// Thread model: primitives guard their state with a std::mutex and may be woken from any
// thread. Asio's per-operation cancellation is not thread-safe on its own, so the tasks of
// this layer always run on a strand of their own (Runtime guarantees it); cancellation
// signals are emitted on that strand and every completion runs there too.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tovira::platform::async::detail {

using ErrorCode = boost::system::error_code;

inline ErrorCode aborted() { return boost::asio::error::operation_aborted; }

template <typename Signature>
class Completion;

// A once-only completion handler with its arguments' types fixed by the signature. post()
// hands the handler to its associated executor; the handler's cancellation slot is cleared
// there first, so a cancellation hook of ours never outlives the wait it belongs to.
template <typename... Args>
class Completion<void(Args...)> {
 public:
  Completion() = default;

  template <typename Handler>
  explicit Completion(Handler&& handler)
      : impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(handler))) {}

  explicit operator bool() const { return impl_ != nullptr; }

  void post(Args... args) && {
    auto impl = std::move(impl_);
    impl->post(std::move(args)...);
  }

  // As post(), but a caller already running on the handler's strand resumes the waiting
  // coroutine at once, on its own stack, until that coroutine next waits. A post there costs
  // a trip through the io_context's queue, which may hand the strand to another io thread
  // (a wake and cold caches). Only for a caller that holds no lock and was itself reached
  // from the io_context with nothing above it that could loop back into it.
  void dispatch(Args... args) && {
    auto impl = std::move(impl_);
    impl->dispatch(std::move(args)...);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void post(Args... args) = 0;
    virtual void dispatch(Args... args) = 0;
  };

  template <typename Handler>
  struct Impl final : Base {
    explicit Impl(Handler&& h)
        : work(boost::asio::prefer(boost::asio::get_associated_executor(h),
                                   boost::asio::execution::outstanding_work.tracked)),
          handler(std::move(h)) {}

    void post(Args... args) override {
      auto ex = std::move(work);
      boost::asio::post(ex, [h = std::move(handler), ... a = std::move(args)]() mutable {
        boost::asio::get_associated_cancellation_slot(h).clear();
        std::move(h)(std::move(a)...);
      });
    }

    void dispatch(Args... args) override {
      auto ex = std::move(work);
      boost::asio::dispatch(ex, [h = std::move(handler), ... a = std::move(args)]() mutable {
        boost::asio::get_associated_cancellation_slot(h).clear();
        std::move(h)(std::move(a)...);
      });
    }

    // Keeps the handler's io_context from running out of work while we hold it.
    std::decay_t<decltype(boost::asio::prefer(std::declval<boost::asio::associated_executor_t<Handler>>(),
                                              boost::asio::execution::outstanding_work.tracked))>
        work;
    Handler handler;
  };

  std::unique_ptr<Base> impl_;
};

// Completions gathered while a primitive's lock is held and posted once it is released
// (declare it before the lock guard): a post may destroy a handler, and a handler's
// destructor may come back into the primitive.
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups() { run(); }

  template <typename... Args, typename... Values>
  void add(Completion<void(Args...)>&& c, Values&&... values) {
    pending_.emplace_back(
        [c = std::move(c), ... v = std::forward<Values>(values)]() mutable { std::move(c).post(std::move(v)...); });
  }

  void run() {
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& f : pending) f();
  }

 private:
  std::vector<std::move_only_function<void()>> pending_;
};

// Parked waiters in arrival order, each with an id its cancellation hook can find it by and
// an optional payload (a sender's value, a number of permits).
template <typename Signature, typename Payload = std::monostate>
class WaitQueue {
 public:
  struct Waiter {
    Completion<Signature> done;
    Payload payload;
  };

  uint64_t push(uint64_t id, Completion<Signature>&& done, Payload payload = {}) {
    waiters_.emplace(id, Waiter{std::move(done), std::move(payload)});
    return id;
  }
  bool empty() const { return waiters_.empty(); }
  std::size_t size() const { return waiters_.size(); }
  Waiter* front() { return waiters_.empty() ? nullptr : &waiters_.begin()->second; }
  std::optional<Waiter> pop_front() {
    if (waiters_.empty()) return std::nullopt;
    auto node = waiters_.extract(waiters_.begin());
    return std::move(node.mapped());
  }
  std::optional<Waiter> remove(uint64_t id) {
    auto it = waiters_.find(id);
    if (it == waiters_.end()) return std::nullopt;
    auto node = waiters_.extract(it);
    return std::move(node.mapped());
  }
  // Every waiter, oldest first, leaving the queue empty.
  std::vector<Waiter> take_all() {
    std::vector<Waiter> all;
    all.reserve(waiters_.size());
    for (auto& [id, w] : waiters_) all.push_back(std::move(w));
    waiters_.clear();
    return all;
  }

 private:
  std::map<uint64_t, Waiter> waiters_;
};

// Installed in a parked coroutine's cancellation slot. Holds the state weakly: a hook left
// behind never keeps a primitive alive, and finding its waiter gone is normal (the waiter
// was woken first).
template <typename State>
struct CancelHook {
  std::weak_ptr<State> state;
  uint64_t id;
  void operator()(boost::asio::cancellation_type_t type) const {
    if (type == boost::asio::cancellation_type::none) return;
    if (auto s = state.lock()) s->cancel_waiter(id);
  }
};

// The waiting side of a primitive whose parked waiters are all woken alike (a broadcast, a
// watch, a join set): its lock, its waiter ids and its queue of parked coroutines.
struct WaitedState {
  std::mutex mutex;
  uint64_t next_waiter_id = 1;
  WaitQueue<void(ErrorCode)> waiters;

  // Locked. Every parked waiter is woken, with success.
  void wake_all(Wakeups& w) {
    for (auto& waiter : waiters.take_all()) w.add(std::move(waiter.done), ErrorCode{});
  }
  // A waiter cancelled through Asio is woken with "aborted".
  void cancel_waiter(uint64_t id) {
    Wakeups wake;
    std::lock_guard lock(mutex);
    if (auto waiter = waiters.remove(id)) wake.add(std::move(waiter->done), aborted());
  }
};

// Suspends the calling coroutine on a primitive. `park(Completion&&, id, Wakeups&)` runs
// with `state->mutex` held and either stores the completion under `id` (returning true) or
// completes it through the Wakeups at once (returning false). A parked waiter is reachable
// by Asio cancellation through State::cancel_waiter(id).
template <typename Signature, typename State, typename Park>
auto park_on(std::shared_ptr<State> state, Park park) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Signature>(
      [](auto handler, std::shared_ptr<State> st, Park fn) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        bool parked = false;
        uint64_t id = 0;
        {
          Wakeups wake;
          std::lock_guard lock(st->mutex);
          id = st->next_waiter_id++;
          parked = fn(Completion<Signature>(std::move(handler)), id, wake);
        }
        // A completion posted by another thread in the meantime cannot run before this
        // strand is free, and it clears the slot when it does.
        if (parked && slot.is_connected()) slot.template emplace<CancelHook<State>>(st, id);
      },
      boost::asio::use_awaitable, std::move(state), std::move(park));
}

}  // namespace tovira::platform::async::detail
