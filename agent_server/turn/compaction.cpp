#include "agent_server/turn/compaction.hpp"

#include "agent_server/chat_model/model.hpp"
#include "agent_server/session_store/store.hpp"
#include "agent_server/turn/blocking.hpp"
#include "agent_server/context/store.hpp"
#include "agent_server/turn/finish.hpp"
#include "agent_server/turn/retry.hpp"
#include "agent_server/turn_store/store.hpp"
#include "agent_server/turn/texts.hpp"
#include "agent_server/turn/wire.hpp"
#include "platform/async/select.hpp"

namespace tovira_app_server::turn {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;
using chat_model::ModelError;
using tovira::platform::Result;

namespace {

Result<context::Snapshot> read_working_context(const Path& home, std::string_view session_id, const char* missing) {
  auto conn = session_store::open_read(home);
  if (!conn) return std::unexpected(conn.error().message);
  if (!*conn) return std::unexpected(std::string(missing));
  auto snap = context::snapshot(**conn, session_id);
  if (!snap) return std::unexpected(snap.error().message());
  return std::move(*snap);
}

const Json* find_by_id(const std::vector<Json>& messages, std::string_view id) {
  for (const Json& m : messages)
    if (json::get_str(m, "ID") == id) return &m;
  return nullptr;
}

// The turn's input as it stands in the stored message: the text sent, the image
// description and transcript the media steps stored, and the goal block.
Result<std::string> input_text(const Checkpoint& checkpoint, const Json& stored, GoalClock* goal, const Path& home,
                               std::string_view session_id) {
  std::string text = checkpoint.turn_text;
  if (auto d = json::get_str(stored, "visionDescription")) text.append("\n\n").append(*d);
  if (auto a = json::get_str(stored, "audioTranscript")) text.append("\n\n").append(*a);
  if (goal) {
    auto read = goal->read(home, session_id);
    if (!read) return std::unexpected(read.error());
    if (*read) text.append("\n\n").append(goal->prompt(**read));
  }
  return text;
}

std::vector<std::string> stored_images(const Json& stored) {
  std::vector<std::string> out;
  if (const Json* images = json::get(stored, "Images"); images && images->is_array())
    for (const Json& i : *images)
      if (i.is_string()) out.push_back(i.get<std::string>());
  return out;
}

Result<Json> rebuilt_body(const Checkpoint& checkpoint, const chat_model::ChatModel& model, const Json& history,
                          const std::string& text, const std::vector<std::string>& images,
                          const std::optional<std::string>& current_id) {
  auto wire = wire_messages(history, checkpoint.instructions, text, images, checkpoint.direct_images,
                            checkpoint.profile, current_id);
  if (!wire) return std::unexpected(wire.error().message());
  return model.request().compacted_body(std::move(*wire));
}

Json as_array(const std::vector<Json>& list) {
  Json out = Json::array();
  for (const Json& m : list) out.push_back(m);
  return out;
}

bool goal_stops(const Json& goal, std::string& message) {
  auto status = json::get_str(goal, "status");
  const Json* budget = json::get(goal, "tokenBudget");
  const Json* incomplete = json::get(goal, "usageIncomplete");
  if (status == "paused" && incomplete && incomplete->is_boolean() && incomplete->get<bool>() && budget &&
      json::as_i64(*budget).value_or(0) > 0) {
    message = texts::kGoalUsageIncomplete;
    return true;
  }
  if (status == "budget_exhausted") {
    message = texts::kGoalBudgetSpent;
    return true;
  }
  return false;
}

}  // namespace

bool due(const Checkpoint& checkpoint, const chat_model::ChatModel& model) {
  uint64_t window = static_cast<uint64_t>(std::max<int64_t>(checkpoint.context_window, 0));
  if (window == 0) return false;
  uint64_t threshold = (window > UINT64_MAX / 9 ? UINT64_MAX : window * 9) / 10;
  uint64_t used =
      std::max(static_cast<uint64_t>(std::max<int64_t>(checkpoint.last_input, 0)), model.request().estimate());
  return used >= threshold;
}

uint64_t summary_output_cap(uint64_t window) {
  if (window == 0) return 4096;
  return std::clamp<uint64_t>(window / 8, 128, 4096);
}

uint64_t excerpt_budget(uint64_t window) {
  if (window == 0) return 4000;
  return std::clamp<uint64_t>(window / 3, 256, 30000);
}

Json compaction_notice() {
  Json notice = Json::object();
  notice["id"] = fresh_id("notice_");
  notice["kind"] = "notice";
  notice["text"] = texts::kCompacted;
  notice["at"] = wall_ms();
  return notice;
}

async::Task<CompactOutcome> compact(Checkpoint& checkpoint, chat_model::ChatModel& model, const Json& current_message,
                                    CompactionScope scope) {
  const std::string session_id = scope.emitter.session_id();
  const std::string turn_id = scope.emitter.turn_id();
  auto read_job = [home = scope.home, session_id] {
    return read_working_context(home, session_id, texts::kNoSessionDatabase);
  };
  auto working = co_await on_pool(scope.executor, std::move(read_job));
  if (!working) co_return std::unexpected(working.error());
  const std::vector<Json>& messages = working->messages;

  auto current_id = json::get_str(current_message, "ID");
  if (!current_id) co_return std::unexpected(std::string(texts::kMessageIdMissing));
  std::string id(*current_id);
  const Json* current = find_by_id(messages, id);
  if (!current) co_return std::unexpected(std::string(texts::kCurrentMessageUnreadable));
  bool anything = false;
  for (const Json& m : messages) {
    if (json::get_str(m, "ID") == std::string_view(id)) continue;
    auto role = json::get_str(m, "Role");
    if (role == "user" || role == "assistant" || role == "tool") anything = true;
  }
  if (!anything) co_return std::optional<Json>();

  uint64_t window = static_cast<uint64_t>(std::max<int64_t>(checkpoint.context_window, 0));
  uint64_t before = model.request().estimate();
  bool goal_active = scope.goal && scope.goal->active();
  uint64_t cap = summary_output_cap(window);
  std::optional<std::string> excerpt;
  uint32_t retries = 0;
  std::string model_name(json::get_str(checkpoint.profile, "model").value_or(""));

  std::string summary;
  for (;;) {
    int64_t started_ms = wall_ms();
    auto started = std::chrono::steady_clock::now();
    chat_model::TokenUsage usage;
    auto raced = co_await async::select(scope.stop, model.summarize(excerpt, cap, usage));
    std::expected<std::string, ModelError> outcome = std::unexpected(ModelError::from(texts::kInterrupted));
    if (raced.is_done()) outcome = std::move(raced).value();

    scope.totals.add(usage);
    int64_t in = usage.input().value_or(0), out = usage.output().value_or(0);
    usage::Event event{usage::ModelUse{in, out, usage.total().value_or(saturating_add(in, out)), model_name}, "compact",
                       started_ms, elapsed_ms(started), !outcome.has_value()};
    auto write_job = [home = scope.home, session_id, turn_id, event] {
      return finish_accounted(home, session_id, turn_id, {}, std::nullopt, std::span<const usage::Event>(&event, 1));
    };
    auto written = co_await on_pool(scope.executor, std::move(write_job));
    if (!written) co_return std::unexpected(written.error().message);
    if (goal_active) {
      auto tokens = goal_tokens(usage);
      auto goal =
          scope.goal->account(scope.home, session_id, tokens.has_value(), tokens.value_or(0), outcome.has_value());
      if (!goal) co_return std::unexpected(goal.error());
      std::string stop_text;
      if (*goal && goal_stops(**goal, stop_text)) co_return std::unexpected(stop_text);
    }

    if (outcome) {
      summary = std::move(*outcome);
      break;
    }
    const ModelError& e = outcome.error();
    if (e.context_overflow() && !excerpt) {
      excerpt = context::history_excerpt(messages, excerpt_budget(window));
      continue;
    }
    if (e.retryable() && retries < static_cast<uint32_t>(kMaxRetries)) {
      ++retries;
      auto delay = retry_delay(e, static_cast<uint8_t>(retries)).value_or(std::chrono::milliseconds(0));
      Json params = Json::object();
      params["sessionId"] = session_id;
      params["turnId"] = turn_id;
      params["item"] = retry_notice(delay, retries);
      Json frame = Json::object();
      frame["jsonrpc"] = "2.0";
      frame["method"] = "item/completed";
      frame["params"] = std::move(params);
      if (scope.emitter.sink()) scope.emitter.sink()(std::move(frame));
      bool waited = co_await wait_to_retry(delay, scope.stop);
      if (!waited) co_return std::unexpected(std::string(texts::kInterrupted));
      continue;
    }
    co_return std::unexpected(e.message());
  }

  if (scope.stopped && scope.stopped->load()) co_return std::unexpected(std::string(texts::kInterrupted));
  std::vector<Json> rebuilt = context::previous_messages(messages, id, window, summary);
  auto text = input_text(checkpoint, *current, scope.goal, scope.home, session_id);
  if (!text) co_return std::unexpected(text.error());
  auto body = rebuilt_body(checkpoint, model, as_array(rebuilt), *text, stored_images(*current), std::nullopt);
  if (!body) co_return std::unexpected(body.error());
  uint64_t after = chat_model::estimate_value(*body);
  if (after >= before) co_return std::optional<Json>();
  rebuilt.push_back(*current);
  auto save_job = [home = scope.home, session_id, rebuilt = std::move(rebuilt), before, after] {
    return context::save_compaction(home, session_id, rebuilt, before, after);
  };
  auto saved = co_await on_pool(scope.executor, std::move(save_job));
  if (!saved) co_return std::unexpected(saved.error().message());
  model.edits().install_checkpoint(std::move(*body));
  checkpoint.last_input = 0;
  co_return std::optional<Json>(compaction_notice());
}

Result<Json> project_context(const Checkpoint& checkpoint, const chat_model::ChatModel& model, const Path& home,
                             std::string_view session_id, GoalClock* goal, const Json& current_message) {
  auto working = read_working_context(home, session_id, kNoSuchSession);
  if (!working) return std::unexpected(working.error());
  auto current_id = json::get_str(current_message, "ID");
  if (!current_id) return std::unexpected(std::string(texts::kCurrentMessageWithoutId));
  const Json* current = find_by_id(working->messages, *current_id);
  if (!current) return std::unexpected(std::string(texts::kCurrentMessageOutside));
  auto text = TRY(input_text(checkpoint, *current, goal, home, session_id));
  return rebuilt_body(checkpoint, model, as_array(working->messages), text, stored_images(*current),
                      std::string(*current_id));
}

}  // namespace tovira_app_server::turn
