// The host's memory of recent window reads: the element bindings of a read are kept under a
// fresh snapshot id, every bound element shown to the model gets a token "<id>:<index>", and
// a token turns back into one worker command, once, within 120 seconds, in the session,
// process and window of its read. At most 12 reads are remembered, one per session.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <string>

#include "desktop/computer/atspi/records.hpp"

namespace tovira_desktop::computer::element_snapshots {

using accessibility::Bound;
using accessibility::Command;
using accessibility::Json;
using accessibility::Snapshot;
using tovira::platform::Result;

struct ElementTarget {
  std::string element_token;
  uint32_t pid = 0;
  uint32_t window_id = 0;
};

// The element operations of an action; only Click and SetValue are offered by this host.
struct Click {};
struct SetValue {
  std::string text;
};
struct InsertText {
  std::string text;
};
struct Keys {
  std::string key;
  std::vector<std::string> modifiers;
};
using ElementOperation = std::variant<Click, SetValue, InsertText, Keys>;

class Snapshots {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  using Random = std::function<std::optional<std::string>(std::size_t)>;
  Snapshots();
  // For tests: a clock and a random source of their own.
  Snapshots(Now now, Random random);

  Result<Json> remember(const std::string& session, uint32_t pid, uint32_t window_id, Snapshot snapshot);
  Result<Command> take(const std::string& session, const ElementTarget& target, const ElementOperation& operation);
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string session;
    std::string snapshot_id;
    std::vector<Bound> bounds;
    std::chrono::steady_clock::time_point created;
    uint32_t pid = 0;
    uint32_t window_id = 0;
  };
  void expire();
  std::deque<Entry> entries_;
  Now now_;
  Random random_;
};

}  // namespace tovira_desktop::computer::element_snapshots
