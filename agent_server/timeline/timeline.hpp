// The live-turn timeline: every notification of a running turn passes through here on its
// way to the page. Once the page asks for it ("initialize" with liveTimeline), it keeps per
// session the running turn and the latest form of each of its items, so the state of a
// turn in progress also exists on the server side. Shared by all clones of the runtime.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent_server/timeline/notice.hpp"
#include "platform/json/json.hpp"

namespace tovira_app_server::timeline {

using Json = tovira::platform::json::Json;
// Takes a JSON value or a printed delta; a callable taking `const Json&` fits as well.
using Sink = std::function<void(const Notice&)>;

// Looks item ids up by view: every streamed delta names its item.
struct IdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
};

struct LiveTurn {
  std::string turn_id;
  std::vector<Json> items;  // in the order their ids were first seen
  std::unordered_map<std::string, std::size_t, IdHash, std::equal_to<>> index;  // item id -> position in items

  // Appends an "item/delta" piece to the item's text (creating "text" when it is not a string).
  void delta(const Json& params);
  void delta(std::string_view item_id, std::string_view piece);
};

struct State {
  std::map<std::string, LiveTurn, std::less<>> turns;  // by session id
  uint64_t version = 0;
};

class Timeline {
 public:
  Timeline() : shared_(std::make_shared<Shared>()) {}

  // Set once the page asks for the recording; never cleared.
  void start_recording() const { shared_->recording.store(true); }
  bool recording() const { return shared_->recording.load(); }

  // Records the frame and hands it to `sink` (under the state lock while recording, so
  // notifications of all turns reach the page in one order; a sink must not publish again).
  // With `suppressed` true only "host/requestCancelled" passes.
  void publish(Json frame, const Sink& sink, const std::shared_ptr<std::atomic<bool>>& suppressed = nullptr) const;
  // As publish, for a streamed delta in its printed form.
  void publish_delta(const Delta& delta, const Sink& sink,
                     const std::shared_ptr<std::atomic<bool>>& suppressed = nullptr) const;

  // Drops the live turns of these sessions.
  void remove_sessions(const std::vector<std::string>& session_ids) const;

  // A copy of the registry, for the page's views and for tests.
  State snapshot() const;

 private:
  struct Shared {
    std::atomic<bool> recording{false};
    std::mutex mutex;
    State state;
  };
  std::shared_ptr<Shared> shared_;
};

inline void publish(const Timeline& timeline, Json frame, const Sink& sink,
                    const std::shared_ptr<std::atomic<bool>>& suppressed = nullptr) {
  timeline.publish(std::move(frame), sink, suppressed);
}

}  // namespace tovira_app_server::timeline
