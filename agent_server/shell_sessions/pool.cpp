// The pool of persistent shells, their slots, leases and idle watchers.
#include <signal.h>

#include "agent_server/command_tool/input.hpp"
#include "agent_server/shell_sessions/shell_sessions.hpp"
#include "agent_server/shell_sessions/texts.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/select.hpp"
#include "platform/async/timer.hpp"
#include "platform/crypto/crypto.hpp"

namespace tovira_app_server::shell_sessions {

namespace async = tovira::platform::async;
using Clock = std::chrono::steady_clock;
using tovira::platform::Result;

namespace {

int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

async::Task<void> watch_idle(std::weak_ptr<Slot> weak, std::chrono::seconds idle) {
  auto wake = Clock::now() + idle;
  for (;;) {
    co_await async::sleep_until(wake);
    auto slot = weak.lock();
    if (!slot || !slot->alive()) co_return;
    if (!slot->busy() && Clock::now() - slot->last_used() >= idle && slot->try_acquire()) {
      slot->close();
      slot->shell().child().kill_and_reap();  // reaped now, not when the entry is swept
      slot->release();
      co_return;
    }
    // Busy (a command finishes first) or used since: look again at its next possible expiry.
    wake = slot->busy() ? Clock::now() + std::chrono::seconds(1) : slot->last_used() + idle;
  }
}

}  // namespace

// ---- Slot ---------------------------------------------------------------------------

Slot::Slot(std::unique_ptr<Shell> shell, pid_t pid) : shell_(std::move(shell)), last_used_(ticks(Clock::now())) {
  if (pid > 0) pid_ = pid;
}

Slot::~Slot() { close(); }

bool Slot::alive() const {
  std::lock_guard lock(pid_mutex_);
  return pid_.has_value();
}

void Slot::close() {
  std::lock_guard lock(pid_mutex_);
  if (!pid_) return;
  ::kill(-*pid_, SIGKILL);
  pid_.reset();
}

Clock::time_point Slot::last_used() const { return Clock::time_point(Clock::duration(last_used_.load())); }
void Slot::touch() { last_used_.store(ticks(Clock::now())); }

// ---- Lease --------------------------------------------------------------------------

Lease::Lease(std::string id, std::shared_ptr<Slot> slot, std::chrono::seconds idle)
    : id_(std::move(id)), slot_(std::move(slot)), idle_(idle) {}
Lease::Lease(Lease&& o) noexcept : id_(std::move(o.id_)), slot_(std::move(o.slot_)), idle_(o.idle_) {}
Lease::~Lease() {
  if (slot_) slot_->release();
}

async::Task<RunOutcome> Lease::run(std::string command, std::chrono::seconds limit, async::CancellationToken stop,
                                   const command_tool::Redactor& redactor) {
  std::shared_ptr<Slot> slot = std::move(slot_);
  std::string id = id_;
  // An abandoned run (the call dropped midway) must not leave a shell between commands.
  struct CloseOnDrop {
    std::shared_ptr<Slot> slot;
    bool armed = true;
    ~CloseOnDrop() {
      if (!slot) return;
      if (armed) {
        slot->close();
        slot->shell().child().kill_and_reap();
      }
      slot->release();
    }
  } guard{slot};
  auto work = slot->shell().evaluate(std::move(command));
  auto selected = co_await async::select(stop, std::move(work), async::deadline_after(limit));
  if (selected.is_cancelled()) co_return Cancelled{};
  if (selected.is_timed_out()) {
    common::Shown said(texts::kTimedOut);
    said.with(std::to_string(limit.count()));
    co_return TimedOut{said.text(), said};
  }
  auto& ev = selected.value();
  if (!ev) {
    // Why the shell ended is the shell's own text, or a lower layer's words shown as they are.
    common::Shown said(texts::kEnded);
    said.with(common::Shown(ev.error().message));
    co_return Failed{said.text(), said};
  }
  guard.armed = false;
  slot->shell().set_cwd(ev->cwd);
  slot->touch();
  Finished done;
  done.complete = ev->complete;
  done.output = redactor.text(std::move(ev->text), ev->complete);
  if (ev->status != 0) done.notes.push_back(common::Shown(texts::kExitCode).with(std::to_string(ev->status)));
  done.notes.push_back(common::Shown(texts::kShellId).with(id));
  done.text = common::Shown::followed(done.output, done.notes).text();
  co_return done;
}

// ---- Pool ---------------------------------------------------------------------------

Pool::Pool(std::chrono::seconds idle) : state_(std::make_shared<State>()), idle_(idle) {}

Result<Lease> Pool::open(const std::string& session_id, const Path& dir, const command_sandbox::Sandbox* sandbox,
                         process::Executor ex, async::Runtime* executor) const {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return std::unexpected(std::string(texts::kUnavailable));
  std::erase_if(state_->shells, [](const auto& e) { return !e.second->alive(); });
  if (state_->shells.size() >= kShellsInAll) return std::unexpected(std::string(texts::kLimit));
  std::size_t mine = 0;
  for (const auto& [key, slot] : state_->shells) mine += key.first == session_id;
  if (mine >= kShellsPerSession) return std::unexpected(std::string(texts::kLimit));

  std::string id = "sh_" + tovira::platform::crypto::uuid_v4_simple();
  auto o = command_tool::shell("exec /bin/sh -s 2>&1", sandbox);
  command_tool::configure(o, dir);
  o.stdin_mode = process::Stdio::Pipe;
  o.stdout_mode = process::Stdio::Pipe;
  o.stderr_mode = process::Stdio::Null;
  auto child = process::Child::spawn(std::move(ex), std::move(o));
  if (!child) return std::unexpected(std::string(texts::kStartFailed) + child.error().message);
  pid_t pid = child->pid();
  auto slot = std::make_shared<Slot>(std::make_unique<Shell>(std::move(*child), dir, sandbox != nullptr), pid);
  state_->shells.emplace(std::make_pair(session_id, id), slot);
  if (executor) executor->spawn(watch_idle(slot, idle_));
  return Lease(id, slot, idle_);  // the slot starts taken: the opener holds it
}

Result<Lease> Pool::get(const std::string& session_id, const std::string& shell_id) const {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->shells.find({session_id, shell_id});
    if (it == state_->shells.end() || !it->second->alive()) return std::unexpected(std::string(texts::kGone));
    slot = it->second;
  }
  if (!slot->try_acquire()) return std::unexpected(std::string(texts::kBusy));
  bool ended = Clock::now() - slot->last_used() >= idle_;
  if (!ended) ended = slot->shell().child().try_wait().has_value();
  if (ended) {
    slot->close();
    slot->shell().child().kill_and_reap();
    slot->release();
    return std::unexpected(std::string(texts::kGone));
  }
  return Lease(shell_id, slot, idle_);
}

void Pool::retire(const std::vector<std::string>& session_ids) const {
  std::vector<std::shared_ptr<Slot>> gone;  // destroyed (and reaped) after the lock
  {
    std::lock_guard lock(state_->mutex);
    for (auto it = state_->shells.begin(); it != state_->shells.end();) {
      if (std::find(session_ids.begin(), session_ids.end(), it->first.first) != session_ids.end()) {
        it->second->close();
        gone.push_back(std::move(it->second));
        it = state_->shells.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void Pool::clear(bool close) const {
  std::vector<std::shared_ptr<Slot>> gone;
  {
    std::lock_guard lock(state_->mutex);
    if (close) state_->closed = true;
    for (auto& [key, slot] : state_->shells) {
      slot->close();
      gone.push_back(std::move(slot));
    }
    state_->shells.clear();
  }
}

std::size_t Pool::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->shells.size();
}

}  // namespace tovira_app_server::shell_sessions
