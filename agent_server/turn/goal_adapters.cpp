// The goal clock of the goal store as the turn loop sees it, and the goal tools: reading
// the session's goal, and creating or changing it with the user's approval.
#include <memory>

#include "agent_server/goal/clock.hpp"
#include "agent_server/goal/texts.hpp"
#include "agent_server/turn/loop_services.hpp"
#include "agent_server/turn/sampling.hpp"
#include "agent_server/turn/texts.hpp"
#include "agent_server/turn/tool_routes.hpp"

namespace tovira_app_server::turn {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;
namespace gtexts = goal::texts;

namespace {

GoalClock::Answer as_answer(const goal::Clock::Answer& a) {
  if (!a) return std::unexpected(a.error().message());
  if (!*a) return std::optional<Json>();
  return std::optional<Json>(goal::to_json(**a));
}

class StoreClock final : public GoalClock {
 public:
  explicit StoreClock(std::shared_ptr<goal::Clock> clock) : clock_(std::move(clock)) {}
  bool active() const override { return clock_->active(); }
  Answer read(const Path& home, std::string_view session_id) override {
    return as_answer(clock_->read(home, session_id));
  }
  Answer account(const Path& home, std::string_view session_id, bool usage_reported, int64_t tokens,
                 bool answered) override {
    return as_answer(clock_->account(home, session_id, usage_reported ? std::optional<int64_t>(tokens) : std::nullopt,
                                     !usage_reported && answered, true));
  }
  Answer block(const Path& home, std::string_view session_id, int64_t revision) override {
    return as_answer(clock_->block(home, session_id, revision));
  }
  std::string prompt(const Json& value) const override {
    auto g = goal::read_goal(value);
    return g ? goal::prompt(*g) : goal::prompt(goal::Goal{});
  }
  Json remaining_budget(const Json& value) const override {
    auto g = goal::read_goal(value);
    return goal::remaining_budget(g ? *g : goal::Goal{});
  }
  goal::Clock* store() override { return clock_.get(); }

 private:
  std::shared_ptr<goal::Clock> clock_;
};

Json goal_value(const std::optional<goal::Goal>& g) { return g ? goal::to_json(*g) : Json(); }

}  // namespace

std::shared_ptr<GoalClock> goal_clock(std::shared_ptr<goal::Clock> clock) {
  return std::make_shared<StoreClock>(std::move(clock));
}

async::Task<AdapterResult> goal_adapter(ToolCallScope& scope) {
  ToolContext& ctx = scope.context;
  const std::string& name = scope.call.name;
  // A turn without a clock of its own (no runtime around it) changes the goal through a
  // fresh clock, as a page request does.
  std::shared_ptr<goal::Clock> fresh;
  goal::Clock* clock = ctx.goal ? ctx.goal->store() : nullptr;
  if (!clock) {
    fresh = std::make_shared<goal::Clock>();
    clock = fresh.get();
  }
  if (name == "get_goal") {
    auto read = clock->read(ctx.home, ctx.session_id);
    if (!read) co_return AdapterResult::failure(read.error().message());
    co_return AdapterResult::success(json::dump(goal_value(*read)));
  }

  auto args = json::parse(scope.call.arguments);
  if (!args) co_return AdapterResult::failure(gtexts::kBadGoal);
  bool create = name == "create_goal";
  approval::Policy policy = ctx.approvals->with_policy();
  if (policy == approval::Policy::Never) co_return AdapterResult::failure(gtexts::kUnattended);
  bool asked = policy != approval::Policy::Bypass;
  if (asked) {
    Decision d = co_await ctx.approvals->confirm_tool(create ? gtexts::kCreateTitle : gtexts::kUpdateTitle,
                                                      json::dump(*args), scope.stop);
    if (d == Decision::Declined) co_return AdapterResult::declined(gtexts::kUserDeclined);
    // A canceled ending marks the turn interrupted in the dispatcher.
    if (d == Decision::Canceled) co_return AdapterResult::canceled(texts::kInterrupted);
  }

  std::optional<AdapterResult> outcome;
  std::optional<goal::Goal> stored;
  ctx.approvals->under_policy([&](approval::Policy now) {
    if (ctx.approvals->stopped() || scope.stop.is_cancelled()) {
      outcome = AdapterResult::canceled(texts::kInterrupted);
      return;
    }
    if (now == approval::Policy::Never || (!asked && now != approval::Policy::Bypass)) {
      outcome = AdapterResult::failure(gtexts::kPolicyChanged);
      return;
    }
    goal::Clock::Answer done;
    if (create) {
      done = clock->set(ctx.home, ctx.session_id, *args, true);
    } else {
      auto update = goal::read_update(*args);
      if (!update) {
        outcome = AdapterResult::failure(gtexts::kBadUpdate);
        return;
      }
      done = clock->update(ctx.home, ctx.session_id, *update, false, true);
    }
    if (!done) {
      outcome = AdapterResult::failure(done.error().message());
      return;
    }
    stored = *done;
  });
  if (outcome) co_return std::move(*outcome);
  Json params = Json::object();
  params["goal"] = goal_value(stored);
  scope.emitter.emit("session/workUpdated", std::move(params));
  co_return AdapterResult::success(json::dump(goal_value(stored)));
}

}  // namespace tovira_app_server::turn
