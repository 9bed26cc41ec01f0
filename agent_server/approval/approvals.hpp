// The server-wide approval state (Approvals: pending approval requests, the desktop policy,
// write grants) and one turn's view of it (TurnApproval: asks the page and waits, knows
// whether the turn was stopped, guards actions with the policy in force).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent_server/common/shown.hpp"
#include "agent_server/approval/texts.hpp"
#include "agent_server/approval/policy.hpp"
#include "agent_server/host_request/requests.hpp"
#include "platform/async/cancel.hpp"
#include "platform/async/task.hpp"

namespace tovira_app_server::approval {

class ComputerActivities;

using Json = tovira::platform::json::Json;
using Path = std::filesystem::path;
using FrameSink = std::function<void(const Json&)>;

enum class Decision : uint8_t { Deny = 0, Approve = 1, ApproveForSession = 2 };

// The effective policy: the desktop policy when one is set, else the turn's own.
inline Policy effective(std::optional<Policy> desktop, Policy turn) { return desktop ? *desktop : turn; }

class Approvals {
 public:
  Approvals();

  host_request::Requests<Decision> requests;

  // Replaces the desktop policy (write lock: waits for guarded actions in progress).
  void desktop_policy(std::optional<Policy> policy) const;
  std::optional<Policy> desktop() const;

  // Runs `piece` with the effective policy while the desktop policy is held for reading.
  template <typename F>
  auto with_policy(Policy turn_policy, F&& piece) const {
    std::shared_lock lock(desktop_->lock);
    return piece(effective(desktop_->policy, turn_policy));
  }

  // Delivers the page's answer; true when a waiting request took it.
  bool respond(std::string_view id, bool approved, const Json& scope) const;

  void grant_write(const std::string& session_id, const Path& path) const;
  std::vector<Path> write_grants(const std::string& session_id) const;
  bool granted_write(const std::string& session_id, const Path& path) const;
  void forget_write_grants(const std::vector<std::string>& session_ids) const;

 private:
  struct Desktop {
    mutable std::shared_mutex lock;
    std::optional<Policy> policy;
  };
  struct Grants {
    mutable std::mutex mutex;
    std::map<std::string, std::set<Path>, std::less<>> by_session;
  };
  std::shared_ptr<Desktop> desktop_;
  std::shared_ptr<Grants> grants_;
};

// The decision a page answer stands for, given the pending entry it answers.
Decision decide(bool approved, const Json& scope, const Json& pending);

// One registered computer-use activity; releasing it removes the activity.
class ComputerAction {
 public:
  ComputerAction(std::shared_ptr<ComputerActivities> list, FrameSink sink, Json activity);
  ComputerAction(ComputerAction&&) noexcept = default;
  ComputerAction& operator=(ComputerAction&&) noexcept = delete;
  ~ComputerAction();
  // Moves the activity to another phase ("observing", "controlling").
  void executing(std::string_view phase);
  void publish() const;

 private:
  std::shared_ptr<ComputerActivities> list_;
  FrameSink sink_;
  Json activity_;
};

class TurnApproval {
 public:
  TurnApproval(std::string session_id, std::string turn_id, Approvals approvals,
               std::shared_ptr<std::atomic<bool>> stopped, std::shared_ptr<ComputerActivities> computer);

  const std::string& session_id() const { return session_id_; }
  const std::string& turn_id() const { return turn_id_; }
  const Approvals& approvals() const { return approvals_; }
  bool stopped() const { return stopped_ && stopped_->load(); }

  // Asks the page; none when the turn was stopped or interrupted, Deny when the answer slot
  // closed without a decision.
  tovira::platform::async::Task<std::optional<Decision>> confirm(Json payload,
                                                                 tovira::platform::async::CancellationToken cancel,
                                                                 FrameSink notify) const;
  tovira::platform::async::Task<std::optional<bool>> confirm_tool(std::string title, std::string detail,
                                                                  tovira::platform::async::CancellationToken cancel,
                                                                  FrameSink notify) const;
  tovira::platform::async::Task<std::optional<bool>> confirm_write(std::string title, std::string detail,
                                                                   std::string cwd,
                                                                   tovira::platform::async::CancellationToken cancel,
                                                                   FrameSink notify) const;
  // `scope_path` only under "on-write": its presence offers the session-wide answer, which
  // grants the one target file, not that directory.
  tovira::platform::async::Task<std::optional<Decision>> confirm_external_write(
      std::string title, std::string detail, std::string cwd, std::optional<std::string> scope_path,
      tovira::platform::async::CancellationToken cancel, FrameSink notify) const;
  // `reason` is a text or null; `reason_shown` its key and values when the server wrote
  // some of it, for the page to show in the user's language.
  tovira::platform::async::Task<std::optional<Decision>> confirm_command(
      std::string detail, std::string cwd, Json reason, std::optional<common::Shown> reason_shown, bool sandboxed,
      tovira::platform::async::CancellationToken cancel, FrameSink notify) const;

  template <typename F>
  auto with_policy(Policy turn_policy, F&& piece) const {
    return approvals_.with_policy(turn_policy, std::forward<F>(piece));
  }

  void grant_write(const Path& path) const;
  std::vector<Path> write_grants() const { return approvals_.write_grants(session_id_); }
  bool granted_write(const Path& path) const { return approvals_.granted_write(session_id_, path); }

  ComputerAction begin_computer_action(Json activity, FrameSink notify) const;

 private:
  std::string session_id_;
  std::string turn_id_;
  Approvals approvals_;
  std::shared_ptr<std::atomic<bool>> stopped_;
  std::shared_ptr<ComputerActivities> computer_;
};

// Builds the approval object of each kind (before confirm adds sessionId and turnId).
Json approval_object(std::string_view kind, std::string_view title, std::string_view detail, std::string_view cwd);

}  // namespace tovira_app_server::approval
