// The registry of one kind of request the server has put to the page and is waiting on:
// approvals, questions, configuration cards, phone attachment reads. The waiting side registers,
// announces and waits (ask); the answering side completes an entry exactly once (respond,
// respond_with); the listing side copies what is waiting (pending, snapshot).
//
// This header stays light (no Asio): the waiting half lives in requests_impl.hpp, and each
// answer type is instantiated once in its own module.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_server/host_request/calls.hpp"
#include "agent_server/host_request/texts.hpp"
#include "platform/async/cancel.hpp"
#include "platform/async/task.hpp"
#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::host_request {

using Json = tovira::platform::json::Json;
using Events = std::function<void(const Json&)>;

using texts::kRequestGone;

enum class WaitError { Cancelled, TimedOut, Closed };

// Held while an answer is being worked on outside the lock; clears the flag when dropped.
class InFlight {
 public:
  explicit InFlight(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  InFlight(InFlight&&) noexcept = default;
  InFlight& operator=(InFlight&&) noexcept = default;
  ~InFlight() {
    if (flag_) flag_->store(false);
  }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// A new request id: the prefix, "_" and 32 lowercase hexadecimal digits of a UUID v4.
std::string request_id(std::string_view prefix);

template <typename T>
class Requests {
 public:
  struct State;

  Requests();

  // Lists every request asked in `calls`, the runtime's table of requests waiting for the
  // page, so that an answer frame finds it by its id.
  void answered_through(std::shared_ptr<Calls> calls) const;

  // Registers, sends the request frame through `events`, and waits for the first of the
  // cancellation, the answer and the deadline (in that order when several are ready).
  // A wait that ends without an answer withdraws the request ("host/requestCancelled").
  tovira::platform::async::Task<std::expected<T, WaitError>> ask(std::string prefix, std::string method, Json payload,
                                                                 std::optional<std::chrono::seconds> deadline,
                                                                 tovira::platform::async::CancellationToken cancel,
                                                                 Events events) const;

  // True when the entry existed and its waiting task took the answer.
  bool respond(std::string_view id, std::optional<T> answer) const;
  // Checks the stored payload with `f` under the lock (f must be quick and pure) and, when it
  // gives an answer, completes the entry with it.
  tovira::platform::Result<T> respond_with(std::string_view id,
                                           const std::function<tovira::platform::Result<T>(const Json&)>& f) const;
  tovira::platform::Result<InFlight> start(std::string_view id) const;
  std::optional<Json> snapshot(std::string_view id) const;
  // The stored payloads, as a JSON array.
  Json pending() const;
  std::size_t size() const;

  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tovira_app_server::host_request
