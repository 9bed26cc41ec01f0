#include "agent_server/turn/tool_call.hpp"

#include <exception>
#include <set>

#include "agent_server/history/summaries.hpp"
#include "agent_server/turn/blocking.hpp"
#include "agent_server/turn/code_media.hpp"
#include "agent_server/turn/texts.hpp"
#include "agent_server/turn/tool_texts.hpp"
#include "agent_server/turn/tool_routes.hpp"
#include "platform/async/select.hpp"
#include "platform/text/text.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::turn {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;
namespace ptext = tovira::platform::text;
using tovira::platform::Result;

namespace {

// For load_skill the usage row names the skill.
std::string usage_detail(const chat_model::ToolCall& call) {
  if (call.name != "load_skill") return "";
  auto args = json::parse(call.arguments);
  if (!args) return "";
  if (auto name = json::get_str(*args, "name")) return std::string(ptext::trim(*name));
  return "";
}

async::Task<AdapterResult> route(ToolCallScope& scope) {
  for (const ToolRoute& row : tool_routes()) {
    if (scope.from_code_mode ? !row.from_code_mode : !row.from_model) continue;
    if (!row.claims(scope)) continue;
    try {
      co_return co_await row.adapter(scope);
    } catch (const std::exception&) {
      co_return AdapterResult::failure(texts::kToolFailed);
    }
  }
  co_return AdapterResult::failure(texts::kUnknownTool);
}

struct Shortened {
  std::string text;
  std::optional<std::string> retained;
  std::optional<common::Shown> shown;  // the text with its key, when the page may show it translated
};

// Where the rest of a cut output went, for the model.
std::string retention_note(const Result<std::string>& stored, bool complete) {
  if (!stored) return "\nFull output could not be saved. Do not treat this preview as complete.";
  return "\nPartial output: output_id=" + *stored + "; retained_complete=" + (complete ? "true" : "false") +
         ". Use read_tool_output with this output_id and offset=0, then follow nextOffset.";
}

// The preview of a cut output: the part kept, the cut mark, where the rest went; with its key
// for the page. The part kept is the whole text's own when nothing of it was cut, a failure
// behind its prefix, or else shown as it is.
Shortened preview(std::size_t whole, std::string_view cut, const std::optional<common::Shown>& shown,
                  const Result<std::string>& stored, bool complete) {
  std::string note = retention_note(stored, complete);
  common::Shown kept = common::Shown::joined("", 1);
  if (shown && cut.size() == whole)
    kept = *shown;
  else if (shown && shown->key() == texts::kToolFailure && cut.starts_with(texts::kToolFailurePrefix))
    kept = common::Shown(texts::kToolFailure).with(cut.substr(std::string_view(texts::kToolFailurePrefix).size()));
  else
    kept.with(cut);
  Shortened out;
  out.shown = common::Shown::joined("", 3).with(kept).with(common::Shown(texts::kOutputCut)).with(note);
  out.text = std::string(cut) + texts::kOutputCut + note;
  return out;
}

async::Task<Result<std::string>> retain_on_pool(ToolContext& context, std::string text, bool complete) {
  if (!context.retain) co_return std::unexpected(std::string("output retention is not available"));
  auto job = [retain = context.retain, text = std::move(text), complete]() -> Result<std::string> {
    try {
      return retain(text, complete);
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  };
  co_return co_await on_pool(context.executor, std::move(job));
}

async::Task<Shortened> shorten(ToolContext& context, const chat_model::ToolCall& call, std::string text, bool complete,
                               bool from_code_mode, const std::optional<common::Shown>& shown) {
  Shortened out;
  out.shown = shown;
  std::size_t inline_limit = from_code_mode ? kCodeModeInlineLimit : kInlineLimit;
  if (call.name == "read_tool_output") {
    out.text = std::move(text);
    co_return out;
  }
  if (from_code_mode && complete && text.size() > kInlineLimit && text.size() <= kCodeModeInlineLimit) {
    auto stored = co_await retain_on_pool(context, text, true);
    if (stored) out.retained = *stored;
    out.text = std::move(text);
    co_return out;
  }
  if ((!from_code_mode && context.code_mode) || (complete && text.size() <= inline_limit)) {
    out.text = std::move(text);
    co_return out;
  }
  std::size_t preview_limit = from_code_mode ? kCodeModePreviewLimit : kInlineLimit;
  std::string_view cut = cut_output(text, preview_limit);
  if (complete && cut.size() == text.size()) {
    out.text = std::move(text);
    co_return out;
  }
  std::size_t whole = text.size();
  std::string kept(cut);
  auto stored = co_await retain_on_pool(context, std::move(text), complete);
  co_return preview(whole, kept, shown, stored, complete);
}

// The union of the code children's sources, each address once.
std::vector<Json> children_sources(const std::vector<Json>& children) {
  std::vector<Json> out;
  std::set<std::string> seen;
  for (const Json& child : children) {
    const Json* list = json::get(child, "sources");
    if (!list || !list->is_array()) continue;
    for (const Json& s : *list) {
      auto url = json::get_str(s, "url");
      if (!s.is_object() || !url) continue;
      if (!seen.insert(std::string(*url)).second) continue;
      out.push_back(s);
    }
  }
  return out;
}

// The result's key and values for the page: the adapter's, inside the failure prefix when
// the call failed. A failure always has them, however its text was made: one the adapter gave
// without its form (a lower layer's error, a peer's words) is its own key, which the page
// explains from its table of the server's texts or shows as it is. A success has them only
// from the adapter (what a tool read is shown as it is).
std::optional<common::Shown> shown_result(const AdapterResult& result, bool failed) {
  bool given = result.shown && result.shown->text() == result.text;
  if (!failed) return given ? result.shown : std::nullopt;
  common::Shown wrapped(texts::kToolFailure);
  wrapped.with(given ? *result.shown : common::Shown(result.text));
  return wrapped;
}

}  // namespace

async::Task<AdapterResult> raced_text_answer(ToolCallScope& scope,
                                             async::Task<std::optional<tovira::platform::Result<std::string>>> job,
                                             bool stop_cancels) {
  auto raced = co_await async::select(scope.stop, std::move(job));
  if (!raced.is_done()) {
    scope.flags.interrupted = true;
    co_return stop_cancels ? AdapterResult::canceled(texts::kInterrupted) : AdapterResult::failure(texts::kInterrupted);
  }
  std::optional<tovira::platform::Result<std::string>> answer = std::move(raced).value();
  if (!answer) co_return AdapterResult::failure(texts::kToolFailed);
  // A refusal of these tools is a text of the server's (an outside cause is put into one of
  // its templates); what they read is shown as it is.
  if (!*answer) co_return AdapterResult::said(Ending::Failure, common::Shown(answer->error().message));
  co_return AdapterResult::success(std::move(**answer));
}

std::string_view cut_output(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  return text.substr(0, ptext::floor_char_boundary(text, limit));
}

async::Task<ToolOutcome> run_tool(const chat_model::ToolCall& call, ToolContext& context, const Emitter& emitter,
                                  uint64_t& seq, async::CancellationToken stop, ToolFlags& flags, bool from_code_mode) {
  seq += 1;
  int64_t started_ms = wall_ms();
  auto started = std::chrono::steady_clock::now();
  Json item = Json::object();
  item["id"] = fresh_id("tool_");
  item["kind"] = "toolCall";
  item["callId"] = call.id;
  item["toolName"] = call.name;
  item["toolArgs"] = call.arguments;
  item["seq"] = seq;
  item["startedAt"] = started_ms;
  if (!from_code_mode && context.code)
    if (auto title = code_title(call)) item["title"] = std::move(*title);
  emitter.item("item/started", item);

  if (!flags.interrupted && stop.is_cancelled()) flags.interrupted = true;
  bool interrupted_at_start = flags.interrupted;

  AdapterResult result;
  if (interrupted_at_start) {
    result = AdapterResult::failure(texts::kInterrupted);
  } else {
    ToolCallScope scope{call, context, emitter, stop, flags, from_code_mode, item};
    scope.seq = &seq;
    result = co_await route(scope);
  }
  if (!flags.interrupted && stop.is_cancelled()) flags.interrupted = true;

  std::optional<std::string> outcome;
  bool failed = result.ending != Ending::Success;
  if (result.ending == Ending::Declined) outcome = "declined";
  if (result.ending == Ending::Canceled) {
    outcome = "canceled";
    flags.interrupted = true;
  }
  std::optional<common::Shown> shown = shown_result(result, failed);
  std::string text = failed ? std::string(texts::kToolFailurePrefix) + result.text : std::move(result.text);
  if (failed && flags.interrupted && !outcome && !from_code_mode && context.code_mode) outcome = "canceled";

  bool code_run = !from_code_mode && context.code_mode && (call.name == "exec" || call.name == "wait");
  std::vector<Json> code_children = std::move(result.code_children);
  std::vector<Json> sources;
  if (code_run)
    sources = children_sources(code_children);
  else if (!failed)
    sources = history::sources(call.name, text, std::nullopt);

  Shortened shortened = co_await shorten(context, call, std::move(text), result.complete, from_code_mode, shown);
  shown = std::move(shortened.shown);

  ToolOutcome out;
  out.text = std::move(shortened.text);
  out.retained = std::move(shortened.retained);
  out.failed = failed;
  out.previews = std::move(result.previews);
  out.context_changed = result.context_changed;
  out.nested = std::move(result.nested);
  out.input = result.input;
  out.output = result.output;
  out.total = result.total;
  std::string source = result.usage_source.value_or("builtin");
  int64_t duration = std::max<int64_t>(elapsed_ms(started), 0);
  item["toolResult"] = out.text;
  item["toolFailed"] = failed;
  if (outcome) item["approvalOutcome"] = *outcome;
  item["durationMs"] = static_cast<uint64_t>(duration);
  // The page shows the result in the user's language from its key, as long as the text is
  // still the one the key makes (a cut output is shown as it is).
  if (shown && shown->text() == out.text) shown->put(item, "toolResult");

  Json message = Json::object();
  message["ID"] = item["id"];
  message["Role"] = "tool";
  message["Content"] = out.text;
  message["ToolCallID"] = call.id;
  message["At"] = started_ms;
  if (!result.artifacts.empty()) {
    item["artifacts"] = result.artifacts;
    message["artifacts"] = result.artifacts;
  }
  if (!result.content.empty()) item["content"] = result.content;
  if (!sources.empty() || code_run) {
    item["sources"] = sources;
    if (!sources.empty()) message["sources"] = sources;
  }
  emitter.item("item/completed", item);
  if (item.contains("content")) {
    Json content = std::move(item["content"]);
    item.erase("content");
    item["outputContent"] = std::move(content);
  }
  if (!code_children.empty()) item["codeChildren"] = code_children;
  message["sampling"] = std::move(item);
  out.message = std::move(message);
  if (!interrupted_at_start)
    out.usage =
        usage::Event{usage::ToolUse{call.name, std::move(source)}, usage_detail(call), started_ms, duration, failed};
  co_return out;
}

}  // namespace tovira_app_server::turn
