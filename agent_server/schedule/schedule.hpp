// Scheduled tasks: the rules that say when a task fires (in the machine's local zone), the
// task file schedules.json and its store, the run side (due, claim, bind, complete, report)
// and the model's schedule tools. The store keeps no tasks in memory: every operation reads
// the file under the store's one lock, and writes it whole when it changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/result/result.hpp"
#include "platform/time/time.hpp"

namespace tovira_app_server::schedule {

using Json = tovira::platform::json::Json;
using Millis = tovira::platform::time::Millis;
using Zone = tovira::platform::time::Zone;

// Hour and minute of a "H:MM" or "HH:MM" text; nothing for any other form.
struct TimeOfDay {
  uint32_t hour = 0, minute = 0;
};
std::optional<TimeOfDay> parse_time(std::string_view text);
// Replaces the text by its "HH:MM" form, or gives the message and leaves it.
tovira::platform::Result<void> normalize_time(std::string& text);

enum class DueState { NotDue = 0, Due = 1, Missed = 2 };

// 12 hours: a fire time older than this is missed, not run late.
inline constexpr Millis kMissedAfter = 43'200'000;

namespace rule {

struct Rule {
  enum class Kind { Daily, Weekdays, Weekly, Interval, Once };
  Kind kind = Kind::Daily;
  std::string time;            // clock rules
  std::vector<uint32_t> days;  // weekly: 0 = Sunday .. 6 = Saturday
  double every_minutes = 0;    // interval
  Millis at = 0;               // once

  static tovira::platform::Result<Rule> from_json(const Json& value);
  Json to_json() const;
  tovira::platform::Result<void> normalize();
  // The first fire time strictly after `after`.
  std::optional<Millis> next(Millis after, Millis anchor, const Zone& zone) const;
  DueState due(Millis anchor, Millis now, const Zone& zone) const;
  friend bool operator==(const Rule&, const Rule&) = default;
};

}  // namespace rule
using rule::Rule;

enum class Mode { Cron, Followup };
enum class Notification { All, Changes };
enum class Status { Running, Ok, Failed, Missed };

struct Task {
  std::string id, name, prompt;
  Rule rule;
  bool enabled = true;
  std::string workspace;
  std::optional<Mode> mode;
  std::optional<std::string> session_id;
  std::optional<Notification> notification_policy;
  std::optional<std::string> stop_when;
  Millis created_at = 0, anchor_at = 0;
  std::optional<Millis> last_run_at;
  std::optional<Status> last_status;
  std::optional<std::string> last_error, last_session_id, last_turn_id, last_run_id, last_result, last_result_key,
      stopped_reason;
  Json others = Json::object();  // members this record does not know, kept on rewrite

  static tovira::platform::Result<Task> from_json(const Json& value);
  Json to_json() const;
  void set_enabled(bool on, Millis now);
  Json view(Millis now, const Zone& zone) const;
  std::optional<Millis> next_run(Millis now, const Zone& zone) const;
  bool running() const { return last_status == Status::Running; }
  bool followup() const { return mode == Mode::Followup; }
};

struct Report {
  std::string id, run_id, result, result_key;
  bool complete = false;
  static tovira::platform::Result<Report> parse(std::string_view arguments);
};

struct Run {
  Task task;
  std::string run_id;
  std::string prompt() const;
};

// What one poll found: the due ids in file order, whether the file was rewritten (tasks
// marked missed, or completions written late), and the completions that a failed write
// had held back until now.
struct Due {
  std::vector<std::string> ids;
  bool changed = false;
  std::vector<Json> completed;
};

// Bounds of the file and of what one save may add; the file is refused whole past them.
inline constexpr std::size_t kMaxTasks = 1000;
inline constexpr std::size_t kMaxFileBytes = 64u << 20;
inline constexpr std::size_t kMaxNameBytes = 1000;
inline constexpr std::size_t kMaxPromptBytes = 100'000;

class Store {
 public:
  // Opens the store; a task left "running" by an earlier process is marked failed and
  // disabled. Never fails: an unreadable file is left alone.
  static Store open(std::filesystem::path path, const tovira::platform::time::Clock* clock = nullptr);

  static tovira::platform::Result<std::vector<Task>> read(const std::filesystem::path& path);
  tovira::platform::Result<void> write(const std::vector<Task>& tasks) const;

  tovira::platform::Result<std::vector<Json>> list() const;
  tovira::platform::Result<Json> save(const Json& request) const;
  tovira::platform::Result<bool> remove(std::string_view id) const;
  tovira::platform::Result<bool> toggle(std::string_view id, bool enabled) const;

  tovira::platform::Result<Due> due(Millis now) const;
  tovira::platform::Result<Run> claim(std::string_view id, bool scheduled, Millis now) const;
  tovira::platform::Result<void> bind(const Run& run, std::string_view session_id, std::string_view turn_id) const;
  // A failed start, like a completion, whose write fails is kept and written by the next poll.
  void fail_start(const Run& run, std::string_view error) const;
  // A completion whose write fails is kept and written by the next poll (`due`).
  tovira::platform::Result<std::optional<Json>> complete(std::string_view session_id, std::string_view turn_id,
                                                         std::optional<std::string> error) const;
  tovira::platform::Result<std::string> report(std::string_view session_id, std::string_view turn_id,
                                               std::string_view arguments) const;

  const std::filesystem::path& path() const { return state_->path; }
  Millis now() const;

 private:
  struct Pending {
    std::string session_id, turn_id;
    std::optional<std::string> error;
  };
  // A run that ended without a completion: a start that failed, or a run an earlier process
  // left when it ended inside it (the task is then switched off).
  struct Ended {
    std::optional<std::string> run_id;
    std::string error;
    bool left_running = false;
    void apply(Task& task) const;
  };
  struct State {
    std::filesystem::path path;
    const tovira::platform::time::Clock* clock = nullptr;
    std::mutex lock;                                     // every read-change-write of the file, and the two maps below
    std::map<std::string, Report, std::less<>> reports;  // by run id
    std::vector<Pending> completions;                    // completions whose write failed
    std::vector<Ended> ended;                            // ended runs whose write failed
  };
  std::optional<Json> complete_locked(std::vector<Task>& tasks, const Pending& p) const;
  std::shared_ptr<State> state_;
};

void finish(Task& task, const std::optional<std::string>& error, const Report* report);

// The model's tools.
Json definitions(bool allow_changes);
tovira::platform::Result<Json> model_input(const Json& arguments, std::string_view session_id,
                                           std::string_view workspace);

// UTC RFC 3339 text, a fraction only when not zero.
std::string format_instant(Millis t);

}  // namespace tovira_app_server::schedule
