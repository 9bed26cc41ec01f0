// The process's asynchronous runtime: one io_context run by a few threads for coroutines,
// a separate pool for blocking work (SQLite, files) so it never stalls the io threads, and a
// second small pool for long blocking jobs so they never take every blocking thread.
//
// Every task runs on a strand of its own, which is what makes Asio's per-operation
// cancellation safe with several io threads. Coroutines must therefore be started through
// spawn(), block_on() or a JoinSet, never with a bare co_spawn on the io_context.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/task.hpp"
#include "platform/async/waiter.hpp"
#include "platform/result/result.hpp"

namespace tovira::platform::async {

namespace detail {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

// What an aborter shares with a running task. The signal is only touched on the strand.
struct TaskControl {
  explicit TaskControl(Strand s) : strand(std::move(s)) {}
  Strand strand;
  boost::asio::cancellation_signal signal;
  std::atomic<bool> abort_requested{false};
  std::atomic<bool> finished{false};
  // Asks the task to stop at its current or next suspension point; later calls do nothing.
  static void abort(const std::shared_ptr<TaskControl>& self);
};

struct TaskEnd {
  std::exception_ptr error;  // what escaped the task, if anything
  bool abort_requested = false;
};

// True for the exception Asio throws into a coroutine whose operation was cancelled.
bool is_operation_aborted(const std::exception_ptr& e);
// A one-line description of an escaped exception.
std::string describe(const std::exception_ptr& e);

template <typename T>
struct IsTask : std::false_type {};
template <typename T>
struct IsTask<boost::asio::awaitable<T, boost::asio::any_io_executor>> : std::true_type {};

template <typename F>
concept TaskFactory = std::invocable<F&> && IsTask<std::invoke_result_t<F&>>::value;

template <typename F>
using FactoryResult = typename std::invoke_result_t<F&>::value_type;

template <typename T>
Task<void> discard_result(Task<T> task) {
  co_await std::move(task);
}

template <typename F>
Task<FactoryResult<F>> call_factory(F f) {
  // The callable lives in this frame for as long as the coroutine it made runs, so a
  // capturing lambda coroutine never outlives its captures.
  co_return co_await f();
}

template <typename T>
Task<void> store_result(Task<T> task, std::shared_ptr<std::optional<Stored<T>>> out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    out->emplace();
  } else {
    out->emplace(co_await std::move(task));
  }
}

template <typename V>
struct BlockingJob {
  std::mutex mutex;
  Completion<void(std::exception_ptr, std::optional<V>)> done;
  std::atomic<bool> abandoned{false};

  void finish(std::exception_ptr e, std::optional<V> v) {
    Wakeups wake;
    std::lock_guard lock(mutex);
    if (done) wake.add(std::move(done), std::move(e), std::move(v));
  }
  // The waiting coroutine was cancelled: resume it now; the function, if it already runs,
  // finishes on the pool and its result is dropped there.
  void cancel_waiter(uint64_t) {
    abandoned.store(true);
    Wakeups wake;
    std::lock_guard lock(mutex);
    if (done)
      wake.add(std::move(done), std::make_exception_ptr(boost::system::system_error(aborted())), std::optional<V>());
  }
};

// What a pool thread held in standby and its owner share. The owner writes `job` before it
// moves the phase from waiting to given; the thread reads it only after seeing given.
struct StandbyState {
  enum Phase : int { kWaiting, kGiven, kReleased, kLeft };
  std::atomic<int> phase{kWaiting};
  std::mutex mutex;
  std::condition_variable cv;
  std::move_only_function<void()> job;
  // Run by the thread before it waits; destroyed there once the job ran or the thread left.
  std::move_only_function<void()> ready;

  // Wakes the thread if it sleeps; the empty critical section orders the phase change
  // before its predicate check.
  void wake() {
    { std::lock_guard lock(mutex); }
    cv.notify_one();
  }
};

// The held thread's side: waits for a job (spinning, then asleep, both bounded), runs it if
// one came, and otherwise leaves.
void stand_by(const std::shared_ptr<StandbyState>& state);

// Hands `job` to the thread in standby, or posts it to the pool when there is none, it was
// released, or it left.
void hand_over(boost::asio::thread_pool::executor_type pool, const std::shared_ptr<StandbyState>& state,
               std::move_only_function<void()> job);

template <typename V, typename F>
auto run_blocking(boost::asio::thread_pool::executor_type pool, F fn, std::shared_ptr<StandbyState> standby = nullptr) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<V>)>(
      [](auto handler, boost::asio::thread_pool::executor_type pool, F fn, std::shared_ptr<StandbyState> standby) {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto job = std::make_shared<BlockingJob<V>>();
        job->done = Completion<void(std::exception_ptr, std::optional<V>)>(std::move(handler));
        if (slot.is_connected()) slot.template emplace<CancelHook<BlockingJob<V>>>(job, 0);
        auto work = [job, fn = std::optional<F>(std::move(fn))]() mutable {
          if (job->abandoned.load()) return;  // cancelled before it started: never run it
          std::optional<V> out;
          std::exception_ptr error;
          try {
            if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
              (*fn)();
              out.emplace();
            } else {
              out.emplace((*fn)());
            }
          } catch (...) {
            error = std::current_exception();
          }
          // Whatever the function owned (a connection, a file) is gone before the caller
          // resumes.
          fn.reset();
          job->finish(std::move(error), std::move(out));
        };
        if (standby)
          hand_over(pool, standby, std::move(work));
        else
          boost::asio::post(pool, std::move(work));
      },
      boost::asio::use_awaitable, pool, std::move(fn), std::move(standby));
}

}  // namespace detail

// A blocking-pool thread held ready for one job its owner is about to hand over (through
// Runtime::spawn_blocking_on): the thread is woken while the owner still works, then waits
// for the job spinning for a short while, so the hand-over costs no wake of a sleeping
// thread. Dropped unused, the thread goes back to the pool at once; a thread kept waiting
// too long leaves by itself, and a job handed over after that is posted as spawn_blocking
// posts it. A default-constructed Standby holds no thread, and neither does one made on a
// machine with fewer than four cores for the process.
class Standby {
 public:
  Standby() = default;
  Standby(Standby&&) noexcept = default;
  Standby& operator=(Standby&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Standby() { release(); }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend class Runtime;
  explicit Standby(std::shared_ptr<detail::StandbyState> state) : state_(std::move(state)) {}
  void release();
  std::shared_ptr<detail::StandbyState> state_;
};

// Lets its holder abort one task. Copyable; holds no strong claim on the task's result.
class TaskHandle {
 public:
  TaskHandle() = default;
  // The task stops at its current or next suspension point: the awaited operation ends
  // with operation_aborted, which unwinds the coroutine. Harmless once it has finished.
  void abort() const;
  bool finished() const;

 private:
  friend class Runtime;
  explicit TaskHandle(std::shared_ptr<detail::TaskControl> c) : control_(std::move(c)) {}
  std::shared_ptr<detail::TaskControl> control_;
};

namespace detail {
// Bounds the allocator's arenas (runtime.cpp); a member of the runtime constructed before any
// of its threads starts, since each thread's first allocation makes the arena it keeps.
struct BoundedArenas {
  BoundedArenas();
};
}  // namespace detail

class Runtime {
 public:
  static constexpr std::size_t kDefaultIoThreads = 2;
  static constexpr std::size_t kDefaultBlockingThreads = 4;
  static constexpr std::size_t kDefaultLongThreads = 2;
  // Each holds one waiting peer: a generous count, as the waits cost a thread and no work.
  static constexpr std::size_t kPeerWaitThreads = 16;

  explicit Runtime(std::size_t io_threads = kDefaultIoThreads, std::size_t blocking_threads = kDefaultBlockingThreads,
                   std::size_t long_threads = kDefaultLongThreads);
  // Shuts down (see shutdown()).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io_context() { return io_; }
  // A new strand of the io_context, for objects that need serialised handlers of their own.
  Executor make_strand();
  bool in_io_thread() const;
  bool in_blocking_pool() const;

  // Starts a detached task. A task that fails with anything but cancellation is a broken
  // invariant (exceptions never leave a task) and ends the process with its description.
  template <typename T>
  TaskHandle spawn(Task<T> task) {
    return TaskHandle(launch(detail::discard_result(std::move(task)), fail_on_escape));
  }
  // The same for a callable returning a Task; the callable is kept alive while it runs.
  template <detail::TaskFactory F>
  TaskHandle spawn(F f) {
    return spawn(detail::call_factory(std::move(f)));
  }

  // Runs fn(args...) on the blocking pool and resumes the caller on its own strand with the
  // result. If the caller is cancelled, it resumes at once with operation_aborted; fn, if
  // already running, finishes on the pool and its result is dropped, so fn and its
  // arguments own (hold by value) everything they touch. fn reports failure in its return
  // value. Passing the arguments here rather than capturing them in a lambda also keeps
  // clear of the g++ 12 fault described in task.hpp.
  template <typename F, typename... A>
  Task<std::invoke_result_t<F, A...>> spawn_blocking(F fn, A... args) {
    // Not a coroutine: the closure is built here, outside any co_await expression.
    return blocking_task([fn = std::move(fn), ... a = std::move(args)]() mutable -> std::invoke_result_t<F, A...> {
      return std::invoke(std::move(fn), std::move(a)...);
    });
  }

  // spawn_blocking on the runtime's second, small pool, for jobs that may each take seconds
  // (a scan of every stored conversation): however many of them are asked for, they queue
  // there, and the blocking pool's threads stay free for the short SQLite and file steps of
  // turns and requests. Same cancellation and ownership rules; a job cancelled before it
  // started never runs.
  template <typename F, typename... A>
  Task<std::invoke_result_t<F, A...>> spawn_long_blocking(F fn, A... args) {
    return blocking_task(
        [fn = std::move(fn), ... a = std::move(args)]() mutable -> std::invoke_result_t<F, A...> {
          return std::invoke(std::move(fn), std::move(a)...);
        },
        nullptr, &long_pool_);
  }

  // spawn_blocking for a job that waits on a peer across the network (a provider's model
  // list, a mail server): each may hold its thread for as long as its own time limit, so a
  // few hung peers would otherwise take every blocking thread and stall the store steps of
  // every turn and request. These run on threads of their own instead, started on first use;
  // past kPeerWaitThreads at once they queue among themselves. Same cancellation and
  // ownership rules; a job cancelled before it started never runs.
  template <typename F, typename... A>
  Task<std::invoke_result_t<F, A...>> spawn_peer_wait(F fn, A... args) {
    return blocking_task(
        [fn = std::move(fn), ... a = std::move(args)]() mutable -> std::invoke_result_t<F, A...> {
          return std::invoke(std::move(fn), std::move(a)...);
        },
        nullptr, &peer_pool());
  }

  // Wakes a blocking-pool thread to wait for the job the caller hands over soon (see Standby).
  // For a caller that knows a store step follows within some tens of microseconds. `ready`,
  // when given, runs first on that thread, for what the job will need there while the caller
  // still works; it is destroyed on that thread too, after the job or when the thread leaves
  // without one. It runs whether or not a job comes.
  Standby stand_by(std::move_only_function<void()> ready = {});
  // spawn_blocking through `standby`: its thread, still waiting, runs fn at once; otherwise
  // fn is posted to the pool as spawn_blocking posts it. Same cancellation and ownership rules.
  template <typename F>
  Task<std::invoke_result_t<F&>> spawn_blocking_on(Standby standby, F fn) {
    return blocking_task([fn = std::move(fn)]() mutable -> std::invoke_result_t<F&> { return std::invoke(fn); },
                         std::move(standby.state_));
  }

  // Runs a task to completion and returns its value, blocking the calling thread; for tests
  // and for entry points that are not coroutines. Never call it on an io thread.
  template <typename T>
  T block_on(Task<T> task) {
    if (in_io_thread()) fatal("block_on called on an io thread of the same runtime");
    if (has_shut_down()) fatal("block_on called on a runtime that has shut down");
    struct Outcome {
      std::mutex mutex;
      std::condition_variable cv;
      bool done = false;
      detail::TaskEnd end;
    };
    auto value = std::make_shared<std::optional<detail::Stored<T>>>();
    auto outcome = std::make_shared<Outcome>();
    launch(detail::store_result(std::move(task), value), [outcome](detail::TaskEnd end) {
      std::lock_guard lock(outcome->mutex);
      outcome->end = std::move(end);
      outcome->done = true;
      outcome->cv.notify_all();
    });
    std::unique_lock lock(outcome->mutex);
    outcome->cv.wait(lock, [&] { return outcome->done; });
    if (outcome->end.error) {
      auto text = "block_on: the task did not finish: " + detail::describe(outcome->end.error);
      fatal(text.c_str());
    }
    if constexpr (!std::is_void_v<T>) return std::move(**value);
  }
  template <detail::TaskFactory F>
  detail::FactoryResult<F> block_on(F f) {
    return block_on(detail::call_factory(std::move(f)));
  }

  // Aborts every task, waits for all of them to end, then stops the io threads and the
  // blocking pool (which finishes the functions it is running). Tasks spawned from then on
  // never start: a JoinSet reports them Aborted. Idempotent; must not be called from one of
  // the runtime's own threads.
  void shutdown();

  // Runs `body` as a task on a new strand; `on_end` runs on that strand when it has ended.
  // The building block of spawn, block_on and JoinSet.
  std::shared_ptr<detail::TaskControl> launch(Task<void> body, std::move_only_function<void(detail::TaskEnd)> on_end);

  // Tasks started and not yet ended.
  std::size_t live_tasks() const;
  // shutdown() has finished: nothing runs any more.
  bool has_shut_down() const;

 private:
  template <typename J>
  Task<std::invoke_result_t<J&>> blocking_task(J job, std::shared_ptr<detail::StandbyState> standby = nullptr,
                                               boost::asio::thread_pool* pool = nullptr) {
    using R = std::invoke_result_t<J&>;
    auto executor = (pool ? *pool : pool_).get_executor();
    auto out = co_await detail::run_blocking<detail::Stored<R>>(executor, std::move(job), std::move(standby));
    if constexpr (!std::is_void_v<R>) co_return std::move(*out);
  }

  boost::asio::thread_pool& peer_pool();
  static void fail_on_escape(detail::TaskEnd end);
  void task_ended(uint64_t id);

  detail::BoundedArenas arenas_;  // first of all
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  boost::asio::thread_pool pool_;
  boost::asio::thread_pool long_pool_;
  mutable std::mutex peer_mutex_;
  std::optional<boost::asio::thread_pool> peer_pool_;  // made by the first peer wait
  std::vector<std::thread> threads_;

  mutable std::mutex tasks_mutex_;
  std::condition_variable tasks_idle_;
  std::unordered_map<uint64_t, std::shared_ptr<detail::TaskControl>> tasks_;
  uint64_t next_task_id_ = 1;
  bool stopping_ = false;

  std::mutex shutdown_mutex_;
  std::atomic<bool> shut_down_{false};
};

}  // namespace tovira::platform::async
