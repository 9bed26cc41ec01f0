// The task file schedules.json: reading and checking it whole, writing it atomically, and
// the page's operations on it (list, save, delete, toggle).
#include <algorithm>

#include "agent_server/schedule/schedule.hpp"
#include "agent_server/schedule/texts.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/fs/fs.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::schedule {

namespace json = tovira::platform::json;
namespace fs = tovira::platform::fs;
namespace ptime = tovira::platform::time;
using tovira::platform::Result;

namespace {

std::unexpected<std::string> bad(std::string s) { return std::unexpected(std::move(s)); }

// Two spaces per level, ": " between key and value, each member on its own line.
void dump_indented(std::string& out, const Json& v, int depth) {
  auto pad = [&](int d) { out.append(std::size_t(d) * 2, ' '); };
  if (v.is_object() && !v.empty()) {
    out += "{\n";
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ",\n";
      first = false;
      pad(depth + 1);
      json::append_quoted(out, it.key());
      out += ": ";
      dump_indented(out, it.value(), depth + 1);
    }
    out += "\n";
    pad(depth);
    out += "}";
  } else if (v.is_array() && !v.empty()) {
    out += "[\n";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ",\n";
      pad(depth + 1);
      dump_indented(out, v[i], depth + 1);
    }
    out += "\n";
    pad(depth);
    out += "]";
  } else {
    json::dump_to(out, v);
  }
}

struct Input {
  std::optional<std::string> id;
  std::string name, prompt;
  Rule rule;
  std::optional<bool> enabled;
  std::optional<std::string> workspace;
  std::optional<Mode> mode;
  std::optional<std::string> session_id;
  std::optional<Notification> notification_policy;
  std::optional<std::string> stop_when;
};

Result<Input> read_input(const Json& request) {
  static constexpr const char* kNames[] = {
      "id", "name", "prompt", "rule", "enabled", "workspace", "mode", "sessionId", "notificationPolicy", "stopWhen"};
  Json o = Json::object();
  if (request.is_array()) {
    if (request.size() != 10) return bad(texts::kBadInput);
    for (std::size_t i = 0; i < 10; ++i) o[kNames[i]] = request[i];
  } else if (request.is_object()) {
    o = request;
  } else {
    return bad(texts::kBadInput);
  }
  auto str = [&](const char* k, bool required) -> Result<std::optional<std::string>> {
    const Json* v = json::get(o, k);
    if (!v || v->is_null()) {
      if (required) return bad(texts::kBadInput);
      return std::nullopt;
    }
    if (!v->is_string()) return bad(texts::kBadInput);
    return v->get<std::string>();
  };
  Input in;
  in.id = TRY(str("id", false));
  in.name = *TRY(str("name", true));
  in.prompt = *TRY(str("prompt", true));
  const Json* rule = json::get(o, "rule");
  if (!rule || rule->is_null()) return bad(texts::kBadInput);
  auto r = Rule::from_json(*rule);
  if (!r) return bad(texts::kBadInput);
  in.rule = std::move(*r);
  if (const Json* e = json::get(o, "enabled"); e && !e->is_null()) {
    if (!e->is_boolean()) return bad(texts::kBadInput);
    in.enabled = e->get<bool>();
  }
  in.workspace = TRY(str("workspace", false));
  if (auto m = TRY(str("mode", false))) {
    if (*m == "cron")
      in.mode = Mode::Cron;
    else if (*m == "followup")
      in.mode = Mode::Followup;
    else
      return bad(texts::kBadInput);
  }
  in.session_id = TRY(str("sessionId", false));
  if (auto p = TRY(str("notificationPolicy", false))) {
    if (*p == "all")
      in.notification_policy = Notification::All;
    else if (*p == "changes")
      in.notification_policy = Notification::Changes;
    else
      return bad(texts::kBadInput);
  }
  in.stop_when = TRY(str("stopWhen", false));
  return in;
}

std::string trimmed(std::string_view s) { return std::string(tovira::platform::text::trim(s)); }

}  // namespace

Millis Store::now() const { return (state_->clock ? *state_->clock : ptime::system_clock()).now_ms(); }

Store Store::open(std::filesystem::path path, const ptime::Clock* clock) {
  Store store;
  store.state_ = std::make_shared<State>();
  store.state_->path = std::move(path);
  store.state_->clock = clock;
  std::lock_guard lock(store.state_->lock);
  auto tasks = read(store.state_->path);
  if (!tasks) return store;
  std::vector<Ended> left;
  for (auto& t : *tasks)
    if (t.running()) {
      // The process ended inside this run: its outcome is unknown, so the user looks at
      // the run's session before the task fires again.
      Ended ended{t.last_run_id, texts::kLeftRunning, true};
      ended.apply(t);
      left.push_back(std::move(ended));
    }
  // Unwritten, the tasks would stay running, and never fire, for the whole of this process.
  if (!left.empty() && !store.write(*tasks)) store.state_->ended = std::move(left);
  return store;
}

Result<std::vector<Task>> Store::read(const std::filesystem::path& path) {
  auto content = fs::read_file_if_exists(path, kMaxFileBytes);
  if (!content) {
    // A file past the size bound is refused like a damaged one, and kept as it is.
    std::error_code ec;
    if (std::filesystem::file_size(path, ec) > kMaxFileBytes && !ec) return bad(texts::kInvalidFile);
    return bad(tovira::platform::text::fill(texts::kUnreadable, content.error().message));
  }
  if (!*content) return std::vector<Task>{};
  auto parsed = json::parse_strict(**content);
  if (!parsed || !parsed->is_array()) return bad(texts::kInvalidFile);
  std::vector<Task> tasks;
  tasks.reserve(parsed->size());
  std::vector<std::string_view> ids;
  for (const auto& item : *parsed) {
    auto t = Task::from_json(item);
    if (!t || t->id.empty() || !t->rule.normalize()) return bad(texts::kInvalidFile);
    tasks.push_back(std::move(*t));
  }
  std::vector<std::string> sorted;
  sorted.reserve(tasks.size());
  for (const auto& t : tasks) sorted.push_back(t.id);
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return bad(texts::kInvalidFile);
  return tasks;
}

Result<void> Store::write(const std::vector<Task>& tasks) const {
  const auto& path = state_->path;
  auto dir = path.parent_path();
  if (dir.empty()) return bad(texts::kNoDirectory);
  if (!fs::create_dir_all(dir)) return bad(texts::kDirectoryFailed);
  std::string out;
  if (tasks.empty()) {
    out = "[]";
  } else {
    Json list = Json::array();
    for (const auto& t : tasks) list.push_back(t.to_json());
    dump_indented(out, list, 0);
  }
  out += "\n";
  if (!fs::write_atomic(path, out, 0600)) return bad(texts::kSaveFailed);
  return {};
}

Result<std::vector<Json>> Store::list() const {
  std::lock_guard lock(state_->lock);
  Millis now = this->now();
  Zone zone = Zone::local();
  auto tasks = TRY(read(state_->path));
  std::vector<std::pair<std::optional<Millis>, std::size_t>> keys;
  keys.reserve(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) keys.emplace_back(tasks[i].next_run(now, zone), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
    if (a.first.has_value() != b.first.has_value()) return a.first.has_value();
    return a.first && *a.first < *b.first;
  });
  std::vector<Json> views;
  views.reserve(tasks.size());
  for (const auto& [next, i] : keys) {
    Json v = tasks[i].to_json();
    v["nextRunAt"] = next ? Json(format_instant(*next)) : Json(nullptr);
    views.push_back(std::move(v));
  }
  return views;
}

Result<Json> Store::save(const Json& request) const {
  Input in = TRY(read_input(request));
  std::string name = trimmed(in.name), prompt = trimmed(in.prompt);
  if (name.empty() || prompt.empty()) return bad(texts::kEmptyNameOrPrompt);
  if (name.size() > kMaxNameBytes || prompt.size() > kMaxPromptBytes) return bad(texts::kTooLong);
  TRY(in.rule.normalize());

  std::lock_guard lock(state_->lock);
  auto tasks = TRY(read(state_->path));
  Millis now = this->now();
  Task* task = nullptr;
  if (in.id && !in.id->empty()) {
    for (auto& t : tasks)
      if (t.id == *in.id) {
        task = &t;
        break;
      }
    if (!task) return bad(texts::kNoSuchTask);
  } else {
    if (tasks.size() >= kMaxTasks)
      return bad(tovira::platform::text::fill(texts::kTooManyTasks, std::to_string(kMaxTasks)));
    Task t;
    t.id = "t_" + tovira::platform::crypto::uuid_v4_simple();
    t.rule = in.rule;
    t.enabled = true;
    t.created_at = t.anchor_at = now;
    tasks.push_back(std::move(t));
    task = &tasks.back();
  }
  if (task->running()) return bad(texts::kRunningNoEdit);
  Mode mode = in.mode ? *in.mode : task->mode.value_or(Mode::Cron);
  std::optional<std::string> session = in.session_id ? in.session_id : task->session_id;
  if (session) {
    *session = trimmed(*session);
    if (session->empty()) session.reset();
  }
  if (mode == Mode::Followup && !session) return bad(texts::kNeedSession);
  if (mode == Mode::Cron) session.reset();
  if (task->mode != mode || session != task->session_id) {
    task->last_result.reset();
    task->last_result_key.reset();
  }
  task->name = name;
  task->prompt = prompt;
  task->mode = mode;
  task->session_id = session;
  if (mode == Mode::Followup)
    task->notification_policy =
        in.notification_policy ? *in.notification_policy : task->notification_policy.value_or(Notification::Changes);
  else
    task->notification_policy = Notification::All;
  if (in.workspace) task->workspace = trimmed(*in.workspace);
  if (in.stop_when) task->stop_when = trimmed(*in.stop_when);
  if (!(in.rule == task->rule)) {
    task->rule = in.rule;
    task->anchor_at = now;
  }
  if (in.enabled) task->set_enabled(*in.enabled, now);
  Json view = task->view(now, Zone::local());
  TRY(write(tasks));
  return view;
}

Result<bool> Store::remove(std::string_view id) const {
  std::lock_guard lock(state_->lock);
  auto tasks = TRY(read(state_->path));
  auto it = std::find_if(tasks.begin(), tasks.end(), [&](const Task& t) { return t.id == id; });
  if (it == tasks.end()) return false;
  if (it->running()) return bad(texts::kRunningNoDelete);
  tasks.erase(it);
  TRY(write(tasks));
  return true;
}

Result<bool> Store::toggle(std::string_view id, bool enabled) const {
  std::lock_guard lock(state_->lock);
  auto tasks = TRY(read(state_->path));
  auto it = std::find_if(tasks.begin(), tasks.end(), [&](const Task& t) { return t.id == id; });
  if (it == tasks.end()) return false;
  it->set_enabled(enabled, now());
  TRY(write(tasks));
  return true;
}

}  // namespace tovira_app_server::schedule
