#include "agent_server/goal/goal.hpp"

#include <limits>

#include "agent_server/goal/texts.hpp"
#include "agent_server/session_store/store.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::goal {

namespace json = tovira::platform::json;
namespace sqlite = tovira::platform::sqlite;
namespace ptext = tovira::platform::text;
using tovira::platform::Result;

namespace {

constexpr std::size_t kMaxSteps = 100;

std::string missing(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

// A present member of the record, or none; a key named twice is refused by the strict parser.
const Json* member(const Json& object, std::string_view name) { return json::get(object, name); }

Result<std::string> text_field(const Json& object, std::string_view name, bool null_absent, bool* given = nullptr) {
  const Json* v = member(object, name);
  if (given) *given = false;
  if (!v || (null_absent && v->is_null())) return std::string();
  if (!v->is_string()) return std::unexpected(json::invalid_type(*v, "a string"));
  if (given) *given = true;
  return v->get<std::string>();
}

Result<std::optional<int64_t>> int_field(const Json& object, std::string_view name, bool null_absent) {
  const Json* v = member(object, name);
  if (!v || (null_absent && v->is_null())) return std::optional<int64_t>();
  auto n = json::as_i64(*v);
  if (!n) return std::unexpected(json::invalid_type(*v, "i64"));
  return n;
}

Result<std::vector<Step>> read_steps(const Json& value) {
  if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
  std::vector<Step> steps;
  steps.reserve(value.size());
  for (const Json& item : value) {
    if (!item.is_object()) return std::unexpected(json::invalid_type(item, "struct Step"));
    const Json* text = member(item, "text");
    if (!text) return std::unexpected(missing("text"));
    if (!text->is_string()) return std::unexpected(json::invalid_type(*text, "a string"));
    const Json* status = member(item, "status");
    if (!status) return std::unexpected(missing("status"));
    if (!status->is_string()) return std::unexpected(json::invalid_type(*status, "a string"));
    steps.push_back({text->get<std::string>(), status->get<std::string>()});
  }
  return steps;
}

}  // namespace

int64_t add_sat(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

int64_t sub_sat(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

Result<Goal> read_goal(const Json& value) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "struct Goal"));
  Goal g;
  g.objective = TRY(text_field(value, "objective", false));
  g.acceptance = TRY(text_field(value, "acceptance", false));
  g.status = TRY(text_field(value, "status", false));
  if (const Json* steps = member(value, "steps"); steps && !steps->is_null()) g.steps = TRY(read_steps(*steps));
  g.evidence = TRY(text_field(value, "evidence", false));
  g.token_budget = TRY(int_field(value, "tokenBudget", false)).value_or(0);
  g.time_budget_ms = TRY(int_field(value, "timeBudgetMs", false)).value_or(0);
  if (const Json* v = member(value, "usageIncomplete")) {
    if (!v->is_boolean()) return std::unexpected(json::invalid_type(*v, "a boolean"));
    g.usage_incomplete = v->get<bool>();
  }
  g.tokens_used = TRY(int_field(value, "tokensUsed", false)).value_or(0);
  g.elapsed_ms = TRY(int_field(value, "elapsedMs", false)).value_or(0);
  g.revision = TRY(int_field(value, "revision", false)).value_or(0);
  g.pause_reason = TRY(text_field(value, "pauseReason", true));
  return g;
}

Result<Update> read_update(const Json& value) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "struct Update"));
  Update u;
  if (const Json* status = member(value, "status")) {
    if (!status->is_string()) return std::unexpected(json::invalid_type(*status, "a string"));
    u.status = status->get<std::string>();
  }
  if (const Json* steps = member(value, "steps"); steps && !steps->is_null()) u.steps = TRY(read_steps(*steps));
  bool given = false;
  std::string evidence = TRY(text_field(value, "evidence", true, &given));
  if (given) u.evidence = std::move(evidence);
  u.token_budget = TRY(int_field(value, "tokenBudget", true));
  u.time_budget_ms = TRY(int_field(value, "timeBudgetMs", true));
  return u;
}

Result<Goal> parse_goal(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(std::string(value.error().text()));
  return read_goal(*value);
}

namespace {

// What the model is shown of a goal; the stored record goes on with the budgets.
Json view(const Goal& g) {
  Json steps = Json::array();
  for (const Step& s : g.steps) steps.push_back(Json::object({{"text", s.text}, {"status", s.status}}));
  Json out = Json::object();
  out["objective"] = g.objective;
  out["acceptance"] = g.acceptance;
  out["status"] = g.status;
  out["steps"] = std::move(steps);
  out["evidence"] = g.evidence;
  return out;
}

}  // namespace

Json to_json(const Goal& g) {
  Json out = view(g);
  out["tokenBudget"] = g.token_budget;
  out["timeBudgetMs"] = g.time_budget_ms;
  out["usageIncomplete"] = g.usage_incomplete;
  out["tokensUsed"] = g.tokens_used;
  out["elapsedMs"] = g.elapsed_ms;
  out["revision"] = g.revision;
  if (!g.pause_reason.empty()) out["pauseReason"] = g.pause_reason;
  return out;
}

std::string dump(const Goal& goal) { return json::dump(to_json(goal)); }

std::expected<void, TurnError> validate_steps(const std::vector<Step>& steps) {
  if (steps.size() > kMaxSteps) return std::unexpected(TurnError::invalid(texts::kBadPlan));
  std::size_t in_progress = 0;
  for (const Step& s : steps) {
    bool known = s.status == "pending" || s.status == "in_progress" || s.status == "completed";
    if (ptext::trim(s.text).empty() || !known) return std::unexpected(TurnError::invalid(texts::kBadPlan));
  }
  for (const Step& s : steps) in_progress += s.status == "in_progress";
  if (in_progress > 1) return std::unexpected(TurnError::invalid(texts::kTwoInProgress));
  return {};
}

void stop_if_limited(Goal& g) {
  if (g.status != "active") return;
  bool tokens_spent = g.token_budget > 0 && g.tokens_used >= g.token_budget;
  bool time_spent = g.time_budget_ms > 0 && g.elapsed_ms >= g.time_budget_ms;
  if (tokens_spent || time_spent)
    g.status = "budget_exhausted";
  else if (g.token_budget > 0 && g.usage_incomplete)
    g.status = "paused";
}

std::expected<std::optional<Goal>, TurnError> read_from(sqlite::Connection& conn, std::string_view session_id,
                                                        bool* unreadable) {
  if (unreadable) *unreadable = false;
  auto st = TRY_INTERNAL(conn.prepare("SELECT body FROM work_state WHERE session_id=? AND kind='goal'"));
  TRY_INTERNAL(st.bind(1, session_id));
  bool row = TRY_INTERNAL(st.step());
  if (!row) return std::optional<Goal>();
  auto body = TRY_INTERNAL(st.get_text(0));
  auto goal = parse_goal(body);
  if (!goal) {
    if (unreadable) *unreadable = true;
    return std::unexpected(TurnError::internal(goal.error()));
  }
  return std::optional<Goal>(std::move(*goal));
}

std::expected<void, TurnError> write(sqlite::Connection& conn, std::string_view session_id, const Goal& goal) {
  TRY_INTERNAL(
      conn.execute("INSERT INTO work_state(session_id,kind,body) VALUES(?,'goal',?)\n"
                   "ON CONFLICT(session_id,kind) DO UPDATE SET body=excluded.body",
                   session_id, dump(goal)));
  return {};
}

Result<void> pause_on_open(const std::filesystem::path& home) {
  auto opened = session_store::open_existing_for_write(home);
  if (!opened) return std::unexpected(std::string(opened.error().text()));
  if (!*opened) return {};
  sqlite::Connection& conn = **opened;
  auto st = conn.prepare("SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE name='work_state' AND type='table')");
  if (!st) return std::unexpected(std::string(st.error().text()));
  auto row = st->step();
  if (!row) return std::unexpected(std::string(row.error().text()));
  bool exists = *row && st->i64(0) != 0;
  st->reset();
  if (!exists) return {};
  auto done = conn.execute(
      "UPDATE work_state SET body=json_set(body,'$.status','paused')\n"
      "WHERE kind='goal' AND json_valid(body) AND json_extract(body,'$.status')='active'");
  if (!done) return std::unexpected(std::string(done.error().text()));
  return {};
}

std::string prompt(const Goal& g) {
  std::string out = texts::kPromptHeader;
  out += '\n';
  json::dump_to(out, view(g));
  out += '\n';
  out += g.status == "active" ? texts::kPromptActive : texts::kPromptInactive;
  return out;
}

Json remaining_budget(const Goal& g) {
  Json out = Json::object();
  if (g.token_budget <= 0 || g.usage_incomplete)
    out["tokens"] = nullptr;
  else
    out["tokens"] = std::max<int64_t>(0, sub_sat(g.token_budget, g.tokens_used));
  if (g.time_budget_ms <= 0)
    out["timeMs"] = nullptr;
  else
    out["timeMs"] = std::max<int64_t>(0, sub_sat(g.time_budget_ms, g.elapsed_ms));
  return out;
}

}  // namespace tovira_app_server::goal
