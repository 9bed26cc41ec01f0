// Scheduled tasks in the runtime: the store it holds, the page's requests on it, starting a
// run as an ordinary turn, and recording the run when its turn ends.
#include <cstdio>

#include "agent_server/app_config/app_config.hpp"
#include "agent_server/runtime/internal/methods.hpp"
#include "agent_server/runtime/params.hpp"
#include "agent_server/runtime/pending_turn.hpp"
#include "agent_server/runtime/runtime.hpp"
#include "agent_server/schedule/texts.hpp"
#include "agent_server/session_store/store.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::runtime {

namespace json = tovira::platform::json;
using tovira::platform::Result;
using tovira::platform::text::fill;

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

Json frame(const char* method, Json params) {
  return Json::object({{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
}

// The task store as the configuration cards use it: the schedule card lists, saves,
// toggles and deletes through the same operations as the page.
class CardSchedules final : public app_config::Schedules {
 public:
  explicit CardSchedules(schedule::Store store) : store_(std::move(store)) {}
  Result<Json> list() const override {
    auto views = store_.list();
    if (!views) return fail(views.error().message);
    return Json(std::move(*views));
  }
  Result<Json> save(const Json& task) const override { return store_.save(task); }
  Result<bool> toggle(std::string_view id, bool enabled) const override { return store_.toggle(id, enabled); }
  Result<bool> remove(std::string_view id) const override { return store_.remove(id); }

 private:
  schedule::Store store_;
};

}  // namespace

RuntimeBuilder RuntimeBuilder::with_schedules(Path file) && {
  rt_.schedules_ = schedule::Store::open(std::move(file));
  return std::move(*this).with_schedules(std::make_shared<CardSchedules>(*rt_.schedules_));
}

Result<Json> TurnControl::schedules_due() const {
  if (!rt_.stores().schedules()) return fail(texts::kNoSchedules);
  auto due = rt_.stores().schedules()->due(rt_.stores().schedules()->now());
  if (!due) return fail(due.error().message);
  return Json::object({{"ids", due->ids}, {"changed", due->changed}, {"completed", due->completed}});
}

void TurnControl::emit_schedules(const EventSink& events) const {
  if (!rt_.stores().schedules()) return;
  auto list = rt_.stores().schedules()->list();
  if (!list) return;
  events(frame("schedule/changed", Json::object({{"tasks", Json(std::move(*list))}})));
}

void TurnControl::complete_schedule(std::string_view session_id, std::string_view turn_id,
                                    std::optional<std::string> error, const EventSink& events) const {
  if (!rt_.stores().schedules()) return;
  auto done = rt_.stores().schedules()->complete(session_id, turn_id, std::move(error));
  if (!done) {
    std::fputs(fill(schedule::texts::kCompletionFailed, done.error().message).c_str(), stderr);
    return;
  }
  if (!*done) return;
  emit_schedules(events);
  events(frame("schedule/completed", std::move(**done)));
}

Result<std::pair<std::string, PendingTurn>> TurnControl::run_schedule(std::string_view task_id, bool due,
                                                                      const Json& model,
                                                                      const Path& default_workdir) const {
  if (!rt_.stores().schedules()) return fail(texts::kNoSchedules);
  const schedule::Store& store = *rt_.stores().schedules();
  auto run = store.claim(task_id, due, store.now());
  if (!run) return fail(run.error().message);
  auto failed = [&](std::string text) {
    store.fail_start(*run, text);
    return fail(std::move(text));
  };
  const schedule::Task& task = run->task;
  std::string session_id;
  bool fresh = false;
  if (task.last_session_id) {
    auto active = session_store::is_active_root(rt_.home(), *task.last_session_id);
    if (!active) return failed(texts::kOriginalSessionUnreadable);
    if (*active) session_id = *task.last_session_id;
  }
  if (session_id.empty()) {
    if (task.followup()) return failed(texts::kOriginalSessionGone);
    Json params = Json::object();
    params["workdir"] = task.workspace.empty() ? default_workdir.string() : task.workspace;
    params["model"] = model;
    params["title"] = fill(texts::kTaskSessionTitle, task.name);
    params["enableAppConfig"] = false;
    auto started = local_result(rt_.requests().dispatch_local_request("session/start", params));
    if (!started) return failed(started.error().message);
    auto id = json::get_str(*started, "sessionId");
    if (!id) return failed(texts::kNoTaskSession);
    session_id = std::string(*id);
    fresh = true;
  }
  if (auto bound = store.bind(*run, session_id, ""); !bound) return failed(bound.error().message);

  // The run's turn goes without the desktop-only parts; a task made in a chat session runs
  // under that session's own policy, never the desktop's.
  Runtime clone = rt_;
  clone.desktop_ = false;
  clone.session_policy_only_ = session_id.starts_with("c_");
  Json params = Json::object();
  params["sessionId"] = session_id;
  params["text"] = run->prompt();
  params["requestId"] = run->run_id;
  params["idleOnly"] = true;
  Dispatch d = clone.requests().dispatch_local_request("turn/start", params);
  auto result = local_result(d);
  if (!result) return failed(result.error().message);
  auto turn_id = json::get_str(*result, "turnId");
  if (!turn_id) return failed(texts::kTaskDidNotStart);
  if (auto bound = store.bind(*run, session_id, *turn_id); !bound) return failed(bound.error().message);
  if (!d.pending) return failed(texts::kTaskDidNotStart);
  d.pending->impl().scheduled = true;
  d.pending->impl().fresh_session = fresh;
  return std::pair<std::string, PendingTurn>(session_id, std::move(*d.pending));
}

namespace {

using rpc::optional;
using rpc::required;

// A task the page saves, read by the store: without `id` a new task, with it an edit.
struct SaveParams {
  Json task;
  static rpc::Answer<SaveParams> read(rpc::Reader& r) {
    return SaveParams{r.whole(
        Shape::open_object({optional("id", Shape::of(kString)), required("name", Shape::of(kString)),
                            required("prompt", Shape::of(kString)), required("rule", Shape::of(kObject)),
                            optional("enabled", Shape::of(kBoolean)), optional("workspace", Shape::of(kString))}))};
  }
};

struct TaskParams {
  std::string_view id;
  static rpc::Answer<TaskParams> read(rpc::Reader& r) { return TaskParams{TRY(r.text("id", texts::kMissingTaskId))}; }
};

struct ToggleParams {
  std::string_view id;
  bool enabled = false;
  static rpc::Answer<ToggleParams> read(rpc::Reader& r) {
    ToggleParams p{TRY(r.text("id", texts::kMissingTaskId))};
    p.enabled = TRY(r.flag("enabled", texts::kMissingEnabled));
    return p;
  }
};

template <typename T>
rpc::Answer<Json> answered(Result<T> r) {
  if (!r) return std::unexpected(rpc::Error::invalid_params(r.error().message));
  return Json(std::move(*r));
}

std::optional<rpc::Error> without_store(const Call& c) {
  if (c.rt.stores().schedules()) return std::nullopt;
  return rpc::Error::invalid_params(texts::kNoSchedules);
}

}  // namespace

void bind_schedule_methods(Rows& rows) {
  rows.bind<rpc::NoParams, Json>(
          "schedule/list",
          [](const Call& c, const rpc::NoParams&) { return answered(c.rt.stores().schedules()->list()); })
      .refuses(without_store)
      .answers(Shape::array_of(Shape::of(kObject)));
  rows.bind<SaveParams, Json>(
          "schedule/save",
          [](const Call& c, const SaveParams& p) { return answered(c.rt.stores().schedules()->save(p.task)); })
      .refuses(without_store)
      .repeats(schedule::texts::kBadInput)
      .answers(Shape::of(kObject));
  rows.bind<ToggleParams, Json>("schedule/toggle",
                                [](const Call& c, const ToggleParams& p) {
                                  return answered(c.rt.stores().schedules()->toggle(p.id, p.enabled));
                                })
      .refuses(without_store)
      .answers(Shape::of(kBoolean));
  rows.bind<TaskParams, Json>(
          "schedule/delete",
          [](const Call& c, const TaskParams& p) { return answered(c.rt.stores().schedules()->remove(p.id)); })
      .refuses(without_store)
      .answers(Shape::of(kBoolean));
}

}  // namespace tovira_app_server::runtime
