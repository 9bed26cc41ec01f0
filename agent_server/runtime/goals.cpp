// The page's goal edits, the goal of the queue view and the expiry of a running goal's time
// budget. Each takes the collaborator lock, then the queue lock and the active turns, and
// calls the clock last, so a turn's own accounting never interleaves with an edit.
#include <cstdio>

#include "agent_server/goal/texts.hpp"
#include "agent_server/runtime/internal/methods.hpp"
#include "agent_server/runtime/internal/shared.hpp"
#include "agent_server/runtime/params.hpp"
#include "agent_server/runtime/runtime.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::runtime {

namespace json = tovira::platform::json;

namespace {

Json work_updated(std::string_view session_id, const Json& goal) {
  Json params = Json::object();
  params["sessionId"] = session_id;
  params["goal"] = goal;
  return Json::object({{"jsonrpc", "2.0"}, {"method", "session/workUpdated"}, {"params", std::move(params)}});
}

Json goal_value(const std::optional<goal::Goal>& g) { return g ? goal::to_json(*g) : Json(); }

// A goal edit of one session, for as long as it lives: the three locks taken in their order,
// the session's running turn if there is one, and the goal clock the edit goes through — the
// running turn's own, so its accounting sees the edit, or else a fresh one.
struct GoalEdit {
  std::lock_guard<std::mutex> collaborators, queue, turns;
  ActiveTurn* turn = nullptr;
  std::shared_ptr<goal::Clock> clock;

  GoalEdit(SharedState& shared, std::string_view session_id)
      : collaborators(shared.collaborator_lock), queue(shared.queue_lock), turns(shared.active_turns_lock) {
    if (auto it = shared.active_turns.find(session_id); it != shared.active_turns.end()) {
      turn = &it->second;
      clock = turn->goal;
    }
    if (!clock) clock = std::make_shared<goal::Clock>();
  }
};

}  // namespace

std::expected<Json, turn::TurnError> TurnControl::set_goal(std::string_view session_id, const Json& goal) const {
  GoalEdit edit(*shared_, session_id);
  auto set = edit.clock->set(rt_.home(), session_id, goal, edit.clock->tracking(), true);
  if (!set) return std::unexpected(set.error());
  return goal_value(*set);
}

std::expected<Json, turn::TurnError> TurnControl::update_goal(std::string_view session_id,
                                                              const goal::Update& update) const {
  GoalEdit edit(*shared_, session_id);
  auto done = edit.clock->update(rt_.home(), session_id, update, true, edit.clock->tracking());
  if (!done) return std::unexpected(done.error());
  if (ActiveTurn* running = edit.turn; running && *done) {
    const goal::Goal& g = **done;
    bool stops = (!update.status.empty() && update.status != "active") || g.status == "budget_exhausted" ||
                 (g.status == "paused" && g.usage_incomplete && g.token_budget > 0);
    if (stops) running->stop_turn();
  }
  return goal_value(*done);
}

namespace {

struct GoalSetParams {
  std::string_view session_id;
  Json goal;  // null when missing
  static rpc::Answer<GoalSetParams> read(rpc::Reader& r) {
    GoalSetParams p{r.text_or_empty("sessionId")};
    if (const Json* goal = r.member("goal", Shape::of(kObject), true)) p.goal = *goal;
    return p;
  }
};

struct GoalUpdateParams {
  std::string_view session_id;
  goal::Update update;
  static rpc::Answer<GoalUpdateParams> read(rpc::Reader& r) {
    GoalUpdateParams p{r.text_or_empty("sessionId")};
    const Json* raw = r.member("update", Shape::of(kObject), true);
    auto update = raw ? goal::read_update(*raw) : std::unexpected(std::string("missing field `update`"));
    if (!update) return std::unexpected(rpc::Error::invalid_params(goal::texts::kBadUpdate));
    p.update = std::move(*update);
    return p;
  }
};

rpc::Answer<Json> turn_answer(std::expected<Json, turn::TurnError> out) {
  if (!out) return std::unexpected(rpc::error_of(out.error()));
  return std::move(*out);
}

}  // namespace

void bind_goal_methods(Rows& rows) {
  rows.bind<GoalSetParams, Json>("goal/set",
                                 [](const Call& c, const GoalSetParams& p) {
                                   return turn_answer(c.rt.turns().set_goal(p.session_id, p.goal));
                                 })
      .repeats(goal::texts::kBadGoal)
      .answers(Shape::of(kObject | kNull));
  rows.bind<GoalUpdateParams, Json>("goal/update",
                                    [](const Call& c, const GoalUpdateParams& p) {
                                      return turn_answer(c.rt.turns().update_goal(p.session_id, p.update));
                                    })
      .repeats(goal::texts::kBadUpdate)
      .answers(Shape::of(kObject | kNull));
}

Json TurnControl::session_goal(std::string_view session_id) const {
  std::shared_ptr<goal::Clock> clock;
  {
    std::lock_guard lock(shared_->active_turns_lock);
    if (auto it = shared_->active_turns.find(session_id); it != shared_->active_turns.end()) clock = it->second.goal;
  }
  if (!clock) clock = std::make_shared<goal::Clock>();
  auto read = clock->read(rt_.home(), session_id);
  return read && *read ? goal::to_json(**read) : Json();
}

bool TurnControl::expire_goal(std::string_view session_id, std::string_view turn_id, goal::Clock& clock,
                              const EventSink& events) const {
  std::optional<Json> notice;
  bool stopped = false;
  {
    std::lock_guard collaborators(shared_->collaborator_lock);
    std::lock_guard lock(shared_->active_turns_lock);
    auto it = shared_->active_turns.find(session_id);
    if (it == shared_->active_turns.end() || it->second.turn_id != turn_id) return false;
    if (!clock.due()) return false;
    auto charged = clock.account(rt_.home(), session_id, std::nullopt, false, true);
    if (!charged) {
      std::fprintf(stderr, "%s\n",
                   tovira::platform::text::fill(goal::texts::kTimeoutFailed, charged.error().message()).c_str());
      it->second.stop_turn();
      return false;
    }
    if (*charged && (*charged)->status == "budget_exhausted") {
      it->second.stop_turn();
      notice = work_updated(session_id, goal::to_json(**charged));
      stopped = true;
    }
  }
  if (notice) shared_->timeline.publish(std::move(*notice), events);
  return stopped;
}

}  // namespace tovira_app_server::runtime
