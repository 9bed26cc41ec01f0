// One open MCP connection: its session, the server's secret masker, the bearer it was
// opened with, and its tool catalog; the paged tool listing; opening a connection within
// its time limit, and listing its tools again.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_server/mcp/bearer.hpp"
#include "agent_server/mcp/redactor.hpp"
#include "agent_server/mcp/server.hpp"
#include "agent_server/mcp/session.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::mcp {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kMaxListPages = 16;
inline constexpr std::size_t kMaxTools = 128;
inline constexpr std::chrono::seconds kOpenTimeout{12};
inline constexpr std::chrono::seconds kRelistAge{120};
inline constexpr std::chrono::seconds kRetryDelay{10};

// How a connection reaches its server beyond the row: the OAuth manager, for rows that
// sign in, and a file of CA certificates trusted besides the system's (tests only).
struct Reach {
  Reach(BearerSource* source = nullptr) : oauth(source) {}
  BearerSource* oauth = nullptr;
  std::optional<std::filesystem::path> extra_ca_file;
};

struct Catalog {
  std::vector<Json> tools;  // as the server sent them, in its order
  Clock::time_point listed_at{};
  std::optional<std::pair<std::uint64_t, Clock::time_point>> retry_mark;
  std::uint64_t generation = 0;
};

// Every tool of the session, following its pages (at most 16 requests and 128 tools).
tovira::platform::async::Task<tovira::platform::Result<std::vector<Json>>> list_tools(Session& session, Bearer* bearer);

class Connection {
 public:
  Connection(std::shared_ptr<Session> session, Catalog catalog, std::shared_ptr<Bearer> bearer, Redactor redactor)
      : session_(std::move(session)),
        bearer_(std::move(bearer)),
        redactor_(std::move(redactor)),
        catalog_(std::move(catalog)) {}

  // Connects, initializes and lists within 12 seconds; with OAuth one more attempt with a
  // fresh bearer when the first one's token stopped being current.
  static tovira::platform::async::Task<tovira::platform::Result<std::shared_ptr<Connection>>> open(
      tovira::platform::async::Runtime& rt, const Server& server, Reach reach);

  std::pair<std::uint64_t, std::vector<Json>> catalog() const;
  bool is_closed() const;
  // Why the client dropped the server, when it did; the connection is closed for good then.
  std::optional<std::string> drop_reason() const { return session_->drop_reason(); }
  std::uint64_t generation() const { return session_->generation(); }
  bool needs_refresh() const;
  // Lists the tools again into the catalog.
  tovira::platform::async::Task<tovira::platform::Result<void>> refresh();

  const Redactor& redactor() const { return redactor_; }
  Session& session() { return *session_; }
  Bearer* bearer() const { return bearer_.get(); }
  // Ends the session (a stopped or timed-out call): the connection is closed from now on.
  void interrupt() { session_->cancel(); }

 private:
  std::shared_ptr<Session> session_;
  std::shared_ptr<Bearer> bearer_;
  Redactor redactor_;
  mutable std::mutex mutex_;
  Catalog catalog_;
};

}  // namespace tovira_app_server::mcp
