#include "agent_server/chat_model/wire/responses.hpp"

#include "agent_server/chat_model/texts.hpp"
#include "platform/json/json.hpp"

namespace tovira_app_server::chat_model {

namespace json = tovira::platform::json;
using tovira::platform::Result;

namespace {

std::unexpected<std::string> incomplete() { return std::unexpected(std::string(texts::kResponsesIncomplete)); }

std::optional<uint64_t> index_member(const Json& event, std::string_view key) {
  const Json* v = json::get(event, key);
  return v ? json::as_u64(*v) : std::nullopt;
}

}  // namespace

Result<bool> handle_response(const Json& event, bool text_emitted_before, DeltaSink& sink, Round& round) {
  auto type = json::get_str(event, "type");
  if (!type) return false;
  if (*type == "response.output_text.delta" || *type == "response.refusal.delta") {
    if (auto delta = json::get_str(event, "delta"); delta && !delta->empty()) sink.text(*delta);
    return false;
  }
  if (*type == "response.incomplete") return incomplete();
  if (*type != "response.completed") return false;

  const Json* response = json::get(event, "response");
  if (!response) return incomplete();
  const Json* output = json::get(*response, "output");
  if (!output || !output->is_array() || output->empty()) return incomplete();
  if (json::get_str(*response, "status") != std::optional<std::string_view>("completed")) return incomplete();
  if (const Json* error = json::get(*response, "error"); error && !error->is_null()) return incomplete();

  std::string collected;
  for (const Json& item : *output) {
    if (const Json* status = json::get(item, "status"); status && status->is_string() && *status != "completed")
      return incomplete();
    auto item_type = json::get_str(item, "type");
    if (!item_type) return incomplete();
    if (*item_type == "message") {
      if (const Json* content = json::get(item, "content"); content && content->is_array()) {
        for (const Json& part : *content) {
          auto part_type = json::get_str(part, "type");
          std::optional<std::string_view> text;
          if (part_type == std::optional<std::string_view>("output_text"))
            text = json::get_str(part, "text");
          else if (part_type == std::optional<std::string_view>("refusal"))
            text = json::get_str(part, "refusal");
          if (text) collected.append(*text);
        }
      }
    } else if (*item_type == "reasoning") {
      // Its summary belongs to ResponseSummary.
    } else if (*item_type == "function_call") {
      round.tool_calls.push_back(TRY(ToolCall::response(item)));
    } else {
      return incomplete();
    }
  }
  if (!text_emitted_before && !collected.empty()) sink.text(collected);
  if (auto ok = tool_calls::validate(round.tool_calls); !ok) return std::unexpected(ok.error());
  round.output.assign(output->begin(), output->end());
  round.ended_normally = true;
  return true;
}

void hidden_reasoning(const Json& event, bool summary_shown, DeltaSink& sink) {
  auto type = json::get_str(event, "type");
  if (!type) return;
  bool hidden =
      *type == "response.reasoning_text.delta" || (!summary_shown && *type == "response.reasoning_summary_text.delta");
  if (!hidden) return;
  if (auto delta = json::get_str(event, "delta")) sink.hidden(*delta);
}

void ResponseSummary::observe(const Json& event, DeltaSink& sink) {
  auto type = json::get_str(event, "type");
  if (!type) return;
  if (*type == "response.reasoning_summary_text.delta") {
    auto delta = json::get_str(event, "delta");
    if (!delta || delta->empty()) return;
    Position now{index_member(event, "output_index"), index_member(event, "summary_index")};
    if (last_ && *last_ != now) sink.reasoning("\n\n");
    last_ = now;
    sink.reasoning(*delta);
    return;
  }
  if (*type != "response.completed" || last_) return;
  const Json* response = json::get(event, "response");
  if (!response || json::get_str(*response, "status") != std::optional<std::string_view>("completed")) return;
  const Json* output = json::get(*response, "output");
  if (!output || !output->is_array()) return;
  bool first = true;
  for (const Json& item : *output) {
    if (json::get_str(item, "type") != std::optional<std::string_view>("reasoning")) continue;
    const Json* summary = json::get(item, "summary");
    if (!summary || !summary->is_array()) continue;
    for (const Json& part : *summary) {
      if (json::get_str(part, "type") != std::optional<std::string_view>("summary_text")) continue;
      auto text = json::get_str(part, "text");
      if (!text || text->empty()) continue;
      if (!first) sink.reasoning("\n\n");
      first = false;
      sink.reasoning(*text);
    }
  }
}

}  // namespace tovira_app_server::chat_model
