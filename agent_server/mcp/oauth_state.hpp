// The state every copy of the OAuth manager shares, for the manager's own sources.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>

#include "agent_server/mcp/oauth_manager.hpp"
#include "platform/async/cancel.hpp"
#include "platform/async/watch.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::mcp::oauth {

// A refresh that did not work: final when the server refused it, else tried again once
// `retry_at` has passed.
struct RefreshFailure {
  std::string text;
  bool final = false;
  std::int64_t retry_at = 0;
  int attempts = 0;
};

// One running refresh: its identity and the receiving end waiters clone. The value turns
// from 0 to 1 when the refresh has stored its outcome; a closed channel without it means
// the refresh was dropped.
struct Refreshing {
  std::uint64_t id = 0;
  tovira::platform::async::WatchReceiver<int> done;
};

struct State {
  std::optional<std::map<std::string, Record>> records;
  std::map<std::string, tovira::platform::async::CancellationToken> pending;
  std::map<std::string, Refreshing> refreshing;
  std::map<std::string, std::string> failures;  // the last failed login
  std::map<std::string, RefreshFailure> refresh_failures;
  std::set<std::string> rejected;
  std::map<std::string, std::string> challenges;  // resource-metadata addresses from 401s
  bool closed = false;
  std::uint64_t next_refresh = 1;
};

struct Shared {
  Path path;
  tovira::platform::async::Runtime* runtime = nullptr;
  Settings settings;
  mutable std::mutex mutex;
  State state;
};

// Under the lock: reads the file once.
tovira::platform::Result<void> load(const Shared& shared, State& state);
// Under the lock: seals and writes `records`, and only then makes it the state's.
tovira::platform::Result<void> persist(const Shared& shared, State& state, std::map<std::string, Record> records);
std::string encode_records(const std::map<std::string, Record>& records);
tovira::platform::Result<std::map<std::string, Record>> decode_records(std::string_view text);

// One browser login; its end withdraws its own pending entry (never a newer one).
class Attempt {
 public:
  Attempt(std::shared_ptr<Shared> shared, std::string key, tovira::platform::async::CancellationToken token)
      : shared_(std::move(shared)), key_(std::move(key)), token_(std::move(token)) {}
  Attempt(Attempt&& other) noexcept = default;
  Attempt& operator=(Attempt&&) = delete;
  ~Attempt();
  // Withdraws the pending entry now, before a failure is answered: whoever reads the answer
  // may start the next login at once.
  void withdraw();
  const std::string& key() const { return key_; }
  const tovira::platform::async::CancellationToken& token() const { return token_; }
  Shared& shared() const { return *shared_; }

 private:
  std::shared_ptr<Shared> shared_;
  std::string key_;
  tovira::platform::async::CancellationToken token_;
};

// Stores a login's outcome if the attempt still owns its key; the failure text otherwise.
tovira::platform::Result<void> complete(const Attempt& attempt, tovira::platform::Result<Record> outcome);

}  // namespace tovira_app_server::mcp::oauth
