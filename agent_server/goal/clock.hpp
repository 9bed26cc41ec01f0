// The goal clock of one turn (or one page request): every change of a stored goal while the
// program runs goes through one. It times an "active" goal while a turn runs, charges it
// the turn's tokens, stops it when a budget is spent, applies the edits of the page and of
// the model's goal tools, and publishes the instant the time budget runs out.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent_server/goal/goal.hpp"
#include "platform/async/task.hpp"
#include "platform/async/watch.hpp"

namespace tovira_app_server::goal {

using Path = std::filesystem::path;

class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Answer = std::expected<std::optional<Goal>, TurnError>;

  Clock();
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;

  // Reads the goal and starts timing it when it is "active"; tracking from now on.
  Answer begin(const Path& home, std::string_view session_id);
  // As begin, for a turn whose admission found no goal row in the transaction that admitted
  // it, when nothing went through this clock since (false, and nothing done, otherwise): no
  // goal to read or time.
  bool begin_without_goal();
  // The stored goal with the running period included; changes nothing.
  Answer read(const Path& home, std::string_view session_id);
  // Charges a model request: `tokens` when reported; with none, `usage_incomplete` marks
  // the usage as missing some. Adds the active time and applies the budget rule.
  Answer account(const Path& home, std::string_view session_id, std::optional<int64_t> tokens, bool usage_incomplete,
                 bool tracking);
  // Blocks an "active" goal still at `revision` (the model stopped making progress).
  Answer block(const Path& home, std::string_view session_id, int64_t revision);
  // The end of the turn: folds in the time, and pauses an "active" goal with the reason of
  // a failed or interrupted turn. None at once when the clock never timed.
  Answer end(const Path& home, std::string_view session_id, std::optional<std::string> reason);
  // A new goal from `value`. The user may replace a stored goal that cannot be read.
  Answer set(const Path& home, std::string_view session_id, const Json& value, bool tracking, bool by_user = false);
  Answer update(const Path& home, std::string_view session_id, const Update& update, bool by_user, bool tracking);

  bool due() const;
  bool active() const;
  bool tracking() const;
  // Completes once the current deadline has passed; follows every change of the deadline.
  tovira::platform::async::Task<void> wait_for_deadline();
  std::optional<Instant> deadline() const { return deadline_rx_.borrow(); }

 private:
  struct State {
    std::optional<Instant> started;
    std::optional<int64_t> remaining_ms;
    bool tracking = false;
  };
  int64_t running_ms(const State& s, const Goal& g) const;
  void fold(const State& s, Goal& g) const;
  void refresh(State& s, const std::optional<Goal>& goal, bool tracking);
  void publish(std::optional<Instant> when);

  // After a read or write of the session's goal row: whether it showed none.
  void note(bool absent);

  mutable std::mutex mutex_;
  State state_;
  // Whether the goal row was read or written through this clock.
  bool used_ = false;
  // The session had no goal row when this clock last looked or wrote. While a turn runs every
  // change of its session's goal goes through the turn's clock (the page's edits and the goal
  // tools alike), so reads give none without asking the store.
  bool known_absent_ = false;
  tovira::platform::async::Watch<std::optional<Instant>> deadline_;
  tovira::platform::async::WatchReceiver<std::optional<Instant>> deadline_rx_;
};

}  // namespace tovira_app_server::goal
