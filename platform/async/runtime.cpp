#include "platform/async/runtime.hpp"

#include <malloc.h>
#include <sched.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

namespace tovira::platform::async {

namespace detail {

void TaskControl::abort(const std::shared_ptr<TaskControl>& self) {
  if (self->finished.load() || self->abort_requested.exchange(true)) return;
  // Emitted on the task's strand, where the task's own operations install and clear
  // their cancellation handlers.
  boost::asio::post(self->strand, [self] {
    if (!self->finished.load()) self->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

bool is_operation_aborted(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

std::string describe(const std::exception_ptr& e) {
  if (!e) return "no error";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    return err.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

namespace {

// How long a thread in standby spins for its job, and how long it waits at most in all. The
// spin covers the few tens of microseconds a caller needs between waking the thread and
// handing the job over; past it the thread sleeps like any pool thread, and past the wait it
// goes back to the pool so that nothing can keep it.
constexpr std::chrono::microseconds kStandbySpin{250};
constexpr std::chrono::milliseconds kStandbyWait{5};

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// A spinning thread is only worth it with cores to spare: on one or two, it would take the
// very core the thread that hands over the job needs.
bool cores_to_spare() {
  static const bool spare = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set) >= 4;
    return std::thread::hardware_concurrency() >= 4;
  }();
  return spare;
}

}  // namespace

void stand_by(const std::shared_ptr<StandbyState>& state) {
  using Clock = std::chrono::steady_clock;
  // Whatever the warm-up left for the job is let go on this thread, job or not.
  std::move_only_function<void()> ready = std::move(state->ready);
  if (ready) ready();
  auto start = Clock::now();
  auto waiting = [&] { return state->phase.load(std::memory_order_acquire) == StandbyState::kWaiting; };
  while (waiting() && Clock::now() - start < kStandbySpin) cpu_relax();
  if (waiting()) {
    std::unique_lock lock(state->mutex);
    state->cv.wait_until(lock, start + kStandbyWait, [&] { return !waiting(); });
  }
  int expected = StandbyState::kWaiting;
  if (state->phase.compare_exchange_strong(expected, StandbyState::kLeft, std::memory_order_acq_rel)) return;
  if (expected != StandbyState::kGiven) return;  // released unused
  auto job = std::move(state->job);
  job();
}

void hand_over(boost::asio::thread_pool::executor_type pool, const std::shared_ptr<StandbyState>& state,
               std::move_only_function<void()> job) {
  if (state) {
    state->job = std::move(job);
    int expected = StandbyState::kWaiting;
    if (state->phase.compare_exchange_strong(expected, StandbyState::kGiven, std::memory_order_acq_rel)) {
      state->wake();
      return;
    }
    // The thread left (or was released): the job is still ours.
    job = std::move(state->job);
  }
  boost::asio::post(pool, std::move(job));
}

}  // namespace detail

void Standby::release() {
  if (!state_) return;
  auto state = std::move(state_);
  int expected = detail::StandbyState::kWaiting;
  if (state->phase.compare_exchange_strong(expected, detail::StandbyState::kReleased, std::memory_order_acq_rel))
    state->wake();
}

Standby Runtime::stand_by(std::move_only_function<void()> ready) {
  if (!detail::cores_to_spare()) return Standby();
  auto state = std::make_shared<detail::StandbyState>();
  state->ready = std::move(ready);
  boost::asio::post(pool_, [state] { detail::stand_by(state); });
  return Standby(std::move(state));
}

void TaskHandle::abort() const {
  if (control_) detail::TaskControl::abort(control_);
}

bool TaskHandle::finished() const { return !control_ || control_->finished.load(); }

// glibc gives each new thread an arena of its own, up to eight per core, and a freed block
// goes back to the arena it came from: what a burst of work spread over many threads frees
// stays with many arenas, each keeping its own free pages, and the resident size grows with
// the number of threads that ever allocated. The io threads and the pools spend most of a
// turn waiting, so two arenas see little contention.
detail::BoundedArenas::BoundedArenas() {
  constexpr int kArenas = 2;
  static std::once_flag once;
  std::call_once(once, [] { mallopt(M_ARENA_MAX, kArenas); });
}

Runtime::Runtime(std::size_t io_threads, std::size_t blocking_threads, std::size_t long_threads)
    : work_(boost::asio::make_work_guard(io_)),
      pool_(blocking_threads == 0 ? 1 : blocking_threads),
      long_pool_(long_threads == 0 ? 1 : long_threads) {
  if (io_threads == 0) io_threads = 1;
  threads_.reserve(io_threads);
  for (std::size_t i = 0; i < io_threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { shutdown(); }

Executor Runtime::make_strand() { return boost::asio::make_strand(io_); }

bool Runtime::in_io_thread() const {
  return const_cast<boost::asio::io_context&>(io_).get_executor().running_in_this_thread();
}

bool Runtime::in_blocking_pool() const {
  if (const_cast<boost::asio::thread_pool&>(pool_).get_executor().running_in_this_thread() ||
      const_cast<boost::asio::thread_pool&>(long_pool_).get_executor().running_in_this_thread())
    return true;
  std::lock_guard lock(peer_mutex_);
  return peer_pool_ && const_cast<boost::asio::thread_pool&>(*peer_pool_).get_executor().running_in_this_thread();
}

boost::asio::thread_pool& Runtime::peer_pool() {
  std::lock_guard lock(peer_mutex_);
  if (!peer_pool_) peer_pool_.emplace(kPeerWaitThreads);
  return *peer_pool_;
}

std::shared_ptr<detail::TaskControl> Runtime::launch(Task<void> body,
                                                     std::move_only_function<void(detail::TaskEnd)> on_end) {
  auto control = std::make_shared<detail::TaskControl>(boost::asio::make_strand(io_));
  uint64_t id = 0;
  {
    std::lock_guard lock(tasks_mutex_);
    if (!stopping_) {
      id = next_task_id_++;
      tasks_.emplace(id, control);
    }
  }
  if (id == 0) {
    // Shutting down: the task never starts (so shutdown cannot be kept waiting by tasks
    // that keep arriving) and its owner learns it was aborted.
    control->abort_requested.store(true);
    control->finished.store(true);
    on_end(detail::TaskEnd{std::make_exception_ptr(boost::system::system_error(detail::aborted())), true});
    return control;
  }
  // co_spawn installs its cancellation handler in the task's signal, which only the strand
  // may touch: starting the task from the strand orders it before any abort, which is
  // posted to the same strand.
  auto strand = control->strand;
  boost::asio::post(strand, [this, control, id, body = std::move(body), on_end = std::move(on_end)]() mutable {
    auto strand = control->strand;
    boost::asio::co_spawn(
        strand, std::move(body),
        boost::asio::bind_cancellation_slot(
            control->signal.slot(), boost::asio::bind_executor(strand, [this, control, id, on_end = std::move(on_end)](
                                                                           std::exception_ptr e) mutable {
              control->finished.store(true);
              on_end(detail::TaskEnd{std::move(e), control->abort_requested.load()});
              task_ended(id);
            })));
    // An abort that came between the task's registration and this start was emitted before
    // the task had a handler to hear it; it is emitted again now that the task listens, or
    // a shutdown would wait for that task for ever.
    if (control->abort_requested.load())
      boost::asio::post(strand, [control] {
        if (!control->finished.load()) control->signal.emit(boost::asio::cancellation_type::terminal);
      });
  });
  return control;
}

void Runtime::task_ended(uint64_t id) {
  std::shared_ptr<detail::TaskControl> gone;
  std::lock_guard lock(tasks_mutex_);
  auto it = tasks_.find(id);
  if (it != tasks_.end()) {
    gone = std::move(it->second);
    tasks_.erase(it);
  }
  if (tasks_.empty()) tasks_idle_.notify_all();
}

std::size_t Runtime::live_tasks() const {
  std::lock_guard lock(tasks_mutex_);
  return tasks_.size();
}

bool Runtime::has_shut_down() const { return shut_down_.load(); }

void Runtime::fail_on_escape(detail::TaskEnd end) {
  if (!end.error || detail::is_operation_aborted(end.error)) return;
  auto text = "a spawned task let an exception escape: " + detail::describe(end.error);
  fatal(text.c_str());
}

void Runtime::shutdown() {
  std::lock_guard once(shutdown_mutex_);
  if (shut_down_) return;
  if (in_io_thread() || in_blocking_pool()) fatal("a runtime was shut down from one of its own threads");

  std::vector<std::shared_ptr<detail::TaskControl>> live;
  {
    std::lock_guard lock(tasks_mutex_);
    stopping_ = true;
    for (auto& [id, control] : tasks_) live.push_back(control);
  }
  for (auto& control : live) detail::TaskControl::abort(control);
  live.clear();
  {
    std::unique_lock lock(tasks_mutex_);
    tasks_idle_.wait(lock, [&] { return tasks_.empty(); });
  }

  // No task is left; whatever is still queued (cancelled timers, completions nobody awaits)
  // is dropped with the io_context.
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  pool_.join();
  long_pool_.join();
  {
    std::lock_guard lock(peer_mutex_);
    if (peer_pool_) peer_pool_->join();
  }
  shut_down_ = true;
}

}  // namespace tovira::platform::async
