#include "agent_server/turn/run.hpp"

#include "agent_server/chat_model/model.hpp"
#include "agent_server/turn/command_services.hpp"
#include "agent_server/turn/blocking.hpp"
#include "agent_server/turn/finish.hpp"
#include "agent_server/turn/loop.hpp"
#include "agent_server/turn/media_steps.hpp"
#include "agent_server/turn/runtime_state.hpp"
#include "agent_server/turn/sampling.hpp"
#include "agent_server/turn/texts.hpp"
#include "agent_server/turn/code_context.hpp"
#include "agent_server/turn/tool_refresh.hpp"
#include "platform/async/select.hpp"
#include "platform/line_out/line_out.hpp"
#include "platform/result/discard.hpp"

namespace tovira_app_server::turn {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;
using tovira::platform::Result;

namespace {

Json closing(const std::string& session_id, const std::string& turn_id, std::optional<Json> usage,
             const std::optional<std::string>& error, const std::optional<std::string>& code) {
  Json params = Json::object();
  params["sessionId"] = session_id;
  params["turnId"] = turn_id;
  if (usage) params["usage"] = std::move(*usage);
  if (error) {
    params["error"] = *error;
    if (code && usage) params["errorCode"] = *code;
  }
  Json frame = Json::object();
  frame["jsonrpc"] = "2.0";
  frame["method"] = "turn/completed";
  frame["params"] = std::move(params);
  return frame;
}

Json closing(const Turn& turn, std::optional<Json> usage, const std::optional<std::string>& error,
             const std::optional<std::string>& code) {
  return closing(turn.session_id, turn.turn_id, std::move(usage), error, code);
}

Result<void> save_end(const Path& home, const std::string& sid, const std::string& tid, std::span<const Json> messages,
                      std::string_view state, std::span<const usage::Event> events, const ContextUsage* context) {
  auto saved = finish_accounted(home, sid, tid, messages, state, events, context);
  if (!saved) {
    // The submission never stays 'running' behind a failed save, and the usage the round
    // measured is still kept, as when it was stored before the save.
    mark_uncertain(home, sid, tid);
    if (context) save_context_usage(home, sid, *context);
  }
  return saved;
}

async::Task<Result<void>> store_end(async::Runtime* executor, const Turn& turn, std::vector<Json> messages,
                                    std::string state, std::vector<usage::Event> events,
                                    std::optional<ContextUsage> context = std::nullopt) {
  auto job = [home = turn.home, sid = turn.session_id, tid = turn.turn_id, messages = std::move(messages),
              state = std::move(state), events = std::move(events), context = std::move(context)] {
    return save_end(home, sid, tid, messages, state, events, context ? &*context : nullptr);
  };
  co_return co_await on_pool(executor, std::move(job));
}

// The end of a turn whose rounds ran: the final save, "turn/runtime" and the closing
// notification, in one job on the blocking pool. With `closed` set the closing goes to it
// there and then (the runtime's finishing step, which is store work too), so the turn's
// end costs one hand-off to the pool and none back to the io threads before the page hears
// of it. Everything the job touches is its own: the caller may be dropped while it runs.
struct TurnEnd {
  Path home;
  std::string session_id;
  std::string turn_id;
  std::vector<Json> messages;
  std::string state;
  std::vector<usage::Event> events;
  std::optional<ContextUsage> context;
  std::optional<std::string> recorded_error;
  std::optional<std::string> answer_error;  // the last round's failure text, if it failed
  std::optional<std::string> error_code;
  // "turn/runtime", unless the turn answers an outside chat.
  std::optional<Emitter> runtime_to;
  std::shared_ptr<GoalClock> goal;
  // The rounds kept what they streamed: the row goes once the save stored it.
  bool drop_kept = false;
  std::chrono::steady_clock::time_point turn_start;
  uint64_t estimate = 0;
  chat_model::Tokens totals;
  uint64_t window = 0;
  std::function<void(Json)> closed;

  Json operator()() {
    auto saved = save_end(home, session_id, turn_id, messages, state, events, context ? &*context : nullptr);
    std::optional<std::string> final_error;
    if (!saved)
      final_error = save_failed(saved.error().message);
    else if (recorded_error)
      final_error = recorded_error;
    else
      final_error = answer_error;
    if (runtime_to)
      runtime_to->emit("turn/runtime",
                       runtime_state(goal.get(), home, session_id, turn_start, estimate, totals, window));
    Json frame = closing(session_id, turn_id, totals.to_json(), final_error, error_code);
    if (!closed) {
      if (drop_kept) drop_streamed(home, session_id, turn_id);
      return frame;
    }
    closed(std::move(frame));
    if (drop_kept) drop_streamed(home, session_id, turn_id);
    return Json();
  }
};

async::Task<void> store_context_usage(async::Runtime* executor, const Turn& turn, ContextUsage usage) {
  auto job = [home = turn.home, sid = turn.session_id, usage = std::move(usage)] {
    save_context_usage(home, sid, usage);
  };
  co_await on_pool(executor, std::move(job));
}

// The turn ends before any round: submission "uncertain", nothing else stored.
async::Task<Json> early_end(async::Runtime* executor, const Turn& turn, std::string message) {
  auto saved = co_await store_end(executor, turn, {}, "uncertain", {});
  if (!saved) message = save_failed(saved.error().message);
  co_return closing(turn, std::nullopt, message, std::nullopt);
}

}  // namespace

namespace {

// Whether nothing the run does before its first request (audio, image descriptions, a goal,
// a compaction) can change that request. Code Mode only folds the tools, which the request
// sent ahead folds the same way.
bool first_request_settled(const Turn& turn) {
  if (!turn.model || !turn.audio_paths.empty() || turn.vision_fallback || turn.has_goal) return false;
  // Near its window the first round compacts or carries the runtime note (from 70%).
  uint64_t window = static_cast<uint64_t>(std::max<int64_t>(turn.checkpoint.context_window, 0));
  if (window > 0) {
    uint64_t used = std::max(static_cast<uint64_t>(std::max<int64_t>(turn.checkpoint.last_input, 0)),
                             turn.model->request().estimate());
    uint64_t scaled = window > UINT64_MAX / 7 ? UINT64_MAX : window * 7;
    if (used >= scaled / 10) return false;
  }
  return true;
}

}  // namespace

bool send_ahead(Turn& turn, const async::CancellationToken& cancel, McpConfig* mcp) {
  if (!first_request_settled(turn)) return false;
  bool tools = turn.model->record().tools_enabled();
  const McpMounted* mounted = nullptr;
  if (mcp && tools) {
    // A request the mount would change is never sent ahead, only to be thrown away (and
    // billed): it goes only when the servers the run would mount are already connected
    // and current, and then with their tools, the mount done here once.
    auto pooled = mcp->mount_pooled(turn.session_id, turn.mcp_servers);
    if (!pooled) return false;
    mounted = pooled->get();
    turn.mounted_ahead = std::move(*pooled);
  }
  // The run makes its list from the same mount the same way, and finds the request's as it is.
  bool fold = turn.code_mode && tools;
  if (fold || mounted) {
    OfferedList list = offered_list(turn, mounted, fold);
    turn.model->edits().replace_tools(std::move(list.definitions));
    turn.tools_ahead = std::move(list.shown);
  }
  return turn.model->link().send_ahead(cancel);
}

std::function<void(Turn&)> sends_ahead(const async::CancellationToken& cancel, std::shared_ptr<McpConfig> mcp) {
  // Sending ahead only saves time: a request not sent ahead is sent when the turn gets to it.
  return [cancel, mcp](Turn& turn) { tovira::platform::discard(send_ahead(turn, cancel, mcp.get())); };
}

namespace {

// What the turn's commands run with: its policy and sandbox, a reviewer on the turn's model,
// the requests under review and the goal's clock.
std::shared_ptr<CommandServices> command_services(const Turn& turn, const RunContext& ctx, GoalClock* goal) {
  auto svc = std::make_shared<CommandServices>(CommandServices{ctx.runtime, ctx.approval});
  svc->turn_policy = turn.policy;
  svc->user_input = turn.questions;
  svc->sandbox_requested = turn.sandbox;
  svc->network = turn.sandbox_network;
  if (turn.model) {
    svc->reviewer = std::make_shared<chat_model::ChatModel>(turn.model->command_review_client());
    // The turn's own credential is masked in command output like the environment's secrets.
    svc->model_key = turn.model->record().key();
  }
  svc->recent_requests = turn.review_requests;
  svc->goal = goal;
  return svc;
}

// The final save of a turn that ran its rounds to an end: "completed" when its last round
// answered (or its goal stopped it) with nothing recorded against it, else "uncertain".
TurnEnd turn_end(const Turn& turn, RoundState& state, RunContext& ctx, Emitter& emitter,
                 std::chrono::steady_clock::time_point turn_start) {
  bool is_round = std::holds_alternative<chat_model::Round>(state.last);
  bool completed = !state.recorded_error && (is_round || state.goal_stop);
  TurnEnd end;
  end.home = turn.home;
  end.session_id = turn.session_id;
  end.turn_id = turn.turn_id;
  end.messages = std::move(state.messages);
  end.state = completed ? "completed" : "uncertain";
  end.events = std::move(state.events);
  end.context = std::move(state.context_usage);
  end.recorded_error = state.recorded_error;
  if (auto* text = std::get_if<std::string>(&state.last)) end.answer_error = *text;
  end.error_code = state.error_code;
  if (!turn.external_chat) end.runtime_to.emplace(emitter);
  end.goal = ctx.goal;
  end.drop_kept = state.keeper.began();
  end.turn_start = turn_start;
  end.estimate = turn.model->request().estimate();
  end.totals = state.totals.tokens();
  end.window = static_cast<uint64_t>(std::max<int64_t>(turn.checkpoint.context_window, 0));
  end.closed = std::move(ctx.closed);
  return end;
}

}  // namespace

async::Task<Json> run(Turn turn, RunContext ctx) {
  auto turn_start = std::chrono::steady_clock::now();
  Emitter emitter(turn.session_id, turn.turn_id, ctx.events, ctx.deltas);
  chat_model::ChatModel& model = *turn.model;
  GoalClock* goal = ctx.goal.get();
  RoundState state;

  // The turn's first notifications leave in one write of the page's stream; a goal's read
  // from the store lets the first go out on its own rather than wait for the disk.
  std::optional<tovira::platform::line_out::Hold> batch;
  batch.emplace();
  emitter.emit("turn/started", Json::object());
  // Every turn carries a clock; only a session that had a goal when the turn was prepared
  // (or whose goal the clock already times) has one to read.
  if (model.record().tools_enabled() && goal && (turn.has_goal || goal->active())) {
    batch.reset();
    if (auto read = goal->read(turn.home, turn.session_id); read && *read)
      model.edits().append_current_context(goal->prompt(**read));
    batch.emplace();
  }
  Json user_item = user_message_item(turn.user_message, turn.references);
  emitter.item("item/started", user_item);
  emitter.item("item/completed", user_item);
  batch.reset();

  MediaScope media{turn, emitter, ctx.stop, ctx.executor};
  if (!turn.audio_paths.empty()) {
    auto done = co_await audio_step(media, ctx.audio);
    if (!done) co_return co_await early_end(ctx.executor, turn, done.error().message);
  }
  if (turn.vision_fallback) {
    auto done = co_await vision_step(media, ctx.vision.get(), goal, state.totals);
    if (!done) co_return co_await early_end(ctx.executor, turn, done.error().message);
  }
  std::shared_ptr<McpMounted> mounted;
  turn.tools_shown = ctx.runtime.tools_shown;
  if (turn.mounted_ahead) {
    mounted = std::move(*turn.mounted_ahead);
    turn.mounted_ahead.reset();
  } else if (ctx.mcp && model.record().tools_enabled()) {
    // A phone's configuration mounts the servers the session's selection names.
    auto mounting = ctx.mcp->mount(turn.session_id, turn.mcp_servers);
    auto raced = co_await async::select(ctx.stop, std::move(mounting));
    if (!raced.is_done()) co_return co_await early_end(ctx.executor, turn, texts::kInterrupted);
    mounted = std::move(raced).value();
  }
  if (turn.code_mode && model.record().tools_enabled() && ctx.executor)
    turn.code = std::make_shared<CodeContext>(turn.code_state ? *turn.code_state : code_mode::State::make(std::nullopt),
                                              *ctx.executor);
  // Without servers to mount the model's tools stay as prepared (and a request sent ahead
  // stays valid). The list a request sent ahead offers is told as it is, unless it was folded
  // for scripts that cannot run here (or not folded for a turn whose scripts can).
  std::optional<ToolList> ahead = std::exchange(turn.tools_ahead, std::nullopt);
  if (ahead && ahead->catalog.has_value() == (turn.code != nullptr))
    announce_tools(turn, std::move(*ahead), emitter);
  else if (mounted || turn.code || ahead)
    refresh_tools(turn, mounted.get(), model, emitter);

  RoundInputs inputs{turn, emitter,   ctx.stop,      ctx.stopped.get(), ctx.executor,
                     goal, &ctx.mail, mounted.get(), turn_start};
  inputs.approvals = ctx.approvals;
  inputs.session_live = ctx.session_live;
  inputs.collaborators = ctx.collaborators;
  inputs.transcriber = ctx.audio;
  inputs.vision = ctx.vision;
  if (ctx.approval) {
    if (!inputs.approvals) inputs.approvals = page_approvals(ctx.approval, turn.policy, ctx.events);
    inputs.commands = command_services(turn, ctx, goal);
  }
  state.keeper = AnswerKeeper(turn.home, turn.session_id, turn.turn_id, ctx.executor);
  co_await run_rounds(inputs, state);
  if (turn.code) {
    // No script may keep acting after its turn. The notice marks a turn that otherwise
    // looked finished; a turn whose last model request failed keeps that failure's text.
    std::size_t left = co_await turn.code->finish();
    bool answered = std::holds_alternative<chat_model::Round>(state.last);
    if (left > 0 && !state.exited && !state.recorded_error && answered)
      state.recorded_error = std::string(kCodeCellsLeftRunning);
  }

  std::optional<std::string> final_error;
  if (state.exited) {
    state.standby = {};
    if (state.context_usage) co_await store_context_usage(ctx.executor, turn, std::move(*state.context_usage));
    if (state.keeper.began()) {
      auto drop = [home = turn.home, sid = turn.session_id, tid = turn.turn_id] { drop_streamed(home, sid, tid); };
      co_await on_pool(ctx.executor, std::move(drop));
    }
    final_error = state.recorded_error;
  } else {
    TurnEnd end = turn_end(turn, state, ctx, emitter, turn_start);
    if (state.standby) {
      auto saved = ctx.executor->spawn_blocking_on(std::move(state.standby), std::move(end));
      co_return co_await std::move(saved);
    }
    co_return co_await on_pool(ctx.executor, std::move(end));
  }
  if (!turn.external_chat) {
    Json runtime = runtime_state(goal, turn.home, turn.session_id, turn_start, model, state.totals.tokens(),
                                 static_cast<uint64_t>(std::max<int64_t>(turn.checkpoint.context_window, 0)));
    emitter.emit("turn/runtime", std::move(runtime));
  }
  co_return closing(turn, state.totals.tokens().to_json(), final_error, state.error_code);
}

}  // namespace tovira_app_server::turn
