// A session's persistent goal: the record with its plan, evidence, budgets and counters,
// its row in the sessions database ("work_state", kind "goal"), the plan check, the budget
// rule, the start-up pause, and the two views the turn loop gives the model (the prompt
// block and the remaining budget).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent_server/turn_error/error.hpp"
#include "platform/json/json.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::goal {

using Json = tovira::platform::json::Json;
using turn::TurnError;

struct Step {
  std::string text;
  std::string status;
  bool operator==(const Step&) const = default;
};

struct Goal {
  std::string objective;
  std::string acceptance;
  std::string status;
  std::vector<Step> steps;
  std::string evidence;
  int64_t token_budget = 0;
  int64_t time_budget_ms = 0;
  bool usage_incomplete = false;
  int64_t tokens_used = 0;
  int64_t elapsed_ms = 0;
  int64_t revision = 0;
  // Why the goal was last paused by the end of a failed or interrupted turn. Kept apart from
  // `evidence`, so an interruption never overwrites the acceptance record the model gathered.
  // Written after `revision`, and only when set.
  std::string pause_reason;
  bool operator==(const Goal&) const = default;
};

// A partial change; an empty status means none.
struct Update {
  std::string status;
  std::optional<std::vector<Step>> steps;
  std::optional<std::string> evidence;
  std::optional<int64_t> token_budget;
  std::optional<int64_t> time_budget_ms;
};

// Readers of the three records from a parsed value (duplicate keys are refused by the
// strict parser the callers use); the message names what was expected.
tovira::platform::Result<Goal> read_goal(const Json& value);
tovira::platform::Result<Update> read_update(const Json& value);
// Parses text strictly (duplicate keys refused, nothing after the value) and reads a goal.
tovira::platform::Result<Goal> parse_goal(std::string_view text);

// The goal as the page, the model and the store see it: the keys in their fixed order.
Json to_json(const Goal& goal);
std::string dump(const Goal& goal);

std::expected<void, TurnError> validate_steps(const std::vector<Step>& steps);
// An "active" goal whose budget is spent becomes "budget_exhausted"; one with a token
// budget and incomplete usage becomes "paused".
void stop_if_limited(Goal& goal);

// The stored goal of a session; none without a row. An unreadable body is an internal
// failure; `unreadable` (when given) tells that case apart from a database failure.
std::expected<std::optional<Goal>, TurnError> read_from(tovira::platform::sqlite::Connection& conn,
                                                        std::string_view session_id, bool* unreadable = nullptr);
std::expected<void, TurnError> write(tovira::platform::sqlite::Connection& conn, std::string_view session_id,
                                     const Goal& goal);
// Pauses every "active" goal of the agent home's sessions database; called once at start.
tovira::platform::Result<void> pause_on_open(const std::filesystem::path& home);

// The goal block for the model: a header, the goal as compact JSON, one instruction line.
std::string prompt(const Goal& goal);
// {"tokens", "timeMs"}: what is left of each budget, null where none is set (or unknown).
Json remaining_budget(const Goal& goal);

// Saturating arithmetic of the counters.
int64_t add_sat(int64_t a, int64_t b);
int64_t sub_sat(int64_t a, int64_t b);

}  // namespace tovira_app_server::goal
