#include "agent_server/turn/loop.hpp"

#include <cstdio>

#include "agent_server/tool_output/tool_output.hpp"

#include "agent_server/agent_tools/tools.hpp"
#include "agent_server/chat_model/model.hpp"
#include "agent_server/turn/blocking.hpp"
#include "agent_server/turn/code_context.hpp"
#include "agent_server/turn/compaction.hpp"
#include "agent_server/context/store.hpp"
#include "agent_server/turn/finish.hpp"
#include "agent_server/turn/instructions.hpp"
#include "agent_server/turn/retry.hpp"
#include "agent_server/turn/runtime_state.hpp"
#include "agent_server/turn/texts.hpp"
#include "agent_server/turn/tool_call.hpp"
#include "agent_server/turn/tool_refresh.hpp"
#include "platform/async/select.hpp"
#include "platform/line_out/line_out.hpp"
#include "platform/log/log.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::turn {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;
using chat_model::ModelError;
using chat_model::Round;
using tovira::platform::Result;

std::string save_failed(std::string_view cause) { return fill(texts::kSaveFailed, {cause}); }

void mark_uncertain(const Path& home, std::string_view session_id, std::string_view turn_id) {
  if (auto marked = finish(home, session_id, turn_id, {}, "uncertain"); !marked)
    report_unmarked(session_id, marked.error().message);
}

namespace {

// The tool context of the turn's calls, kept across rounds so grants of the turn hold.
ToolContext tool_context(const RoundInputs& in) {
  ToolContext ctx;
  ctx.home = in.turn.home;
  ctx.session_id = in.turn.session_id;
  ctx.turn_id = in.turn.turn_id;
  ctx.tools = in.turn.tools ? in.turn.tools : std::make_shared<agent_tools::Tools>();
  ctx.approvals = in.approvals ? in.approvals
                               : policy_only_approvals(in.turn.session_id, in.turn.turn_id, in.turn.policy, in.stopped);
  ctx.sink = in.emitter.sink();
  ctx.executor = in.executor;
  ctx.code_mode = in.turn.code_mode;
  ctx.session_active = in.session_live;
  ctx.commands = in.commands;
  ctx.goal = in.goal;
  ctx.collaborators = in.collaborators;
  ctx.transcriber = in.transcriber;
  ctx.vision = in.vision;
  ctx.schedules = in.turn.schedules;
  ctx.mcp = in.mounted;
  ctx.retain = [home = in.turn.home, session = in.turn.session_id](
                   const std::string& text, bool complete) -> tovira::platform::Result<std::string> {
    auto kept = tool_output::retain(home, session, text, complete);
    if (!kept) return std::unexpected(kept.error());
    return kept->first;
  };
  ctx.code = in.turn.code;
  ctx.skill_catalog = in.turn.skill_catalog;
  ctx.skill_tools = in.turn.skill_tools;
  ctx.plugins = in.turn.plugins;
  ctx.cards = in.turn.cards;
  ctx.images = in.turn.checkpoint.direct_images;
  ctx.computer = in.turn.computer;
  ctx.browser = in.turn.browser;
  ctx.mailbox = in.turn.mailbox;
  ctx.mail_tls = in.turn.mail_tls;
  return ctx;
}

// Reads whether a goal stops the turn after a charge: paused for incomplete usage (with a
// token budget), or out of budget.
std::optional<std::string> goal_stop_text(const Json& goal) {
  auto status = json::get_str(goal, "status");
  const Json* budget = json::get(goal, "tokenBudget");
  const Json* incomplete = json::get(goal, "usageIncomplete");
  if (status == "paused" && incomplete && incomplete->is_boolean() && incomplete->get<bool>() && budget &&
      json::as_i64(*budget).value_or(0) > 0)
    return std::string(texts::kGoalUsageIncomplete);
  if (status == "budget_exhausted") return std::string(texts::kGoalBudgetSpent);
  return std::nullopt;
}

class Rounds {
 public:
  Rounds(RoundInputs in, RoundState& state)
      : in_(in), st_(state), turn_(in.turn), model_(*in.turn.model), emitter_(in.emitter), tools_(tool_context(in)) {}

  async::Task<void> run();

 private:
  struct Sampled {
    tovira::platform::Result<Round> outcome = std::unexpected(std::string());
    std::optional<ModelError> error;  // the last stream error, when the stream ended with one
  };

  uint64_t window() const { return static_cast<uint64_t>(std::max<int64_t>(turn_.checkpoint.context_window, 0)); }
  bool external() const { return turn_.external_chat; }

  template <typename F>
  auto blocking(F job) {
    return on_pool(in_.executor, std::move(job));
  }

  // With `context`, the round's context usage joins the messages' UPDATE (a long
  // conversation's row is rewritten once instead of twice); when the save fails, the usage
  // is still written on its own, as when it was stored before the save.
  async::Task<Result<void>> store(std::vector<Json> messages, std::optional<std::string> state,
                                  std::vector<usage::Event> events, std::optional<ContextUsage> context = {}) {
    auto job = [home = turn_.home, sid = turn_.session_id, tid = turn_.turn_id, messages = std::move(messages),
                state = std::move(state), events = std::move(events), context = std::move(context)] {
      std::optional<std::string_view> s;
      if (state) s = *state;
      auto saved = finish_accounted(home, sid, tid, messages, s, events, context ? &*context : nullptr);
      if (!saved && context) turn::save_context_usage(home, sid, *context);
      return saved;
    };
    co_return co_await blocking(std::move(job));
  }

  async::Task<void> save_context_usage(uint64_t recorded) {
    auto job = [home = turn_.home, sid = turn_.session_id,
                usage = ContextUsage{turn_.checkpoint.model_config, turn_.checkpoint.profile, recorded}] {
      turn::save_context_usage(home, sid, usage);
    };
    co_await blocking(std::move(job));
  }

  // After a failed save the submission must not stay "running"; the mark is a database
  // write, so it runs on the blocking pool like every store step of the turn.
  async::Task<void> mark_uncertain_on_pool() {
    auto job = [home = turn_.home, sid = turn_.session_id, tid = turn_.turn_id] { mark_uncertain(home, sid, tid); };
    co_await blocking(std::move(job));
  }

  // Ends the rounds after marking the submission "uncertain"; `storage_text` is what the
  // turn reports when even that fails.
  async::Task<void> exit_uncertain(std::string text, bool plain_storage_text = false) {
    auto marked = co_await store(std::vector<Json>(), std::string("uncertain"), std::vector<usage::Event>());
    if (!marked) text = plain_storage_text ? marked.error().message : save_failed(marked.error().message);
    st_.recorded_error = std::move(text);
    st_.exited = true;
  }

  CompactionScope compaction_scope() {
    return CompactionScope{turn_.home, emitter_, in_.goal, in_.stopped, in_.stop, st_.totals, in_.executor};
  }

  async::Task<Sampled> sample(uint64_t round, const std::optional<Json>& runtime, bool goal_active,
                              const std::optional<std::string>& round_mail, SamplingAttempt& attempt);
  async::Task<bool> after_tools(const Round& round, const std::string& answer);
  async::Task<bool> goal_follow_up(uint64_t round, const Round& answer, const std::string& text,
                                   const std::optional<Json>& goal);

  // A round's steps, in the order run() takes them.
  async::Task<bool> refresh_mounted(uint64_t round);
  async::Task<bool> checkpoint();
  std::optional<std::string> take_agent_mail();
  std::optional<Json> runtime_for_round(uint64_t round, bool goal_active);
  void ready_for_answer(const Sampled& sampled, bool goal_active);
  uint64_t recorded_input(const Sampled& sampled, const SamplingAttempt& attempt);
  void note_error_code(const Sampled& sampled);
  // The goal as the round left it: charged for the round's tokens when it was active,
  // else read again; or why charging failed.
  struct GoalCharge {
    std::optional<Json> goal;
    std::optional<std::string> error;
  };
  GoalCharge charge_goal(bool goal_active, const SamplingAttempt& attempt, bool answered);
  void check_answer(tovira::platform::Result<Round>& outcome, const GoalCharge& charge, bool goal_active,
                    uint64_t round);
  async::Task<void> keep_context_usage(bool waits, uint64_t recorded, const tovira::platform::Result<Round>& outcome);
  void record_answer(SamplingAttempt& attempt, const tovira::platform::Result<Round>& outcome);

  RoundInputs in_;
  RoundState& st_;
  Turn& turn_;
  chat_model::ChatModel& model_;
  const Emitter& emitter_;
  ToolContext tools_;
};

async::Task<Rounds::Sampled> Rounds::sample(uint64_t round, const std::optional<Json>& runtime, bool goal_active,
                                            const std::optional<std::string>& round_mail, SamplingAttempt& attempt) {
  int retries = 0;
  bool overflow_done = false;
  for (;;) {
    // The stream ends at the turn's interruption, or as soon as the reply passes its cap.
    async::CancellationToken at_cap = in_.stop.child();
    AttemptSink sink{attempt, st_.reply_bytes, emitter_, &at_cap, &st_.keeper};
    const Json* state = runtime ? &*runtime : nullptr;
    auto raced = co_await async::select(at_cap, model_.stream_with_runtime(state, attempt.usage, sink));
    std::expected<Round, ModelError> result = std::unexpected(ModelError::from(texts::kInterrupted));
    if (raced.is_done())
      result = std::move(raced).value();
    else if (attempt.oversize && !in_.stop.is_cancelled())
      result = std::unexpected(ModelError::from(texts::kReplyTooLarge));
    attempt.duration_ms = elapsed_ms(attempt.started);
    if (result) co_return Sampled{std::move(*result), std::nullopt};

    ModelError e = std::move(result).error();
    auto final_text = [&](std::string text) { return Sampled{std::unexpected(std::move(text)), e}; };
    if (attempt.oversize) co_return final_text(e.message());
    bool overflow = !external() && attempt.text.empty() && !overflow_done && st_.compactions < kMaxCompactions &&
                    e.context_overflow();
    std::optional<std::chrono::milliseconds> delay;
    if (retries < kMaxRetries) delay = retry_delay(e, static_cast<uint8_t>(retries + 1));
    if (!delay && !overflow) co_return final_text(e.message());

    if (goal_active && in_.goal) {
      if (auto tokens = goal_tokens(attempt.usage)) {
        attempt.goal_charged = true;
        auto goal = in_.goal->account(turn_.home, turn_.session_id, true, *tokens, false);
        if (!goal) co_return final_text(goal.error().message);
        if (*goal)
          if (auto stop = goal_stop_text(**goal)) co_return final_text(*stop);
      }
    }

    if (overflow) {
      auto compacted = co_await compact(turn_.checkpoint, model_, turn_.user_message, compaction_scope());
      if (!compacted) co_return final_text(compacted.error().message);
      if (!*compacted) co_return final_text(e.message());
      overflow_done = true;
      st_.compactions += 1;
      if (round_mail) model_.edits().append_agent_mail(*round_mail);
      emitter_.item("item/completed", **compacted);
    } else {
      retries += 1;
      attempt.complete(true, emitter_);
      emitter_.item("item/completed", retry_notice(*delay, static_cast<uint32_t>(retries)));
      bool waited = co_await wait_to_retry(*delay, in_.stop);
      if (!waited) co_return final_text(texts::kInterrupted);
    }

    // The failed attempt is closed and its usage stored before the request goes out again.
    attempt.complete(true, emitter_);
    std::vector<usage::Event> failed;
    failed.push_back(attempt.accounting(turn_.model_name, true));
    auto stored = co_await store(std::vector<Json>(), std::nullopt, std::move(failed));
    if (!stored) co_return final_text(save_failed(stored.error().message));
    st_.totals.add(attempt.usage);
    st_.seq += 1;
    attempt = SamplingAttempt::start(turn_.model_name, st_.seq, round, emitter_);
  }
}

async::Task<bool> Rounds::after_tools(const Round& round, const std::string& answer) {
  ToolFlags flags;
  std::vector<std::string> outputs;
  std::vector<std::string> previews;
  outputs.reserve(round.tool_calls.size());
  for (const chat_model::ToolCall& call : round.tool_calls) {
    ToolOutcome done = co_await run_tool(call, tools_, emitter_, st_.seq, in_.stop, flags);
    if (done.failed) model_.edits().note_failed_call(call.id);
    if (done.usage) st_.events.push_back(std::move(*done.usage));
    for (auto& e : done.nested) st_.events.push_back(std::move(e));
    st_.messages.push_back(std::move(done.message));
    outputs.push_back(std::move(done.text));
    for (auto& p : done.previews)
      if (previews.size() < kPreviewsPerRound) previews.push_back(std::move(p));
    st_.totals.add(done.input, done.output, done.total);
    flags.context_changed = flags.context_changed || done.context_changed;
  }
  std::optional<std::string> state;
  if (flags.interrupted) state = "uncertain";
  auto stored = co_await store(std::move(st_.messages), state, std::move(st_.events));
  st_.messages.clear();
  st_.events.clear();
  if (!stored) {
    st_.recorded_error = save_failed(stored.error().message);
    st_.exited = true;
    co_await mark_uncertain_on_pool();
    co_return false;
  }
  if (flags.interrupted) {
    st_.recorded_error = texts::kInterrupted;
    st_.exited = true;
    co_return false;
  }
  if (flags.context_changed) {
    // A read of the stored context; it borrows the model, so it runs here rather than on the pool.
    auto body = project_context(turn_.checkpoint, model_, turn_.home, turn_.session_id, in_.goal, turn_.user_message);
    if (!body) {
      co_await exit_uncertain(body.error().message, true);
      co_return false;
    }
    model_.edits().install_checkpoint(std::move(*body));
    turn_.checkpoint.last_input = 0;
    for (const auto& mail : st_.mail_contexts) model_.edits().append_agent_mail(mail);
    co_return true;
  }
  model_.edits().follow_tools(answer, round, outputs);
  for (const auto& p : previews) model_.edits().attach_generated_preview(p);
  co_return true;
}

async::Task<bool> Rounds::goal_follow_up(uint64_t round, const Round& answer, const std::string& text,
                                         const std::optional<Json>& goal) {
  if (!model_.record().tools_enabled() || !goal || json::get_str(*goal, "status") != "active" || !in_.goal)
    co_return false;
  const Json* rev = json::get(*goal, "revision");
  int64_t revision = rev ? json::as_i64(*rev).value_or(0) : 0;
  bool block = false;
  if (st_.goal_revision == revision) {
    st_.goal_unchanged += 1;
    block = st_.goal_unchanged >= 2;
  } else {
    st_.goal_revision = revision;
    st_.goal_unchanged = 0;
  }
  if (round == kMaxRounds) block = true;
  if (block) {
    auto blocked = in_.goal->block(turn_.home, turn_.session_id, revision);
    if (!blocked) {
      st_.recorded_error = blocked.error().message;
    } else {
      Json params = Json::object();
      params["goal"] = *blocked ? **blocked : Json();
      emitter_.emit("session/workUpdated", std::move(params));
    }
    co_return false;
  }
  std::optional<ContextUsage> usage = std::move(st_.context_usage);
  st_.context_usage.reset();
  auto stored = co_await store(std::move(st_.messages), std::nullopt, std::move(st_.events), std::move(usage));
  st_.messages.clear();
  st_.events.clear();
  if (!stored) {
    st_.recorded_error = save_failed(stored.error().message);
    st_.exited = true;
    co_await mark_uncertain_on_pool();
    co_return false;
  }
  model_.edits().follow_goal(text, answer, in_.goal->prompt(*goal));
  co_return true;
}

// 1. Tools of mounted servers that changed since the last round; false when the turn was
// stopped meanwhile.
async::Task<bool> Rounds::refresh_mounted(uint64_t round) {
  if (round < 2 || !in_.mounted) co_return true;
  auto refreshed = co_await async::select(in_.stop, in_.mounted->refresh());
  if (refreshed.is_cancelled()) {
    co_await exit_uncertain(texts::kInterrupted);
    co_return false;
  }
  if (refreshed.is_done() && refreshed.value()) refresh_tools(turn_, in_.mounted, model_, emitter_);
  co_return true;
}

// 2. Checkpoint; false when compacting failed and ended the rounds.
async::Task<bool> Rounds::checkpoint() {
  if (external() || st_.compactions >= kMaxCompactions || !due(turn_.checkpoint, model_)) co_return true;
  auto compacted = co_await compact(turn_.checkpoint, model_, turn_.user_message, compaction_scope());
  if (!compacted) {
    co_await exit_uncertain(compacted.error().message);
    co_return false;
  }
  if (*compacted) {
    st_.compactions += 1;
    emitter_.item("item/completed", **compacted);
  }
  co_return true;
}

// 3. Mail from sub-agents, which joins the model's messages.
std::optional<std::string> Rounds::take_agent_mail() {
  if (!in_.mail || !*in_.mail) return std::nullopt;
  auto text = (*in_.mail)(turn_.session_id);
  if (!text) return std::nullopt;
  model_.edits().append_agent_mail(*text);
  st_.mail_contexts.push_back(*text);
  return text;
}

// 4.-5. The runtime state, told to the page; the model reads it when it is due.
std::optional<Json> Rounds::runtime_for_round(uint64_t round, bool goal_active) {
  if (external()) return std::nullopt;
  Json state =
      runtime_state(in_.goal, turn_.home, turn_.session_id, in_.turn_start, model_, st_.totals.tokens(), window());
  emitter_.emit("turn/runtime", state);
  if (model_sees_runtime(model_.record().tools_enabled(), goal_active, round, window(), state)) return state;
  return std::nullopt;
}

// What the answer will need is woken while the round's closing work runs.
void Rounds::ready_for_answer(const Sampled& sampled, bool goal_active) {
  if (turn_.code && sampled.outcome &&
      std::any_of(sampled.outcome->tool_calls.begin(), sampled.outcome->tool_calls.end(),
                  [](const chat_model::ToolCall& c) { return c.name == "exec"; }))
    turn_.code->rouse_worker();
  // An answer without tool calls, with no goal or script cells to consult, ends the turn
  // with nothing awaited before the final save: a pool thread is woken for it now, while
  // the round's closing work runs here, and opens the save's connection and transaction
  // meanwhile (nothing between here and the save writes to the store, so nothing waits on
  // that transaction but other writers, for these few microseconds more).
  bool calls = sampled.outcome && !sampled.outcome->tool_calls.empty();
  if (in_.executor && !(in_.goal && (goal_active || in_.goal->active())) && !turn_.code && !calls)
    st_.standby = in_.executor->stand_by(open_ahead(turn_.home));
}

// The request's input tokens as the model reported them, kept for the next checkpoint.
uint64_t Rounds::recorded_input(const Sampled& sampled, const SamplingAttempt& attempt) {
  int64_t input = sampled.outcome && !attempt.oversize ? attempt.usage.input().value_or(0) : 0;
  uint64_t recorded = input >= 1 ? static_cast<uint64_t>(input) : 0;
  turn_.checkpoint.last_input = static_cast<int64_t>(recorded);
  return recorded;
}

void Rounds::note_error_code(const Sampled& sampled) {
  if (sampled.error) {
    auto code = sampled.error->code();
    st_.error_code = code ? std::optional<std::string>(std::string(*code)) : std::nullopt;
  } else {
    st_.error_code.reset();
  }
}

Rounds::GoalCharge Rounds::charge_goal(bool goal_active, const SamplingAttempt& attempt, bool answered) {
  GoalCharge charge;
  if (goal_active && in_.goal) {
    auto tokens = goal_tokens(attempt.usage);
    bool reported = !attempt.goal_charged && tokens.has_value();
    auto charged = in_.goal->account(turn_.home, turn_.session_id, reported, reported ? *tokens : 0, answered);
    if (charged)
      charge.goal = *charged;
    else
      charge.error = charged.error().message;
  } else if (in_.goal && in_.goal->active()) {
    if (auto read = in_.goal->read(turn_.home, turn_.session_id); read && *read) charge.goal = *read;
  }
  if (charge.goal) {
    Json params = Json::object();
    params["goal"] = *charge.goal;
    emitter_.emit("session/workUpdated", std::move(params));
  }
  return charge;
}

// An answer the turn cannot go on with becomes the round's failure: a goal that could not
// be charged or has to stop, a tool an external chat was not offered, too many tool rounds.
void Rounds::check_answer(tovira::platform::Result<Round>& outcome, const GoalCharge& charge, bool goal_active,
                          uint64_t round) {
  const auto& calls = outcome->tool_calls;
  if (charge.error) {
    outcome = std::unexpected(*charge.error);
  } else if (auto stop = goal_active && charge.goal ? goal_stop_text(*charge.goal) : std::nullopt) {
    outcome = std::unexpected(*stop);
    st_.goal_stop = true;
  } else if (external() && !calls.empty() &&
             std::any_of(calls.begin(), calls.end(), [&](const chat_model::ToolCall& c) {
               const auto& allowed = turn_.external_tool_names;
               return std::find(allowed.begin(), allowed.end(), c.name) == allowed.end();
             })) {
    outcome = std::unexpected(std::string(texts::kExternalTool));
  } else {
    bool goal_on = charge.goal && json::get_str(*charge.goal, "status") == "active" && model_.record().tools_enabled();
    uint64_t limit = goal_on ? kGoalToolRoundLimit : kToolRoundLimit;
    if (!calls.empty() && round >= limit) outcome = std::unexpected(std::string(texts::kToolRounds));
  }
}

// A round that goes on to tools saves its context usage now; any other leaves it to the
// next save of its messages.
async::Task<void> Rounds::keep_context_usage(bool waits, uint64_t recorded,
                                             const tovira::platform::Result<Round>& outcome) {
  if (!waits) co_return;
  ContextUsage usage{turn_.checkpoint.model_config, turn_.checkpoint.profile, recorded};
  if (outcome && !outcome->tool_calls.empty())
    co_await save_context_usage(usage.input);
  else
    st_.context_usage = std::move(usage);
}

// 9. The assistant record and the attempt's usage.
void Rounds::record_answer(SamplingAttempt& attempt, const tovira::platform::Result<Round>& outcome) {
  st_.totals.add(attempt.usage);
  st_.events.push_back(attempt.accounting(turn_.model_name, !outcome.has_value()));
  Json record = Json::object();
  record["ID"] = attempt.message_id;
  record["Role"] = "assistant";
  record["Content"] = attempt.text;
  record["At"] = attempt.start_ms;
  if (outcome) {
    if (!outcome->tool_calls.empty()) {
      attempt.detail["toolCalls"] = outcome->tool_calls.size();
      record["ToolCalls"] = chat_model::tool_calls::to_json(outcome->tool_calls);
    }
    if (auto provider = model_.request().state(*outcome)) record["providerState"] = std::move(*provider);
  }
  {
    // The round's closing items leave in one write.
    tovira::platform::line_out::Hold closing;
    attempt.complete(!outcome.has_value(), emitter_);
  }
  record["sampling"] = attempt.detail;
  if (!attempt.text.empty() || !attempt.reasoning.empty() || record.contains("ToolCalls"))
    st_.messages.push_back(std::move(record));
}

async::Task<void> Rounds::run() {
  for (uint64_t r = 1; r <= kMaxRounds; ++r) {
    bool refreshed = co_await refresh_mounted(r);
    if (!refreshed) co_return;
    bool checked = co_await checkpoint();
    if (!checked) co_return;
    std::optional<std::string> round_mail = take_agent_mail();
    // 4.-5. Goal clock and runtime state. The round's opening notifications leave in one
    // write of the page's stream, released before the request is awaited.
    std::optional<tovira::platform::line_out::Hold> batch;
    batch.emplace();
    st_.seq += 1;
    bool goal_active = in_.goal && in_.goal->active();
    std::optional<Json> runtime = runtime_for_round(r, goal_active);
    // 6.-7. Sampling with its retries.
    SamplingAttempt attempt = SamplingAttempt::start(turn_.model_name, st_.seq, r, emitter_);
    batch.reset();
    Sampled sampled = co_await sample(r, runtime, goal_active, round_mail, attempt);
    ready_for_answer(sampled, goal_active);

    // 8. Result checks.
    uint64_t recorded = recorded_input(sampled, attempt);
    // A round without tool calls leaves its context usage to the next save of its messages:
    // the final save, or the save before a goal's next round. That save writes it in its own
    // transaction, in the same UPDATE of the session row: one commit instead of two, and
    // nothing reads the record in between (the goal's charge and read touch only the goal's
    // row). A turn with script cells still running, which may act on the stored context
    // before the turn ends, saves it now.
    const bool usage_waits =
        !turn_.code || turn_.code->with_cells([](const code_mode::Cells& cells) { return cells.parked() == 0; });
    if (!usage_waits) co_await save_context_usage(recorded);
    note_error_code(sampled);
    tovira::platform::Result<Round> outcome = std::move(sampled.outcome);
    if (attempt.oversize) outcome = std::unexpected(std::string(texts::kReplyTooLarge));
    GoalCharge charge = charge_goal(goal_active, attempt, outcome.has_value());
    st_.goal_stop = false;
    if (outcome) check_answer(outcome, charge, goal_active, r);
    co_await keep_context_usage(usage_waits, recorded, outcome);

    record_answer(attempt, outcome);
    if (!outcome) {
      st_.last = outcome.error().message;
      co_return;
    }
    st_.last = *outcome;
    const Round& answer = std::get<Round>(st_.last);
    if (!answer.tool_calls.empty()) {
      bool go_on = co_await after_tools(answer, attempt.text);
      if (!go_on) co_return;
      continue;
    }
    bool follow = co_await goal_follow_up(r, answer, attempt.text, charge.goal);
    if (!follow) co_return;
  }
}

}  // namespace

async::Task<void> run_rounds(RoundInputs in, RoundState& state) {
  Rounds rounds(in, state);
  co_await rounds.run();
}

}  // namespace tovira_app_server::turn
