#include "agent_server/code_mode/process/spare.hpp"

#include <deque>
#include <utility>

#include "agent_server/code_mode/process/frames.hpp"
#include "agent_server/code_mode/process/supervise.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/timer.hpp"

namespace tovira_app_server::code_mode::process {

namespace async = tovira::platform::async;
namespace proc = tovira::platform::process;

namespace {

// The spares kept between turns, the one kept longest first, each with its use at keeping.
struct Kept {
  std::mutex mutex;
  std::deque<std::pair<std::weak_ptr<Spare>, uint64_t>> spares;
};
Kept& kept() {
  static Kept* k = new Kept;  // never destroyed: spares may be kept until the process ends
  return *k;
}

// Ends the kept worker's wait when `idle` has passed, and also when the task is aborted: the
// runtime that ends aborts its tasks first, and the worker, whose exit watch belongs to that
// runtime, must not outlive it.
async::Task<void> expiring(std::weak_ptr<Spare> spare, uint64_t use, std::chrono::milliseconds idle) {
  struct Expiry {
    std::weak_ptr<Spare> spare;
    uint64_t use;
    ~Expiry() {
      if (auto s = spare.lock()) s->expire(use);
    }
  } expiry{std::move(spare), use};
  co_await async::sleep(idle);
}

}  // namespace

void Spare::warm(async::Runtime& runtime, bool now, std::string catalog_ahead) {
  {
    std::lock_guard lock(mutex_);
    ++use_;
    if (closed_ || starting_ || child_) return;
    starting_ = true;
  }
  if (!now) {
    runtime.spawn(start(&runtime, shared_from_this(), std::move(catalog_ahead)));
    return;
  }
  auto started = start_worker(runtime.io_context().get_executor(), worker_);
  std::optional<proc::Child> child;
  if (started) child = std::move(*started);
  settle(std::move(child), std::move(catalog_ahead));
}

async::Task<void> Spare::start(async::Runtime* runtime, std::shared_ptr<Spare> self, std::string catalog_ahead) {
  // The start blocks its thread until the new program runs: on the blocking pool, not on a
  // thread that drives a cell.
  auto started = co_await runtime->spawn_blocking(&start_worker, runtime->io_context().get_executor(), self->worker_);
  std::optional<proc::Child> child;
  if (started) child = std::move(*started);
  self->settle(std::move(child), std::move(catalog_ahead));
}

void Spare::settle(std::optional<proc::Child> started, std::string catalog_ahead) {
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
    if (closed_ || child_) {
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
  {
    std::lock_guard lock(mutex_);
    ++use_;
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

void Spare::drop() {
  std::optional<proc::Child> child;
  {
    std::lock_guard lock(mutex_);
    ++use_;
    child = std::move(child_);
    child_.reset();
    unsent_.clear();
  }
}

void Spare::keep(async::Runtime& runtime, std::chrono::milliseconds idle) {
  uint64_t use;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || (!child_ && !starting_)) return;
    use = use_;
  }
  std::vector<std::pair<std::shared_ptr<Spare>, uint64_t>> over;
  {
    Kept& k = kept();
    std::lock_guard lock(k.mutex);
    std::erase_if(k.spares, [&](const auto& e) { return e.first.expired() || e.first.lock().get() == this; });
    k.spares.emplace_back(weak_from_this(), use);
    while (k.spares.size() > kKeptSpares) {
      if (auto s = k.spares.front().first.lock()) over.emplace_back(std::move(s), k.spares.front().second);
      k.spares.pop_front();
    }
  }
  // Outside the registry's lock: expiring kills and reaps.
  for (auto& [spare, at] : over) spare->expire(at);
  runtime.spawn(expiring(weak_from_this(), use, idle));
}

void Spare::expire(uint64_t use) {
  {
    std::lock_guard lock(mutex_);
    if (use_ != use) return;
  }
  drop();
}

void Spare::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  drop();
}

}  // namespace tovira_app_server::code_mode::process
