// The entry of a session in the active-turn registry while a turn runs there, and the
// computer-use activities the turn has in progress.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent_server/approval/computer_activities.hpp"
#include "agent_server/goal/clock.hpp"
#include "platform/async/cancel.hpp"
#include "platform/json/json.hpp"
#include "platform/sqlite/store.hpp"

namespace tovira_app_server::runtime {

using Json = tovira::platform::json::Json;

// The computer-use list lives with the approvals that drive it; the name stays for callers.
using ComputerActivities = approval::ComputerActivities;

// The turn's stop signal; firing it wakes every wait of the turn. Dropping an armed sender
// fires it too, as closing the channel would, so a replaced entry never leaves its turn running.
class StopSender {
 public:
  explicit StopSender(tovira::platform::async::CancellationToken token) : token_(std::move(token)), armed_(true) {}
  StopSender(StopSender&& other) noexcept : token_(other.token_), armed_(other.armed_) { other.armed_ = false; }
  StopSender& operator=(StopSender&& other) noexcept;
  StopSender(const StopSender&) = delete;
  ~StopSender();
  void send();

 private:
  tovira::platform::async::CancellationToken token_;
  bool armed_ = false;
};

struct ActiveTurn {
  std::string turn_id;
  std::optional<StopSender> stop;   // present until the turn is asked to stop
  std::vector<std::string> queue;   // request ids queued behind the turn, oldest first
  std::optional<std::string> next;  // steered in: runs right after this turn
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ComputerActivities> activities = std::make_shared<ComputerActivities>();
  std::shared_ptr<std::atomic<bool>> retired = std::make_shared<std::atomic<bool>>(false);
  // The turn's goal clock, fresh for every reserved turn.
  std::shared_ptr<goal::Clock> goal = std::make_shared<goal::Clock>();
  // Tells another process on the same home that the session runs here (and not that a run
  // was left over by a process that stopped), for as long as the entry lives.
  std::shared_ptr<tovira::platform::sqlite::RunningMark> running;

  // Sets `stopped`, empties the queue, clears `next` and fires the signal. True when the
  // signal was sent, or when nothing was left to send but `next` had been set.
  bool stop_turn();
};

}  // namespace tovira_app_server::runtime
