#include "agent_server/code_mode/process/spare.hpp"

#include "agent_server/code_mode/process/supervise.hpp"
#include "platform/async/runtime.hpp"

namespace tovira_app_server::code_mode::process {

namespace async = tovira::platform::async;
namespace proc = tovira::platform::process;

void Spare::warm(async::Runtime& runtime, bool now) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || starting_ || child_) return;
    starting_ = true;
  }
  if (!now) {
    runtime.spawn(start(&runtime, shared_from_this()));
    return;
  }
  auto started = start_worker(runtime.io_context().get_executor(), worker_);
  std::optional<proc::Child> child;
  if (started) child = std::move(*started);
  settle(std::move(child));
}

async::Task<void> Spare::start(async::Runtime* runtime, std::shared_ptr<Spare> self) {
  // The start blocks its thread until the new program runs: on the blocking pool, not on a
  // thread that drives a cell.
  auto started = co_await runtime->spawn_blocking(&start_worker, runtime->io_context().get_executor(), self->worker_);
  std::optional<proc::Child> child;
  if (started) child = std::move(*started);
  self->settle(std::move(child));
}

void Spare::settle(std::optional<proc::Child> started) {
  std::optional<proc::Child> unwanted;
  {
    std::lock_guard lock(mutex_);
    starting_ = false;
    if (closed_ || child_)
      unwanted = std::move(started);
    else
      child_ = std::move(started);
  }
  // Killed and reaped outside the lock.
  unwanted.reset();
}

std::optional<proc::Child> Spare::take() {
  std::optional<proc::Child> child;
  {
    std::lock_guard lock(mutex_);
    child = std::move(child_);
    child_.reset();
  }
  // One that ended meanwhile is no use to the cell.
  if (child && child->try_wait()) child.reset();
  return child;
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
    child = std::move(child_);
    child_.reset();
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
