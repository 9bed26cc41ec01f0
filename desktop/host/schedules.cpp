// The schedule poller, scheduled runs and their notifications.
#include "desktop/host/schedules.hpp"

#include <chrono>
#include <iostream>

#include "agent_server/runtime/pending_turn.hpp"
#include "desktop/host/groups.hpp"
#include "desktop/host/preferences.hpp"
#include "desktop/host/texts.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/timer.hpp"
#include "platform/text/text.hpp"

namespace tovira_desktop::schedules {

namespace rt = tovira_app_server::runtime;
namespace json = tovira::platform::json;
namespace async = tovira::platform::async;
using tovira::platform::Result;
using tovira::platform::text::fill;

namespace {

constexpr const char* kNotifyFailed = "Failed to show scheduled task notification: {}\n";
constexpr const char* kDueStartFailed = "Scheduled task {} did not start: {}\n";
constexpr std::size_t kBodyChars = 120;

// Works in a single pass, so the ampersands it writes are not escaped again: "a < b & c" becomes
// "a &lt; b &amp; c". Text that already holds an entity is escaped once more and shows literally.
std::string escape_markup(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  return out;
}

// The sink may be called from any thread; the emit itself is posted to the main one. It keeps the
// shell pointer as it was when the sink was made, and without a shell events are dropped.
rt::EventSink page_events(DesktopHost& host) {
  shell::Shell* shell = host.shell;
  return [shell](const tovira_app_server::timeline::Notice& notice) {
    if (!shell) return;
    // The payload is copied because the notice may be gone by the time the main loop runs this.
    // The window is looked up only then, so one closed meanwhile is skipped.
    shell::Shell::run_on_main([shell, payload = notice.json()] {
      if (auto main = shell->window("main")) main->emit("tovira://agent-event", payload);
    });
  };
}

// Every notification of a scheduled turn reaches the page; an announced completion also
// shows on the desktop.
rt::EventSink turn_events(DesktopHost& host, bool chinese) {
  rt::EventSink page = page_events(host);
  return [page, chinese](const tovira_app_server::timeline::Notice& notice) {
    const Json& v = notice.json();
    if (json::get_str(v, "method") == "schedule/completed")
      if (const Json* params = json::get(v, "params")) {
        const Json* announce = json::get(*params, "announce");
        // Only a boolean true announces; a missing or differently typed value leaves the
        // completion to the page alone.
        if (announce && announce->is_boolean() && announce->get<bool>()) {
          auto [title, body] = notification(*params, chinese);
          if (auto err = shell::Shell::notify(std::move(title), std::move(body)))
            std::cerr << fill(kNotifyFailed, *err);
        }
      }
    page(notice);
  };
}

// Puts a session into the scheduled group and returns an error text, or nothing on success. The
// lock covers both the read and the write, so a concurrent holder's change to the groups file is
// not lost; callers must not already hold it.
std::optional<std::string> mark_scheduled(DesktopHost& host, const std::string& session_id) {
  std::lock_guard lock(host.groups_lock);
  Path file = host.config_dir / "session-groups.json";
  auto content = read_object(file);
  if (!content) return content.error().message;
  groups::normalize(*content);
  if (!content->is_object()) return std::string(texts::kBadScheduleGroups);
  Json& assignments = (*content)["assignments"];
  // A session that already has a group keeps it, and the file is not rewritten.
  if (assignments.contains(session_id)) return std::nullopt;
  assignments[session_id] = groups::kScheduled;
  if (auto w = write_preferences(file, *content); !w) return w.error().message;
  return std::nullopt;
}

// Carries the outcome of the blocking part back to the coroutine. The language travels along
// because the turn's notifications are worded after the settings have been read.
struct Prepared {
  Result<std::pair<std::string, rt::PendingTurn>> run;
  bool chinese = false;
};

}  // namespace

// Picks the model fields out of the merged settings and fills in each one that is missing or of
// the wrong type: 0 for the numbers, an empty model name, "medium" for the effort. A providerId of
// "3" therefore yields 0.
Json run_model(const Json& c) {
  Json m = Json::object();
  const Json* provider = json::get(c, "providerId");
  auto id = provider && json::is_integer(*provider) ? json::as_i64(*provider) : std::nullopt;
  m["providerId"] = id.value_or(0);
  auto model = json::get_str(c, "model");
  m["model"] = std::string(model.value_or(""));
  const Json* window = json::get(c, "contextWindow");
  auto w = window && json::is_integer(*window) ? json::as_u64(*window) : std::nullopt;
  m["contextWindow"] = w.value_or(0);
  auto effort = json::get_str(c, "reasoningEffort");
  m["reasoningEffort"] = effort ? std::string(*effort) : std::string("medium");
  return m;
}

std::pair<std::string, std::string> notification(const Json& params, bool chinese) {
  std::string name(json::get_str(params, "name").value_or(""));
  const Json* ok = json::get(params, "ok");
  // Anything but a boolean true counts as a failed run.
  bool done = ok && ok->is_boolean() && ok->get<bool>();
  std::string title = fill(done ? (chinese ? texts::kScheduleDoneZh : texts::kScheduleDone)
                                : (chinese ? texts::kScheduleFailedZh : texts::kScheduleFailed),
                           name);
  std::string_view detail = json::get_str(params, "detail").value_or("");
  // Cut before escaping, so an entity is never split: 130 ampersands are cut to 120 and then grow
  // to 600 characters.
  return {title, escape_markup(tovira::platform::text::take_chars(detail, kBodyChars))};
}

// Starts one scheduled task and answers with its session id once the turn has been handed to the
// executor, not when it finishes. File reads and the claim run on the blocking pool; the turn then
// runs as a task of its own. The host must outlive both, since they hold references to it.
async::Task<Result<std::string>> run_scheduled(DesktopHost& host, std::string id, bool due_only) {
  DesktopHost* h = &host;
  rt::EventSink page = page_events(host);
  auto prepare = [h, id, due_only, page]() -> Prepared {
    // Begins as the quitting error, so the early return below needs no further setup.
    Prepared out{std::unexpected(std::string(texts::kQuitting))};
    if (h->quitting.load()) return out;
    Json effective = Json::object();
    {
      // The scope ends before run_schedule and mark_scheduled; the latter takes this same lock
      // itself.
      std::lock_guard lock(h->groups_lock);
      auto config = read_object(h->config_dir / "config.json");
      if (!config) {
        out.run = std::unexpected(config.error());
        return out;
      }
      auto prefs = read_object(h->preferences_path);
      if (!prefs) {
        out.run = std::unexpected(prefs.error());
        return out;
      }
      effective = *config;
      for (auto it = prefs->begin(); it != prefs->end(); ++it) effective[it.key()] = it.value();
    }
    out.chinese = json::get_str(effective, "language") == "zh-CN";
    out.run = h->runtime.turns().run_schedule(id, due_only, run_model(effective), h->projects_root);
    // Only a session created for this run is grouped. A failure to mark it is logged and the run
    // goes on.
    if (out.run && out.run->second.impl().fresh_session)
      if (auto err = mark_scheduled(*h, out.run->first)) std::cerr << fill(texts::kScheduleMarkFailed, *err);
    // Sent even when run_schedule failed, so the page also sees what a failed start left on the
    // task.
    h->runtime.turns().emit_schedules(page);
    return out;
  };
  std::optional<Prepared> prepared;
  try {
    prepared.emplace(co_await host.executor->spawn_blocking(prepare));
  } catch (const std::exception&) {
  }
  // Still empty only if the job threw; ordinary errors arrive inside run.
  if (!prepared) co_return std::unexpected(std::string(texts::kScheduleStartFailed));
  if (!prepared->run) co_return std::unexpected(prepared->run.error());
  // Quitting may have begun while the job ran, after its own check; the turn just admitted is then
  // interrupted along with the others.
  if (host.quitting.load()) host.runtime.turns().interrupt_all();
  std::string session = prepared->run->first;
  host.executor->spawn(rt::run_pending_turn(std::move(prepared->run->second), turn_events(host, prepared->chinese)));
  co_return session;
}

// Waits 8 seconds, then polls until quitting. The 30 seconds count from the end of one round, so a
// slow round delays the next instead of overlapping it.
async::Task<void> poll_schedules(DesktopHost& host) {
  co_await async::sleep(std::chrono::seconds(8));
  while (!host.quitting.load()) {
    rt::EventSink page = page_events(host);
    DesktopHost* h = &host;
    auto due = co_await host.executor->spawn_blocking([h, page]() -> std::optional<Json> {
      auto d = h->runtime.turns().schedules_due();
      if (!d) return std::nullopt;
      if ((*d)["changed"] == true) h->runtime.turns().emit_schedules(page);
      // Completions a failed write had held back reach the page and the desktop now.
      rt::EventSink events = turn_events(*h, false);
      // Each record is wrapped as the same notification a live turn sends, so turn_events treats
      // both alike. This must precede the move of the result below.
      for (auto& record : (*d)["completed"])
        events(Json::object({{"jsonrpc", "2.0"}, {"method", "schedule/completed"}, {"params", record}}));
      return std::move(*d);
    });
    // A start that fails after its claim is on the task for the page to show; one that fails
    // before it (the settings unreadable) is tried again by the next poll, and said here.
    if (due)
      for (const auto& id : (*due)["ids"]) {
        std::string task = id.get<std::string>();
        // Starts go one after another, but none waits for the previous turn to end. A failure is
        // logged and the remaining ids still get their start.
        auto started = co_await run_scheduled(host, task, true);
        if (!started) std::cerr << fill(kDueStartFailed, {task, started.error().message});
      }
    co_await async::sleep(std::chrono::seconds(30));
  }
}

}  // namespace tovira_desktop::schedules
