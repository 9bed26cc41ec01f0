// The run side of the task store: due tasks, claims, binds to a session and turn, the
// outcome of a finished turn, follow-up reports and the prompt a run sends.
#include <algorithm>

#include "agent_server/schedule/schedule.hpp"
#include "agent_server/schedule/texts.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::schedule {

namespace json = tovira::platform::json;
using tovira::platform::Result;

namespace {

std::unexpected<std::string> bad(std::string s) { return std::unexpected(std::move(s)); }

Task* find(std::vector<Task>& tasks, std::string_view id) {
  for (auto& t : tasks)
    if (t.id == id) return &t;
  return nullptr;
}

// Where a poller claim moves the anchor. An interval keeps its grid: the anchor becomes the
// last grid point reached (the fire time claimed when the poll is on time), so runs never
// drift by the poll's lateness and a late poll does not run the missed points one by one.
Millis claimed_anchor(const Task& t, Millis now) {
  if (t.rule.kind != Rule::Kind::Interval) return now;
  int64_t p = int64_t(t.rule.every_minutes * 60000.0);
  if (p <= 0 || now < t.anchor_at) return now;
  return t.anchor_at + (now - t.anchor_at) / p * p;
}

}  // namespace

Result<Report> Report::parse(std::string_view arguments) {
  auto parsed = json::parse_strict(arguments);
  if (!parsed) return bad(texts::kBadReport);
  const Json& v = *parsed;
  Report r;
  auto take = [&](const Json* f, std::string& out) {
    if (!f || !f->is_string()) return false;
    out = f->get<std::string>();
    return true;
  };
  if (v.is_array()) {
    if (v.size() < 4 || v.size() > 5) return bad(texts::kBadReport);
    if (!take(&v[0], r.id) || !take(&v[1], r.run_id) || !take(&v[2], r.result) || !take(&v[3], r.result_key))
      return bad(texts::kBadReport);
    if (v.size() == 5 && !v[4].is_null()) {
      if (!v[4].is_boolean()) return bad(texts::kBadReport);
      r.complete = v[4].get<bool>();
    }
    return r;
  }
  if (!v.is_object()) return bad(texts::kBadReport);
  if (!take(json::get(v, "id"), r.id) || !take(json::get(v, "run_id"), r.run_id) ||
      !take(json::get(v, "result"), r.result) || !take(json::get(v, "result_key"), r.result_key))
    return bad(texts::kBadReport);
  if (const Json* c = json::get(v, "complete"); c && !c->is_null()) {
    if (!c->is_boolean()) return bad(texts::kBadReport);
    r.complete = c->get<bool>();
  }
  return r;
}

void finish(Task& task, const std::optional<std::string>& error, const Report* report) {
  task.last_status = error ? Status::Failed : Status::Ok;
  task.last_error = error;
  if (error) {
    if (task.followup()) task.enabled = false;
    return;
  }
  if (!report) return;
  task.last_result = report->result;
  task.last_result_key = report->result_key;
  if (task.stop_when && !task.stop_when->empty() && report->complete) {
    task.enabled = false;
    task.stopped_reason = task.stop_when;
  }
}

Result<Due> Store::due(Millis now) const {
  std::lock_guard lock(state_->lock);
  auto tasks = TRY(read(state_->path));
  Due out;
  // Failed starts and completions whose write failed are written first, so their runs stop
  // counting as running.
  for (const Ended& e : state_->ended)
    for (auto& t : tasks)
      if (t.running() && t.last_run_id == e.run_id) {
        e.apply(t);
        out.changed = true;
      }
  std::vector<std::pair<std::optional<Json>, std::string>> retried;
  for (const auto& p : state_->completions) {
    const Task* before = nullptr;
    for (const auto& t : tasks)
      if (t.running() && t.last_session_id == p.session_id && t.last_turn_id == p.turn_id) before = &t;
    std::string run_id = before && before->last_run_id ? *before->last_run_id : std::string();
    auto record = complete_locked(tasks, p);
    if (record) out.changed = true;
    retried.emplace_back(std::move(record), std::move(run_id));
  }
  Zone zone = Zone::local();
  for (auto& t : tasks) {
    if (!t.enabled || t.running()) continue;
    switch (t.rule.due(t.anchor_at, now, zone)) {
      case DueState::NotDue: break;
      case DueState::Due: out.ids.push_back(t.id); break;
      case DueState::Missed:
        t.anchor_at = now;
        t.last_status = Status::Missed;
        t.last_error = texts::kMissed;
        out.changed = true;
        break;
    }
  }
  if (out.changed) TRY(write(tasks));
  for (auto& [record, run_id] : retried) {
    if (record) out.completed.push_back(std::move(*record));
    state_->reports.erase(run_id);
  }
  state_->completions.clear();
  state_->ended.clear();
  return out;
}

Result<Run> Store::claim(std::string_view id, bool scheduled, Millis now) const {
  std::lock_guard lock(state_->lock);
  auto tasks = TRY(read(state_->path));
  Task* t = find(tasks, id);
  if (!t) return bad(texts::kNoSuchTask);
  if (t->running()) return bad(texts::kAlreadyRunning);
  if (scheduled && (!t->enabled || t->rule.due(t->anchor_at, now, Zone::local()) != DueState::Due))
    return bad(texts::kNotDueYet);
  if (t->followup())
    for (const auto& other : tasks)
      if (other.running() && other.last_session_id == t->session_id) return bad(texts::kSessionBusy);
  std::string run_id = "run_" + tovira::platform::crypto::uuid_v4_simple();
  t->last_run_id = run_id;
  t->last_run_at = now;
  t->last_status = Status::Running;
  t->last_turn_id.reset();
  t->last_error.reset();
  if (t->followup()) t->last_session_id = t->session_id;
  if (scheduled) {
    t->anchor_at = claimed_anchor(*t, now);
    if (t->rule.kind == Rule::Kind::Once) t->enabled = false;
  }
  Run run{*t, run_id};
  TRY(write(tasks));
  return run;
}

Result<void> Store::bind(const Run& run, std::string_view session_id, std::string_view turn_id) const {
  std::lock_guard lock(state_->lock);
  auto tasks = TRY(read(state_->path));
  Task* t = find(tasks, run.task.id);
  if (!t) return bad(texts::kNoSuchTask);
  if (t->last_run_id != run.run_id || !t->running()) return bad(texts::kCancelled);
  t->last_session_id = std::string(session_id);
  if (turn_id.empty())
    t->last_turn_id.reset();
  else
    t->last_turn_id = std::string(turn_id);
  return write(tasks);
}

void Store::fail_start(const Run& run, std::string_view error) const {
  std::lock_guard lock(state_->lock);
  if (auto tasks = read(state_->path)) {
    Task* t = find(*tasks, run.task.id);
    if (!t || t->last_run_id != run.run_id) return;
    Ended ended{run.run_id, std::string(error)};
    ended.apply(*t);
    if (write(*tasks)) return;
  }
  // Left unwritten, the task would count as running, and never fire again, until the next
  // start of the program.
  state_->ended.push_back(Ended{run.run_id, std::string(error)});
}

void Store::Ended::apply(Task& task) const {
  if (!left_running) return finish(task, error, nullptr);
  task.enabled = false;
  task.last_status = Status::Failed;
  task.last_error = error;
}

std::optional<Json> Store::complete_locked(std::vector<Task>& tasks, const Pending& p) const {
  Task* t = nullptr;
  for (auto& task : tasks)
    if (task.running() && task.last_session_id == p.session_id && task.last_turn_id == p.turn_id) {
      t = &task;
      break;
    }
  if (!t) return std::nullopt;
  const Report* report = nullptr;
  if (t->last_run_id)
    if (auto it = state_->reports.find(*t->last_run_id); it != state_->reports.end()) report = &it->second;
  std::optional<std::string> previous_key = t->last_result_key;
  std::optional<std::string> error = p.error;
  if (!error && t->followup() && !report) error = texts::kNoReport;
  finish(*t, error, report);
  bool announce;
  if (error)
    announce = true;
  else if (t->notification_policy != Notification::Changes)
    announce = true;
  else if (!report)
    announce = false;
  else if (!previous_key || *previous_key != report->result_key)
    announce = true;
  else
    announce = report->complete && t->stop_when && !t->stop_when->empty();
  Json record = Json::object();
  record["id"] = t->id;
  record["name"] = t->name;
  record["sessionId"] = p.session_id;
  record["ok"] = !error.has_value();
  record["detail"] = error ? *error : report ? report->result : std::string();
  record["announce"] = announce;
  return record;
}

Result<std::optional<Json>> Store::complete(std::string_view session_id, std::string_view turn_id,
                                            std::optional<std::string> error) const {
  std::lock_guard lock(state_->lock);
  auto tasks = TRY(read(state_->path));
  Pending p{std::string(session_id), std::string(turn_id), std::move(error)};
  std::string run_id;
  for (const auto& t : tasks)
    if (t.running() && t.last_session_id == p.session_id && t.last_turn_id == p.turn_id) {
      run_id = t.last_run_id.value_or("");
      break;
    }
  auto record = complete_locked(tasks, p);
  if (!record) return std::optional<Json>();
  if (auto written = write(tasks); !written) {
    // Kept with its report, so the next poll writes this outcome instead of leaving the
    // task running until the next start of the program.
    state_->completions.push_back(std::move(p));
    return std::unexpected(written.error());
  }
  state_->reports.erase(run_id);
  return record;
}

Result<std::string> Store::report(std::string_view session_id, std::string_view turn_id,
                                  std::string_view arguments) const {
  Report r = TRY(Report::parse(arguments));
  r.result = std::string(tovira::platform::text::trim(r.result));
  r.result_key = std::string(tovira::platform::text::trim(r.result_key));
  if (r.result_key.empty() || r.result_key.size() > 4000 || r.result.empty() || r.result.size() > 16000)
    return bad(texts::kReportBounds);
  std::lock_guard lock(state_->lock);
  auto tasks = TRY(read(state_->path));
  bool found = std::any_of(tasks.begin(), tasks.end(), [&](const Task& t) {
    return t.followup() && t.id == r.id && t.running() && t.last_run_id == r.run_id &&
           t.last_session_id == session_id && t.last_turn_id == turn_id;
  });
  if (!found) return bad(texts::kReportNotCurrent);
  std::string key = r.run_id;
  state_->reports.insert_or_assign(std::move(key), std::move(r));
  return std::string(texts::kReportStored);
}

std::string Run::prompt() const {
  std::string name;
  json::append_quoted(name, task.name);
  std::string out = tovira::platform::text::fill(texts::kPromptHead, {name, task.id, run_id});
  out += "\n\n";
  out += task.prompt;
  if (!task.followup()) return out;
  auto quoted = [](std::string_view s) {
    std::string q;
    json::append_quoted(q, s);
    return q;
  };
  std::string previous = task.last_result ? quoted(*task.last_result) : "null";
  std::string stop =
      task.stop_when && !task.stop_when->empty() ? quoted(*task.stop_when) : quoted(texts::kNoStopCondition);
  std::string id = quoted(task.id), run = quoted(run_id);
  out += tovira::platform::text::fill(texts::kPromptFollowup, {previous, stop, id, run});
  return out;
}

}  // namespace tovira_app_server::schedule
