// The callbacks a WeCom worker could not record yet, kept in memory: WeCom never hands a
// callback over again, so one whose record failed (the store held, moved away, its disk full)
// or that found the waiting room taking nothing in would be lost for good. They wait here in
// the order they came, each chat's behind its own earlier ones, and are recorded again as the
// store and the room allow. What waits is bounded in count (the waiting room's size, and a
// chat's share of it), in bytes and in time; a callback past a bound is given up as not
// handled, and its chat is answered the busy text once, so none goes unanswered in silence.
// Touched only from the worker's own task.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <string_view>
#include <vector>

#include "agent_server/channels/stream_inbox/stream_inbox.hpp"
#include "agent_server/channels/wecom/wecom.hpp"

namespace tovira_app_server::channels::wecom {

class Held {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::size_t count = stream_inbox::kQueueRoom;
    std::size_t per_chat = stream_inbox::kChatShare;
    std::size_t bytes = 2 * 1024 * 1024;
    std::chrono::milliseconds age{120000};
  };

  struct Entry {
    Inbound message;
    Clock::time_point since;
    std::size_t bytes = 0;
    bool earlier = false;  // it came on an earlier connection, whose request ids are gone
  };

  Held() = default;
  explicit Held(Limits limits) : limits_(limits) {}

  // Whether a bound leaves a place for the callback.
  bool fits(const Inbound& message) const;
  // Keeps the callback behind those held before it; false when a bound leaves no place.
  bool keep(Inbound message, Clock::time_point now);
  // Whether a callback of `chat` waits here: a later one of the chat waits behind it.
  bool holds(std::string_view chat) const;
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  // Gives up the callbacks held past the age bound: those that went.
  std::vector<Entry> expire(Clock::time_point now);
  // Offers each callback in order to `record`, skipping those of a chat whose earlier one
  // stays; a callback `record` takes (true) leaves. `record` may end the round early by
  // setting its second argument (the store failed: the rest would fail too).
  void offer(const std::function<bool(Entry&, bool& stop)>& record);
  // A new connection: every callback held came on an earlier one.
  void reconnected();

  // What one callback weighs against the byte bound.
  static std::size_t weight(const Inbound& message);

 private:
  Limits limits_;
  std::deque<Entry> entries_;
  std::size_t bytes_ = 0;
};

}  // namespace tovira_app_server::channels::wecom
