// Running session searches: the registry of searches by request key (with cancellations
// that arrive before their search), one search run under a time limit with its provisional
// results streamed as "session/searchPartial", and the request front that takes a
// "session/search" frame. A search waits as a task of the asynchronous runtime and scans on
// its pool for long jobs, so searches never hold the threads turns need for SQLite.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent_server/rpc/rpc.hpp"
#include "agent_server/session_search/texts.hpp"
#include "platform/async/cancel.hpp"
#include "platform/async/task.hpp"
#include "platform/json/json.hpp"

namespace tovira::platform::async {
class Runtime;
}

namespace tovira_app_server::session_search {

using Json = tovira::platform::json::Json;
using tovira::platform::async::CancellationToken;
using EventSink = std::function<void(const Json&)>;
using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kMaxRunning = 128;
inline constexpr std::size_t kMaxEarlyCancels = 128;
inline constexpr std::chrono::seconds kEarlyCancelLifetime{30};
inline constexpr std::chrono::seconds kTimeLimit{30};

struct State {
  std::mutex lock;
  std::map<std::string, CancellationToken, std::less<>> running;
  std::map<std::string, Clock::time_point, std::less<>> early_cancels;
  bool closed = false;
  // Tests move time and shorten the limit.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  Clock::duration time_limit = kTimeLimit;
};

// A run outcome: the answer object, or the request's error.
using Failure = rpc::Error;

class Search {
 public:
  Search(std::string key, std::shared_ptr<State> state, CancellationToken token);
  Search(Search&&) noexcept = default;
  Search& operator=(Search&&) = delete;
  ~Search();
  const std::string& key() const { return key_; }
  const CancellationToken& token() const { return token_; }

  // Runs the scan on `executor`'s pool for long jobs and waits for its outcome without
  // holding a thread. The search is over (dropped) when this returns.
  tovira::platform::async::Task<std::expected<Json, Failure>> run(tovira::platform::async::Runtime& executor,
                                                                  std::filesystem::path home, std::string request_id,
                                                                  std::string keyword, EventSink events);

 private:
  void drop();
  std::string key_;
  std::shared_ptr<State> state_;
  CancellationToken token_;
  bool dropped_ = false;
};

class Searches {
 public:
  Searches() : state_(std::make_shared<State>()) {}
  std::expected<Search, Failure> register_search(std::string_view request_id);
  void cancel(std::string_view request_id);
  void close();
  State& state() { return *state_; }

 private:
  std::shared_ptr<State> state_;
};

// A "session/search" frame taken from the page: its preparation outcome and what the run needs.
struct Accepted {
  std::string request_id;
  std::string keyword;
  std::expected<Search, Failure> search;
  std::filesystem::path home;
  EventSink events;
};

// Runs the search on `executor`: its answer, or the refusal of its registration or its run.
tovira::platform::async::Task<rpc::Answer<Json>> answer(Accepted accepted, tovira::platform::async::Runtime& executor);

// "session/search": the request id (empty: an anonymous search that no cancel reaches) and
// the keyword. Params that are missing or null read as none of either.
struct SearchParams {
  std::string request_id;  // a text of at most 128 bytes, "" when missing or null
  std::string keyword;     // a text of at most 1024 bytes, "" when missing or null
  static rpc::Answer<SearchParams> from_json(const Json& params);
};

// Registers the search `params` name with `searches`, the registry the runtime shares
// between its clones; `home` is the agent home it reads. A registration the registry
// refuses (too many searches, one cancelled before it came) is answered by `answer`.
Accepted accept(Searches& searches, const std::filesystem::path& home, SearchParams params, EventSink events);

// "session/search/cancel": the search's request id.
struct CancelParams {
  std::string request_id;
  static rpc::Answer<CancelParams> from_json(const Json& params);
};
struct CancelReply {
  Json to_json() const { return Json::object({{"cancelled", true}}); }
};
CancelReply cancel_request(Searches& searches, const CancelParams& params);

}  // namespace tovira_app_server::session_search
