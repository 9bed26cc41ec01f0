// The in-memory registry of sub-agents: per top-level conversation a tree of agents with
// canonical paths, run statuses, uncollected completion records and one mailbox per
// session, with the tree's limits. Nothing of it is stored. Lock order: `nodes`, then
// `mailboxes`; callers take their own locks before either.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::collaboration {

using Json = tovira::platform::json::Json;

inline constexpr std::size_t kMaxRunning = 6;
// Nodes a tree keeps, finished ones included: the hub is never stored nor pruned while the
// conversation lives, so this bounds what one conversation can make it hold.
inline constexpr std::size_t kMaxNodes = 128;
inline constexpr std::size_t kMaxDepth = 2;
inline constexpr std::size_t kMaxRecords = 8;
inline constexpr std::size_t kMaxMails = 24;
inline constexpr std::size_t kMaxMailBytes = 24000;
inline constexpr std::size_t kMaxAnswerBytes = 24000;

struct Node {
  std::string session;
  std::string parent;  // empty for the root
  std::string path;    // "/root", "/root/name", "/root/name/name"
  std::string root;
  std::deque<Json> records;
  std::string status = "running";
  std::size_t depth = 0;

  static Node root_of(std::string_view session_id);
  Json view() const;
};

struct Mail {
  std::string from;
  std::string text;
  bool followup = false;

  // The rendered text a model receives for a non-empty list of mail, in mailbox order.
  static std::string context(const std::vector<Mail>& mail);
};

// The answer text cut to the record limit at a character boundary.
std::string cut_answer(std::string_view text);

class Hub {
 public:
  tovira::platform::Result<Node> reserve(std::string_view parent, std::string_view task_name);
  std::string path(std::string_view session) const;
  bool is_child(std::string_view session) const;
  // A copy of the sub-agent's node; nullopt for a session that is none.
  std::optional<Node> node(std::string_view session) const;
  void entered(std::string_view session);
  tovira::platform::Result<Node> target(std::string_view caller, std::string_view target) const;
  std::vector<std::string> descendants(std::string_view session) const;
  Json list(std::string_view caller, std::string_view prefix) const;
  static Json previous_status(const Node& node);
  tovira::platform::Result<void> check_followup_capacity(std::string_view session) const;
  void complete(std::string_view session, const std::optional<std::string>& error, std::string_view answer);
  tovira::platform::Result<void> post(std::string_view session, Mail mail);
  bool has_followup(std::string_view session) const;
  std::vector<Mail> take_mail(std::string_view session);
  void cancel_followups(std::string_view session);
  void retire(const std::vector<std::string>& sessions);

  // Waits for the records of the waiter's direct children or for its mail, up to `limit`.
  // `stopped` is polled first on every wake-up (and at least every `poll`); when it answers
  // true the wait ends with nothing taken (nullopt). Otherwise one of the three answers.
  std::optional<Json> wait(std::string_view waiter, std::chrono::milliseconds limit,
                           const std::function<bool()>& stopped = {},
                           std::chrono::milliseconds poll = std::chrono::milliseconds(50));

  uint64_t changes() const;

 private:
  void signal();  // with the changed map's lock held
  bool has_followup_locked(std::string_view session) const;
  std::vector<Mail> take_mail_locked(std::string_view session);
  const Node* find(std::string_view session) const;

  mutable std::mutex nodes_lock_;
  std::unordered_map<std::string, Node> nodes_;
  mutable std::mutex mailboxes_lock_;
  std::unordered_map<std::string, std::deque<Mail>> mailboxes_;
  mutable std::mutex changes_lock_;
  std::condition_variable changed_;
  uint64_t changes_ = 0;
};

}  // namespace tovira_app_server::collaboration
