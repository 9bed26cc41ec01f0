#include "agent_server/code_mode/process/spare.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "agent_server/code_mode/process/frames.hpp"
#include "agent_server/code_mode/process/supervise.hpp"
#include "platform/async/cancelled.hpp"
#include "platform/async/runtime.hpp"

namespace tovira_app_server::code_mode::process {

namespace async = tovira::platform::async;
namespace proc = tovira::platform::process;

Spare::~Spare() {
  if (watch_) watch_->cancel();
}

void Spare::warm(async::Runtime& runtime, bool now, std::string catalog_ahead) {
  uint64_t drops;
  Emptied ended;
  bool starts = false;
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    ended.watch = std::exchange(watch_, std::nullopt);
    // One kept a long while may have been ended from outside: no use to a cell.
    if (child_ && child_->try_wait()) empty_locked(ended);
    starts = !closed_ && !starting_ && !child_;
    starting_ = starting_ || starts;
    drops = drops_;
  }
  // A turn that starts takes its session's kept worker back: no other session's end may take
  // it away now. Only after the new generation: a turn's end still putting the worker on the
  // shelf either finds it newer and leaves it off, or is undone here.
  if (shelf_) shelf_->release(this);
  if (!starts) return;
  if (!now) {
    runtime.spawn(start(&runtime, shared_from_this(), std::move(catalog_ahead), drops));
    return;
  }
  auto started = start_worker(runtime.io_context().get_executor(), worker_);
  std::optional<proc::Child> child;
  if (started) child = std::move(*started);
  settle(std::move(child), std::move(catalog_ahead), drops);
}

async::Task<void> Spare::start(async::Runtime* runtime, std::shared_ptr<Spare> self, std::string catalog_ahead,
                               uint64_t drops) {
  // The start blocks its thread until the new program runs: on the blocking pool, not on a
  // thread that drives a cell.
  auto started = co_await runtime->spawn_blocking(&start_worker, runtime->io_context().get_executor(), self->worker_);
  std::optional<proc::Child> child;
  if (started) child = std::move(*started);
  self->settle(std::move(child), std::move(catalog_ahead), drops);
}

void Spare::settle(std::optional<proc::Child> started, std::string catalog_ahead, uint64_t drops) {
  // What the new worker's pipe takes of the catalog at once goes now; the rest goes before
  // its cell's frame. A worker whose pipe is gone already is no use.
  std::string unsent;
  const bool ahead = started && !catalog_ahead.empty();
  if (ahead) {
    auto line = encode(CatalogAhead{std::move(catalog_ahead)});
    if (line) {
      auto written = started->stdin_pipe() ? started->stdin_pipe()->write_now(*line) : std::nullopt;
      if (written)
        unsent = line->substr(*written);
      else
        started.reset();
    }
  }
  std::optional<proc::Child> unwanted;
  {
    std::lock_guard lock(mutex_);
    starting_ = false;
    if (closed_ || child_ || drops != drops_) {
      unwanted = std::move(started);
    } else {
      child_ = std::move(started);
      unsent_ = std::move(unsent);
      ahead_ = ahead;
    }
  }
  // Killed and reaped outside the lock.
  unwanted.reset();
}

void Spare::offer_catalog(const std::string& summary_text) {
  if (summary_text.empty()) return;
  std::optional<proc::Child> broken;
  {
    std::lock_guard lock(mutex_);
    if (!child_ || ahead_) return;
    ahead_ = true;
    auto line = encode(CatalogAhead{summary_text});
    if (!line) return;
    auto written = child_->stdin_pipe() ? child_->stdin_pipe()->write_now(*line) : std::nullopt;
    if (written) {
      unsent_ = line->substr(*written);
    } else {
      // Its pipe is gone: no use to a cell.
      broken = std::move(child_);
      child_.reset();
      unsent_.clear();
    }
  }
  broken.reset();
}

void Spare::rouse() {
  std::optional<proc::Child> broken;
  {
    std::lock_guard lock(mutex_);
    if (!child_) return;
    // Behind what the pipe did not take yet, never into the middle of it.
    if (!unsent_.empty()) {
      unsent_ += kRouseFrame;
      return;
    }
    auto written = child_->stdin_pipe() ? child_->stdin_pipe()->write_now(kRouseFrame) : std::nullopt;
    if (written) {
      unsent_ = std::string(kRouseFrame.substr(*written));
    } else {
      broken = std::move(child_);
      child_.reset();
    }
  }
  broken.reset();
}

std::optional<Waiting> Spare::take() {
  std::optional<proc::Child> child;
  std::string unsent;
  Emptied watched;
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    watched.watch = std::exchange(watch_, std::nullopt);
    child = std::move(child_);
    child_.reset();
    unsent = std::move(unsent_);
    unsent_.clear();
    ahead_ = false;
  }
  // One that ended meanwhile is no use to the cell.
  if (!child || child->try_wait()) return std::nullopt;
  return Waiting{std::move(*child), std::move(unsent)};
}

std::optional<pid_t> Spare::pid() const {
  std::lock_guard lock(mutex_);
  if (!child_) return std::nullopt;
  return child_->pid();
}

Spare::Emptied::~Emptied() {
  if (watch) watch->cancel();
}

void Spare::empty_locked(Emptied& out) {
  ++drops_;
  ++generation_;
  out.child = std::move(child_);
  child_.reset();
  if (watch_) out.watch = std::exchange(watch_, std::nullopt);
  unsent_.clear();
  ahead_ = false;
}

void Spare::drop() {
  Emptied gone;
  {
    std::lock_guard lock(mutex_);
    empty_locked(gone);
  }
}

void Spare::keep(async::Runtime& runtime) {
  uint64_t generation;
  Emptied earlier;
  async::CancellationToken watch;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || (!child_ && !starting_)) return;
    generation = ++generation_;
    earlier.watch = std::exchange(watch_, watch);
  }
  if (shelf_ && !shelf_->keep(shared_from_this(), generation)) {
    drop();
    return;
  }
  runtime.spawn(watching(Expiry(weak_from_this(), generation), std::move(watch)));
}

Spare::Expiry::Expiry(Expiry&& other) noexcept
    : spare(std::exchange(other.spare, std::weak_ptr<Spare>())), generation(other.generation) {}

Spare::Expiry::~Expiry() {
  if (auto s = spare.lock()) s->expire(generation);
}

async::Task<void> Spare::watching(Expiry expiry, async::CancellationToken released) {
  // The worker's exit watch belongs to the runtime this task runs on, and the worker must not
  // outlive it: the runtime's shutdown aborts its tasks first, and this one's end lets the
  // kept worker go unless the session took it back or it went otherwise (`released`).
  (void)expiry;
  co_await async::cancelled(std::move(released));
}

void Spare::expire(uint64_t generation) {
  Emptied gone;
  {
    std::lock_guard lock(mutex_);
    if (generation != generation_) return;
    empty_locked(gone);
  }
}

void Spare::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  drop();
  if (shelf_) shelf_->release(this);
}

bool Spare::kept_at(uint64_t generation) const {
  std::lock_guard lock(mutex_);
  return !closed_ && generation_ == generation;
}

bool Shelf::keep(const std::shared_ptr<Spare>& spare, uint64_t generation) {
  std::vector<std::pair<std::shared_ptr<Spare>, uint64_t>> over;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    // Its session's next turn took it back since the turn's end: it keeps no slot. Asked
    // under the shelf's lock, which the next turn's start takes after moving on, so the
    // worker is on the shelf only while no later turn has started.
    if (!spare->kept_at(generation)) return true;
    std::erase_if(kept_, [&](const auto& e) {
      auto s = e.first.lock();
      return !s || s == spare;
    });
    kept_.emplace_back(spare, generation);
    while (kept_.size() > capacity_) {
      if (auto s = kept_.front().first.lock()) over.emplace_back(std::move(s), kept_.front().second);
      kept_.pop_front();
    }
  }
  // Outside the shelf's lock: ending a worker kills and reaps it.
  for (auto& [s, at] : over) s->expire(at);
  return true;
}

void Shelf::release(const Spare* spare) {
  std::lock_guard lock(mutex_);
  std::erase_if(kept_, [&](const auto& e) {
    auto s = e.first.lock();
    return !s || s.get() == spare;
  });
}

void Shelf::close() {
  std::deque<std::pair<std::weak_ptr<Spare>, uint64_t>> kept;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    kept.swap(kept_);
  }
  for (auto& [weak, at] : kept)
    if (auto s = weak.lock()) s->drop();
}

bool Shelf::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t Shelf::size() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(kept_.begin(), kept_.end(), [](const auto& e) { return !e.first.expired(); }));
}

}  // namespace tovira_app_server::code_mode::process
