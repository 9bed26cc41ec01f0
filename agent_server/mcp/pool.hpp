// The reuse pool: each chat session keeps its servers' connections across its turns, one
// slot per (session, server id). A slot is retired, for good, when its server's row
// changes or goes away, when its session is closed, or when it has been idle too long or
// the pool is over its size; a retired slot gives up its connection, which closes once the
// last turn holding it lets go.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_server/mcp/connection.hpp"
#include "platform/async/cancel.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::mcp::reuse {

inline constexpr std::size_t kMaxEntries = 64;
inline constexpr std::chrono::seconds kIdleLimit{900};

class Slot {
 public:
  Slot() = default;
  void retire();
  bool is_retired() const { return token_.is_cancelled(); }
  const tovira::platform::async::CancellationToken& token() const { return token_; }
  // The slot's live connection, or a newly opened one; "MCP 服务配置已更新" once retired, and
  // the reason once its server was dropped for what it sent.
  tovira::platform::async::Task<tovira::platform::Result<std::shared_ptr<Connection>>> acquire(
      tovira::platform::async::Runtime& rt, Server server, Reach reach);
  // How many connections this slot has opened (for the pool's own checks).
  std::size_t opened() const;
  // The connection the slot holds while it is open; null otherwise.
  std::shared_ptr<Connection> live() const;

 private:
  tovira::platform::async::CancellationToken token_;
  mutable std::mutex mutex_;
  std::shared_ptr<Connection> connection_;
  std::size_t opened_ = 0;
};

struct Entry {
  Fingerprint fingerprint{};
  Clock::time_point last_used{};
  std::shared_ptr<Slot> slot;
};

class Pool {
 public:
  using Key = std::pair<std::string, std::string>;  // (owner, server id)

  // One slot per server for `owner`, in order; expires idle entries first and evicts the
  // oldest idle ones while the pool is over its size.
  std::vector<std::pair<Server, std::shared_ptr<Slot>>> slots(
      const std::string& owner, const std::vector<std::pair<Server, Fingerprint>>& servers,
      Clock::time_point now = Clock::now());
  // Retires the entries (of `owner`, or of everyone) that no longer match the servers.
  void reconcile_for(const std::optional<std::string>& owner,
                     const std::vector<std::pair<std::string, Fingerprint>>& servers);
  void reconcile(const std::vector<std::pair<std::string, Fingerprint>>& servers) {
    reconcile_for(std::nullopt, servers);
  }
  void close(const std::optional<std::string>& owner);
  std::size_t size() const { return entries_.size(); }
  // The slots `owner` has for exactly these servers, each made for the same row and not
  // retired, in order; none when any is missing. Changes nothing.
  std::optional<std::vector<std::shared_ptr<Slot>>> peek(
      const std::string& owner, const std::vector<std::pair<Server, Fingerprint>>& servers) const;

 private:
  std::map<Key, Entry> entries_;
};

}  // namespace tovira_app_server::mcp::reuse
