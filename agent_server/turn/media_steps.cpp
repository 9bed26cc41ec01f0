/*
 * Runs the two media steps of a turn, which turn audio attachments and images into text for the
 * main model. Both follow one pattern: emit a started notice, race the work against the stop,
 * store the text with the session, and only then append it to the model's context. The same notice
 * item is emitted again at the end, marked as failed if any part went wrong. The vision step also
 * records token use and charges an active goal, which can itself end the step.
 */
#include "agent_server/turn/media_steps.hpp"

#include "agent_server/chat_model/model.hpp"
#include "agent_server/turn/blocking.hpp"
#include "agent_server/turn/finish.hpp"
#include "agent_server/turn/instructions.hpp"
#include "agent_server/turn/texts.hpp"
#include "platform/async/select.hpp"
#include "platform/log/log.hpp"

namespace tovira_app_server::turn {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;
using tovira::platform::Result;

namespace {

// The caller keeps this object and emits it again on completion, so the started and completed
// events share one id.
Json notice(std::string_view prefix, const char* text, int64_t started_at) {
  Json item = Json::object();
  item["id"] = fresh_id(prefix);
  item["kind"] = "notice";
  item["text"] = text;
  item["startedAt"] = started_at;
  return item;
}

// Returns the reason a goal stops the turn, or nothing if it may go on. A paused goal counts only
// with usageIncomplete true and a budget of at least 1: with a budget of 0, or none, the pause
// yields no text here.
std::optional<std::string> goal_stop_text(const Json& goal) {
  auto status = json::get_str(goal, "status");
  const Json* budget = json::get(goal, "tokenBudget");
  const Json* incomplete = json::get(goal, "usageIncomplete");
  if (status == "paused" && incomplete && incomplete->is_boolean() && incomplete->get<bool>() && budget &&
      json::as_i64(*budget).value_or(0) >= 1)
    return std::string(texts::kGoalUsageIncomplete);
  if (status == "budget_exhausted") return std::string(texts::kGoalBudgetSpent);
  return std::nullopt;
}

}  // namespace

// Works through the references one at a time and in order. The first failure ends the whole step,
// and the text gathered so far is dropped.
async::Task<Result<std::string>> transcribe_attachments(std::shared_ptr<Transcriber> audio, const Path& home,
                                                        std::vector<std::string> references, bool workspace,
                                                        async::Runtime* executor) {
  if (!audio) co_return std::unexpected(std::string(texts::kAudioServiceUnavailable));
  // The pool may finish a step the turn stopped waiting for, so the jobs hold the service.
  auto connect = [audio] { return audio->connect(); };
  auto connected = co_await on_pool(executor, std::move(connect));
  if (!connected) co_return std::unexpected(connected.error());
  std::string joined;
  for (std::size_t i = 0; i < references.size(); ++i) {
    auto load = [audio, home, ref = references[i], workspace] { return audio->load(home, ref, workspace); };
    auto clip = co_await on_pool(executor, std::move(load));
    if (!clip) co_return std::unexpected(clip.error());
    auto text = co_await audio->transcribe(std::move(*clip));
    if (!text) co_return std::unexpected(text.error());
    // Two recordings give a block numbered 1, a blank line and a block numbered 2; no separator is
    // left at either end.
    if (!joined.empty()) joined += "\n\n";
    joined += fill(texts::kAudioBlock, {std::to_string(i + 1), *text});
  }
  co_return joined;
}

async::Task<Result<void>> audio_step(MediaScope scope, std::shared_ptr<Transcriber> audio) {
  Turn& turn = scope.turn;
  int64_t started_at = wall_ms();
  Json item = notice("audio_", texts::kAudioRunning, started_at);
  scope.emitter.item("item/started", item);
  auto raced = co_await async::select(
      scope.stop, transcribe_attachments(std::move(audio), turn.home, turn.audio_paths, false, scope.executor));
  // Interruption is the starting assumption; only a race that ended with the work done replaces
  // it.
  Result<std::string> result = std::unexpected(std::string(texts::kInterrupted));
  if (raced.is_done()) result = std::move(raced).value();
  // A subtraction written as a saturating sum: started at 1000 and now 1500 gives 500.
  item["durationMs"] = saturating_add(wall_ms(), -started_at);
  if (result) {
    // Stored before the model sees it, so the model's context does not hold a transcript that the
    // session lacks. The job copies what it needs from the turn.
    auto job = [home = turn.home, sid = turn.session_id, message = turn.user_message, text = *result] {
      return remember_media_context(home, sid, message, "audioTranscript", text);
    };
    auto stored = co_await on_pool(scope.executor, std::move(job));
    if (stored) {
      item["text"] = texts::kAudioDone;
      turn.model->edits().append_current_context(*result);
      scope.emitter.item("item/completed", item);
      co_return Result<void>();
    }
    // A failed save turns the good transcript into an error, which then takes the common failure
    // path below.
    result = std::unexpected(std::string(texts::kAudioNotSaved));
  }
  item["text"] = result.error().message;
  item["toolFailed"] = true;
  scope.emitter.item("item/completed", item);
  co_return std::unexpected(result.error());
}

async::Task<Result<void>> vision_step(MediaScope scope, VisionDescriber* vision, GoalClock* goal, Totals& totals) {
  Turn& turn = scope.turn;
  // Without a fallback this is a null Json and the model name stays empty. The reference keeps the
  // temporary alive to the end of the function.
  const Json& fallback = turn.vision_fallback ? *turn.vision_fallback : Json();
  std::string model_name(json::get_str(fallback, "model").value_or(""));
  int64_t started_at = wall_ms();
  // The wall clock dates the step, while the steady clock measures its length and is not affected
  // by clock changes.
  auto started = std::chrono::steady_clock::now();
  // Read before the call, so charging depends on whether the goal was active when the step began.
  bool goal_active = goal && goal->active();
  chat_model::TokenUsage usage;
  Json item = notice("vision_", texts::kVisionRunning, started_at);
  scope.emitter.item("item/started", item);

  // This message stands only if there is no describer; once one is called, it gives way to the
  // interruption or the real outcome.
  Result<std::string> result = std::unexpected(std::string(texts::kVisionServiceMissing));
  if (vision) {
    const Json* images = json::get(turn.user_message, "Images");
    Json list = images ? *images : Json::array();
    auto raced = co_await async::select(scope.stop, vision->describe(fallback, list, usage));
    result = std::unexpected(std::string(texts::kInterrupted));
    if (raced.is_done()) result = std::move(raced).value();
  }
  int64_t duration = elapsed_ms(started);
  item["durationMs"] = duration;
  // Runs for failed and interrupted calls too, since tokens may have been used before the end.
  if (auto tokens = usage.settle()) {
    item["usage"] = tokens->to_json();
    totals.add(tokens->input_tokens, tokens->output_tokens, tokens->total_tokens);
  }
  {
    int64_t in = usage.input().value_or(0), out = usage.output().value_or(0);
    std::vector<usage::Event> events;
    // The event is written whatever the outcome, with its last field marking failure. If no total
    // was reported it is the sum, so 900 in and 100 out count as 1000.
    events.push_back(usage::Event{usage::ModelUse{in, out, usage.total().value_or(saturating_add(in, out)), model_name},
                                  "vision", started_at, duration, !result.has_value()});
    auto job = [home = turn.home, sid = turn.session_id, tid = turn.turn_id, events = std::move(events)] {
      return finish_accounted(home, sid, tid, {}, std::nullopt, events);
    };
    auto written = co_await on_pool(scope.executor, std::move(job));
    // A failed usage record is only logged; it does not cost the user the description.
    if (!written) {
      std::string line = fill(texts::kVisionUsageNotStored, {written.error().message});
      tovira::platform::log::write(line);
    }
  }
  std::optional<std::string> error;
  if (!result) error = result.error().message;
  // Only a successful description is charged to the goal. If the usage is not complete, account()
  // is told so through the flag and receives 0 tokens.
  if (!error && goal_active) {
    auto tokens = usage.complete();
    auto charged = goal->account(turn.home, turn.session_id, tokens.has_value(), tokens.value_or(0), true);
    if (!charged) {
      error = charged.error().message;
    } else if (*charged) {
      Json params = Json::object();
      params["goal"] = **charged;
      scope.emitter.emit("session/workUpdated", std::move(params));
      error = goal_stop_text(**charged);
    }
  }
  if (!error) {
    // No error here means that result holds a text, so the dereference is valid.
    auto job = [home = turn.home, sid = turn.session_id, message = turn.user_message, text = *result] {
      return remember_media_context(home, sid, message, "visionDescription", text);
    };
    auto stored = co_await on_pool(scope.executor, std::move(job));
    if (!stored) error = texts::kVisionNotSaved;
  }
  if (!error) {
    item["text"] = texts::kVisionDone;
    turn.model->edits().append_current_context(*result);
    scope.emitter.item("item/completed", item);
    co_return Result<void>();
  }
  // An interruption keeps its plain text; other errors are wrapped together with the model's name.
  // The notice and the returned error carry the same message.
  std::string message = *error == texts::kInterrupted ? *error : fill(texts::kVisionFailed, {model_name, *error});
  item["text"] = message;
  item["toolFailed"] = true;
  scope.emitter.item("item/completed", item);
  co_return std::unexpected(message);
}

}  // namespace tovira_app_server::turn
