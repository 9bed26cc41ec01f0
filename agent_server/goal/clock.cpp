#include "agent_server/goal/clock.hpp"

#include <limits>
#include <memory>

#include "agent_server/goal/texts.hpp"
#include "agent_server/session_store/store.hpp"
#include "agent_server/turn_store/store.hpp"
#include "platform/async/select.hpp"
#include "platform/async/timer.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::goal {

namespace sqlite = tovira::platform::sqlite;
namespace async = tovira::platform::async;
namespace ptext = tovira::platform::text;

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr const char* kSessionGone = common::texts::kSessionGone;

using Lock = std::unique_lock<std::mutex>;

// The session must exist and not be archived (older databases have no archive column).
std::expected<void, TurnError> require_session(sqlite::Connection& conn, std::string_view session_id) {
  auto archived = TRY_INTERNAL(session_store::has_column(conn, "archived_at"));
  auto st = TRY_INTERNAL(conn.prepare(archived ? "SELECT 1 FROM sessions WHERE id = ? AND archived_at = 0"
                                               : "SELECT 1 FROM sessions WHERE id = ?"));
  TRY_INTERNAL(st.bind(1, session_id));
  if (!TRY_INTERNAL(st.step())) return std::unexpected(TurnError::invalid(kSessionGone));
  return {};
}

// Work of the session that a resume must not race: queued, running or uncertain messages,
// or an execution of unknown outcome.
std::expected<bool, TurnError> recovery_pending(sqlite::Connection& conn, std::string_view session_id) {
  auto st = TRY_INTERNAL(conn.prepare(
      "SELECT EXISTS(SELECT 1 FROM submissions WHERE session_id=?1 AND state IN ('queued','uncertain','running')\n"
      "                         UNION ALL SELECT 1 FROM work_state WHERE session_id=?1 AND kind='execution' AND "
      "json_extract(body,'$.state')='uncertain')"));
  TRY_INTERNAL(st.bind(1, session_id));
  TRY_INTERNAL(st.step());
  return st.i64(0) != 0;
}

bool spent_or_unmetered(const Goal& g) {
  return (g.token_budget != 0 && g.tokens_used >= g.token_budget) ||
         (g.time_budget_ms != 0 && g.elapsed_ms >= g.time_budget_ms) || (g.token_budget != 0 && g.usage_incomplete);
}

// One immediate transaction with the goal read; rolled back unless committed.
struct Frame {
  explicit Frame(sqlite::Connection c) : conn(std::move(c)) {}
  sqlite::Connection conn;
  std::optional<sqlite::Transaction> tx;
  std::optional<Goal> goal;
  bool unreadable = false;
};

// On the heap: the transaction points at the connection beside it, so the pair never moves.
using FramePtr = std::unique_ptr<Frame>;

std::expected<FramePtr, TurnError> open_frame(const Path& home, std::string_view session_id, bool transaction,
                                              bool tolerate_unreadable = false) {
  auto f = std::make_unique<Frame>(TRY(turn::submission_db(home)));
  if (transaction) f->tx.emplace(TRY_INTERNAL(sqlite::Transaction::begin(f->conn, sqlite::Begin::Immediate)));
  auto goal = read_from(f->conn, session_id, &f->unreadable);
  if (!goal) {
    if (!(tolerate_unreadable && f->unreadable)) return std::unexpected(goal.error());
  } else {
    f->goal = std::move(*goal);
  }
  return f;
}

std::expected<void, TurnError> commit(FramePtr& f, std::string_view session_id) {
  if (f->goal) TRY(write(f->conn, session_id, *f->goal));
  TRY_INTERNAL(f->tx->commit());
  return {};
}

}  // namespace

Clock::Clock() : deadline_(std::nullopt), deadline_rx_(deadline_.subscribe()) {}

void Clock::note(bool absent) {
  used_ = true;
  known_absent_ = absent;
}

bool Clock::begin_without_goal() {
  Lock lock(mutex_);
  if (used_) return false;
  used_ = true;
  known_absent_ = true;
  refresh(state_, std::nullopt, true);
  return true;
}

int64_t Clock::running_ms(const State& s, const Goal& g) const {
  if (g.status != "active" || !s.started) return 0;
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *s.started).count();
  return ms < 0 ? 0 : std::min<int64_t>(ms, kMax);
}

void Clock::fold(const State& s, Goal& g) const { g.elapsed_ms = add_sat(g.elapsed_ms, running_ms(s, g)); }

void Clock::publish(std::optional<Instant> when) {
  if (deadline_.borrow() == when) return;
  deadline_.send(when);
}

void Clock::refresh(State& s, const std::optional<Goal>& goal, bool tracking) {
  s.tracking = tracking;
  if (!tracking || !goal || goal->status != "active") {
    s.started.reset();
    s.remaining_ms.reset();
    publish(std::nullopt);
    return;
  }
  s.started = std::chrono::steady_clock::now();
  if (goal->time_budget_ms <= 0) {
    s.remaining_ms.reset();
    publish(std::nullopt);
    return;
  }
  int64_t left = std::max<int64_t>(0, sub_sat(goal->time_budget_ms, goal->elapsed_ms));
  s.remaining_ms = left;
  // Beyond what the clock can represent there is no deadline to keep.
  auto headroom = std::chrono::duration_cast<std::chrono::milliseconds>(Instant::max() - *s.started).count();
  if (left > headroom)
    publish(std::nullopt);
  else
    publish(*s.started + std::chrono::milliseconds(left));
}

Clock::Answer Clock::begin(const Path& home, std::string_view session_id) {
  Lock lock(mutex_);
  std::optional<Goal> goal;
  {
    auto f = TRY(open_frame(home, session_id, false));
    note(!f->goal && !f->unreadable);
    goal = std::move(f->goal);
  }
  refresh(state_, goal, true);
  return goal;
}

Clock::Answer Clock::read(const Path& home, std::string_view session_id) {
  Lock lock(mutex_);
  if (known_absent_) return std::optional<Goal>();
  auto f = TRY(open_frame(home, session_id, false));
  note(!f->goal && !f->unreadable);
  if (f->goal) fold(state_, *f->goal);
  return std::move(f->goal);
}

Clock::Answer Clock::account(const Path& home, std::string_view session_id, std::optional<int64_t> tokens,
                             bool usage_incomplete, bool tracking) {
  Lock lock(mutex_);
  auto f = TRY(open_frame(home, session_id, true));
  note(!f->goal && !f->unreadable);
  if (f->goal) {
    Goal& g = *f->goal;
    fold(state_, g);
    if (g.status == "active") {
      if (tokens)
        g.tokens_used = add_sat(g.tokens_used, *tokens);
      else if (usage_incomplete)
        g.usage_incomplete = true;
      stop_if_limited(g);
    }
  }
  TRY(commit(f, session_id));
  refresh(state_, f->goal, tracking);
  return std::move(f->goal);
}

Clock::Answer Clock::block(const Path& home, std::string_view session_id, int64_t revision) {
  Lock lock(mutex_);
  auto f = TRY(open_frame(home, session_id, true));
  note(!f->goal && !f->unreadable);
  if (f->goal) {
    Goal& g = *f->goal;
    fold(state_, g);
    if (g.status == "active" && g.revision == revision) {
      g.status = "blocked";
      if (g.evidence.empty()) g.evidence = texts::kCheckpoint;
      g.revision = add_sat(g.revision, 1);
    }
  }
  TRY(commit(f, session_id));
  refresh(state_, f->goal, true);
  return std::move(f->goal);
}

Clock::Answer Clock::end(const Path& home, std::string_view session_id, std::optional<std::string> reason) {
  Lock lock(mutex_);
  if (!state_.started) return std::optional<Goal>();
  auto f = TRY(open_frame(home, session_id, true));
  note(!f->goal && !f->unreadable);
  if (f->goal) {
    Goal& g = *f->goal;
    fold(state_, g);
    stop_if_limited(g);
    if (reason && g.status == "active") {
      // The reason goes beside the evidence, never over it: the acceptance record the model
      // gathered survives an interruption.
      g.pause_reason = *reason;
      g.status = "paused";
      g.revision = add_sat(g.revision, 1);
    }
  }
  TRY(commit(f, session_id));
  state_.tracking = false;
  state_.started.reset();
  state_.remaining_ms.reset();
  publish(std::nullopt);
  return std::move(f->goal);
}

Clock::Answer Clock::set(const Path& home, std::string_view session_id, const Json& value, bool tracking,
                         bool by_user) {
  auto read = read_goal(value);
  if (!read) return std::unexpected(TurnError::invalid(texts::kBadGoal));
  if (ptext::trim(read->objective).empty() || ptext::trim(read->acceptance).empty())
    return std::unexpected(TurnError::invalid(texts::kNeedObjective));
  if (read->token_budget < 0 || read->time_budget_ms < 0)
    return std::unexpected(TurnError::invalid(texts::kNegativeBudget));
  TRY(validate_steps(read->steps));

  Lock lock(mutex_);
  // A row that cannot be read would refuse every goal of the session for ever: the user
  // may replace it (the model may not).
  auto f = TRY(open_frame(home, session_id, true, by_user));
  note(!f->goal && !f->unreadable);
  TRY(require_session(f->conn, session_id));
  if (f->goal && f->goal->status != "complete") return std::unexpected(TurnError::invalid(texts::kGoalExists));
  Goal g;
  g.objective = read->objective;
  g.acceptance = read->acceptance;
  g.steps = read->steps;
  g.token_budget = read->token_budget;
  g.time_budget_ms = read->time_budget_ms;
  g.status = "active";
  g.revision = 1;
  f->goal = g;
  TRY(commit(f, session_id));
  known_absent_ = false;
  refresh(state_, f->goal, tracking);
  return std::move(f->goal);
}

Clock::Answer Clock::update(const Path& home, std::string_view session_id, const Update& u, bool by_user,
                            bool tracking) {
  Lock lock(mutex_);
  auto f = TRY(open_frame(home, session_id, true));
  note(!f->goal && !f->unreadable);
  if (f->goal) fold(state_, *f->goal);
  TRY(require_session(f->conn, session_id));
  if (!f->goal) return std::unexpected(TurnError::invalid(texts::kNoGoal));
  Goal& g = *f->goal;
  if (by_user) {
    if (u.token_budget) g.token_budget = *u.token_budget;
    if (u.time_budget_ms) g.time_budget_ms = *u.time_budget_ms;
  } else if (g.status != "active" || u.token_budget || u.time_budget_ms || u.status == "active") {
    return std::unexpected(TurnError::invalid(texts::kModelLimited));
  }
  if (g.token_budget < 0 || g.time_budget_ms < 0) return std::unexpected(TurnError::invalid(texts::kNegativeBudget));
  if (u.steps) {
    TRY(validate_steps(*u.steps));
    g.steps = *u.steps;
  }
  if (u.evidence) g.evidence = std::string(ptext::trim(*u.evidence));
  if (u.status == "active") {
    if (TRY(recovery_pending(f->conn, session_id))) return std::unexpected(TurnError::invalid(texts::kRecoverFirst));
    if (spent_or_unmetered(g)) return std::unexpected(TurnError::invalid(texts::kBudgetSpent));
    g.status = "active";
    g.pause_reason.clear();
  } else if (u.status == "paused" || u.status == "blocked" || u.status == "complete") {
    g.status = u.status;
  } else if (!u.status.empty()) {
    return std::unexpected(TurnError::invalid(texts::kBadStatus));
  }
  if (g.status == "complete") {
    bool all_done = true;
    for (const Step& s : g.steps) all_done = all_done && s.status == "completed";
    if (ptext::trim(g.evidence).empty() || !all_done) return std::unexpected(TurnError::invalid(texts::kCompleteNeeds));
  }
  stop_if_limited(g);
  g.revision = add_sat(g.revision, 1);
  TRY(commit(f, session_id));
  refresh(state_, f->goal, tracking);
  return std::move(f->goal);
}

bool Clock::due() const {
  Lock lock(mutex_);
  if (!state_.started || !state_.remaining_ms) return false;
  return std::chrono::steady_clock::now() - *state_.started >= std::chrono::milliseconds(*state_.remaining_ms);
}

bool Clock::active() const {
  Lock lock(mutex_);
  return state_.started.has_value();
}

bool Clock::tracking() const {
  Lock lock(mutex_);
  return state_.tracking;
}

async::Task<void> Clock::wait_for_deadline() {
  auto rx = deadline_.subscribe();
  for (;;) {
    std::optional<Instant> when = rx.borrow_and_mark();
    if (!when) {
      if (!co_await rx.changed()) co_return;
      continue;
    }
    auto woke = co_await async::with_deadline(rx.changed(), *when);
    if (woke.is_timed_out()) co_return;
    if (woke.is_done() && !woke.value()) co_return;
  }
}

}  // namespace tovira_app_server::goal
