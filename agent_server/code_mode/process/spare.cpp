#include "agent_server/code_mode/process/spare.hpp"

#include <utility>

#include "agent_server/code_mode/process/frames.hpp"
#include "agent_server/code_mode/process/supervise.hpp"
#include "platform/async/runtime.hpp"

namespace tovira_app_server::code_mode::process {

namespace async = tovira::platform::async;
namespace proc = tovira::platform::process;

void Spare::warm(async::Runtime& runtime, bool now, std::string catalog_ahead) {
  uint64_t drops;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || starting_ || child_) return;
    starting_ = true;
    drops = drops_;
  }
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
  {
    std::lock_guard lock(mutex_);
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
    ++drops_;
    child = std::move(child_);
    child_.reset();
    unsent_.clear();
    ahead_ = false;
  }
}

void Spare::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  drop();
}

}  // namespace tovira_app_server::code_mode::process
