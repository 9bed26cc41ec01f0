// The definitions behind requests.hpp. Include only where a Requests<T> is instantiated.
#pragma once

#include <mutex>
#include <unordered_map>
#include <utility>

#include "agent_server/host_request/requests.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/select.hpp"
#include "platform/async/timer.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::host_request {

template <typename T>
struct Requests<T>::State {
  struct Entry {
    Json payload;
    std::shared_ptr<std::atomic<bool>> in_flight;
    tovira::platform::async::OneshotSender<std::optional<T>> reply;
  };
  mutable std::mutex mutex;
  std::unordered_map<std::string, Entry> entries;
  std::shared_ptr<Calls> calls;  // the runtime's table of waiting requests, when attached

  // Removes the entry; whoever gets it owns its reply slot.
  std::optional<Entry> take(std::string_view id) {
    std::optional<Entry> taken;
    {
      std::lock_guard lock(mutex);
      auto it = entries.find(std::string(id));
      if (it == entries.end()) return std::nullopt;
      auto node = entries.extract(it);
      taken.emplace(std::move(node.mapped()));
    }
    if (calls) calls->over(std::string(id));
    return taken;
  }
};

namespace detail {

// Removes the entry of an ended or abandoned wait.
template <typename T>
struct PendingRequest {
  std::shared_ptr<typename Requests<T>::State> state;
  std::string id;
  PendingRequest(std::shared_ptr<typename Requests<T>::State> s, std::string i)
      : state(std::move(s)), id(std::move(i)) {}
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;
  ~PendingRequest() { release(); }
  void release() {
    if (!state) return;
    auto gone = state->take(id);  // the entry (and its reply slot) dies outside the lock
    state.reset();
  }
};

Json request_frame(const std::string& id, const std::string& method, const Json& params);
Json cancelled_frame(const std::string& id, const std::string& method);

}  // namespace detail

template <typename T>
Requests<T>::Requests() : state_(std::make_shared<State>()) {}

template <typename T>
void Requests<T>::answered_through(std::shared_ptr<Calls> calls) const {
  state_->calls = std::move(calls);
}

template <typename T>
tovira::platform::async::Task<std::expected<T, WaitError>> Requests<T>::ask(
    std::string prefix, std::string method, Json payload, std::optional<std::chrono::seconds> deadline,
    tovira::platform::async::CancellationToken cancel, Events events) const {
  namespace async = tovira::platform::async;
  std::string id = request_id(prefix);
  auto channel = async::oneshot<std::optional<T>>();
  Json stored = payload.is_object() ? payload : Json::object();
  stored["id"] = id;
  {
    typename State::Entry entry{std::move(stored), std::make_shared<std::atomic<bool>>(false),
                                std::move(channel.first)};
    std::optional<typename State::Entry> replaced;  // dropped after the lock is released
    std::lock_guard lock(state_->mutex);
    auto it = state_->entries.find(id);
    if (it != state_->entries.end()) replaced.emplace(std::move(it->second));
    state_->entries.insert_or_assign(id, std::move(entry));
  }
  if (state_->calls) state_->calls->waiting(id, prefix);
  detail::PendingRequest<T> guard{state_, id};
  if (events) events(detail::request_frame(id, method, payload));

  std::optional<async::Deadline> until;
  if (deadline) until = async::deadline_after(*deadline);
  auto work = channel.second.recv();
  auto selected = co_await async::select(cancel, std::move(work), until);
  guard.release();

  std::expected<T, WaitError> result = std::unexpected(WaitError::Closed);
  if (selected.is_cancelled()) {
    result = std::unexpected(WaitError::Cancelled);
  } else if (selected.is_timed_out()) {
    result = std::unexpected(WaitError::TimedOut);
  } else {
    auto& got = selected.value();
    if (got && got->has_value()) result = std::move(**got);
  }
  if (!result && events) events(detail::cancelled_frame(id, method));
  co_return result;
}

template <typename T>
bool Requests<T>::respond(std::string_view id, std::optional<T> answer) const {
  auto entry = state_->take(id);
  if (!entry) return false;
  return entry->reply.send(std::move(answer));
}

template <typename T>
tovira::platform::Result<T> Requests<T>::respond_with(
    std::string_view id, const std::function<tovira::platform::Result<T>(const Json&)>& f) const {
  std::optional<typename State::Entry> entry;
  tovira::platform::Result<T> answer = std::unexpected(std::string(kRequestGone));
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->entries.find(std::string(id));
    if (it == state_->entries.end()) return std::unexpected(std::string(kRequestGone));
    answer = f(it->second.payload);
    if (!answer) return answer;
    auto node = state_->entries.extract(it);
    entry.emplace(std::move(node.mapped()));
  }
  if (state_->calls) state_->calls->over(std::string(id));
  if (!entry->reply.send(std::optional<T>(*answer))) return std::unexpected(std::string(kRequestGone));
  return answer;
}

template <typename T>
tovira::platform::Result<InFlight> Requests<T>::start(std::string_view id) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->entries.find(std::string(id));
  if (it == state_->entries.end()) return std::unexpected(std::string(kRequestGone));
  if (it->second.in_flight->exchange(true)) return std::unexpected(std::string(kRequestGone));
  return InFlight(it->second.in_flight);
}

template <typename T>
std::optional<Json> Requests<T>::snapshot(std::string_view id) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->entries.find(std::string(id));
  if (it == state_->entries.end()) return std::nullopt;
  return it->second.payload;
}

template <typename T>
Json Requests<T>::pending() const {
  Json out = Json::array();
  std::lock_guard lock(state_->mutex);
  for (const auto& [id, entry] : state_->entries) out.push_back(entry.payload);
  return out;
}

template <typename T>
std::size_t Requests<T>::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->entries.size();
}

}  // namespace tovira_app_server::host_request
