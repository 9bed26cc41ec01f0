// The cells of one turn: starting a cell (in-process or in a worker process), parking it
// between tool calls of the model, taking it back on `wait`, and stopping every parked cell
// when the turn ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent_server/code_mode/catalog.hpp"
#include "agent_server/code_mode/events.hpp"
#include "agent_server/code_mode/state.hpp"
#include "platform/async/cancel.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/task.hpp"
#include "platform/process/process.hpp"
#include "platform/result/result.hpp"

namespace tovira::platform::async {
class Runtime;
}

namespace tovira_app_server::code_mode {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kEventCapacity = 32;
inline constexpr std::size_t kParkedLimit = 8;
inline constexpr std::chrono::seconds kCellLifetime{600};
inline constexpr std::chrono::milliseconds kCellBudget{30000};
// How long a worker that delivered its result may take to end by itself before it is killed.
inline constexpr std::chrono::seconds kExitGrace{5};
inline constexpr std::size_t kTitleCap = 1024;
inline constexpr std::size_t kCodeCap = 1048576;

struct CellControl {
  tovira::platform::async::CancellationToken token;
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  Clock::time_point expires;

  // Marks the cell finished and delivers its outcome, unless the cell was stopped.
  tovira::platform::async::Task<void> report(tovira::platform::async::Sender<Event> events,
                                             tovira::platform::Result<void> outcome) const;
};

class Cell {
 public:
  Cell() = default;
  Cell(Cell&&) noexcept = default;
  Cell& operator=(Cell&&) noexcept = default;
  ~Cell();

  tovira::platform::async::Receiver<Event>& events() { return inner_->events; }
  const CellControl& control() const { return inner_->control; }
  bool finished() const { return inner_->control.finished->load(); }

  // Cancels the token and closes the event channel; later sends of the cell fail.
  void cancel();
  // Waits for the cell's task to end.
  tovira::platform::async::Task<void> join();
  tovira::platform::async::Task<void> stop();

 private:
  friend class Cells;
  struct Inner {
    tovira::platform::async::Receiver<Event> events;
    CellControl control;
    tovira::platform::async::OneshotReceiver<std::monostate> ended;  // sender dies with the task
    ~Inner() { control.token.cancel(); }
  };
  std::unique_ptr<Inner> inner_;
};

struct ExecArgs {
  std::string title;
  std::string code;
  std::optional<uint64_t> yield_time_ms;
  std::optional<uint64_t> max_output_tokens;
};

struct StartedCell {
  std::string id;
  Cell cell;
  std::size_t output_limit = 0;
  std::chrono::milliseconds yield_time{0};
};

// The output budget and yield time of a wait, or the bounds message.
tovira::platform::Result<std::pair<std::size_t, std::chrono::milliseconds>> limits(
    std::optional<uint64_t> yield_time_ms, std::optional<uint64_t> max_output_tokens);

class Cells {
 public:
  explicit Cells(tovira::platform::async::Runtime& runtime) : runtime_(&runtime) {}

  tovira::platform::Result<StartedCell> start(const ExecArgs& args, const Catalog& catalog, const State& state);
  // Where the state names a worker executable, starts one ahead of the next cell (kept by
  // the state), so that cell's script meets a worker with the engine already set up instead
  // of waiting for a whole process start. From then on every worker cell that takes it starts
  // the next one, in the background, while the turn's cells and it stay within the number of
  // cells a turn may have. At most one waits at a time; when the turn's cells finish it stays
  // for the session's next turn, whose start (this call) takes it.
  void warm(const State& state);
  // The process id of the worker waiting for the next cell, if one is started by now.
  std::optional<pid_t> spare_pid() const;
  void insert(std::string id, Cell cell);
  std::optional<Cell> take(const std::string& id);
  std::size_t parked() const { return cells_.size(); }
  // Stops every parked cell and sees out the workers of finished cells that are still
  // ending; the number of parked cells that had not finished.
  tovira::platform::async::Task<std::size_t> finish();

  // Tests move cell expiry by handing in their own clock.
  void set_clock(std::function<Clock::time_point()> now) { now_ = std::move(now); }
  // Tests shorten the script budget the same way.
  void set_budget(std::chrono::milliseconds budget) { budget_ = budget; }
  // And the time a worker has to end by itself after its result.
  void set_exit_grace(std::chrono::milliseconds grace) { exit_grace_ = grace; }

 private:
  tovira::platform::async::Runtime* runtime_;
  std::map<std::string, Cell> cells_;
  std::optional<State> warmed_;  // the state whose worker this turn keeps started ahead
  // Workers that delivered their results and are still ending, each seen out by a task of its
  // own; cancelling `hurry_` kills the ones still there.
  tovira::platform::async::CancellationToken hurry_;
  std::vector<tovira::platform::async::OneshotReceiver<std::monostate>> leaving_;
  uint64_t next_ = 0;
  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };
  std::chrono::milliseconds budget_ = kCellBudget;
  std::chrono::milliseconds exit_grace_ = kExitGrace;
};

}  // namespace tovira_app_server::code_mode
