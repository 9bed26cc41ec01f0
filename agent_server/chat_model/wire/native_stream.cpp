#include "agent_server/chat_model/wire/native.hpp"
#include "agent_server/chat_model/texts.hpp"
#include "platform/crypto/crypto.hpp"

namespace tovira_app_server::chat_model::native {

namespace json = tovira::platform::json;
using tovira::platform::Result;

namespace {

std::unexpected<std::string> anthropic_incomplete() {
  return std::unexpected(std::string(texts::kAnthropicIncomplete));
}
std::unexpected<std::string> gemini_incomplete() { return std::unexpected(std::string(texts::kGeminiIncomplete)); }

struct DeltaRow {
  std::string_view block;
  std::string_view delta;
  std::string_view key;
};
constexpr DeltaRow kDeltaRows[] = {
    {"text", "text_delta", "text"},
    {"thinking", "thinking_delta", "thinking"},
    {"thinking", "signature_delta", "signature"},
};

bool is_true(const Json* v) { return v && *v == Json(true); }

}  // namespace

Result<AnthropicBlock*> open_block(std::map<uint64_t, AnthropicBlock>& blocks, const Json& event) {
  const Json* index_value = json::get(event, "index");
  auto index = index_value ? json::as_u64(*index_value) : std::nullopt;
  if (!index) return anthropic_incomplete();
  auto it = blocks.find(*index);
  if (it == blocks.end() || it->second.stopped) return anthropic_incomplete();
  return &it->second;
}

Result<uint64_t> add_bytes(uint64_t count, uint64_t delta) {
  uint64_t sum;
  if (__builtin_add_overflow(count, delta, &sum)) sum = UINT64_MAX;
  if (sum > kMaxNativeBytes) return std::unexpected(std::string(texts::kNativeTooLarge));
  return sum;
}

Result<bool> AnthropicStream::apply(const Json& event, DeltaSink& sink, Round& round) {
  auto type = json::get_str(event, "type");
  if (!type) return false;

  if (*type == "message_start") {
    if (started_) return anthropic_incomplete();
    started_ = true;
    return false;
  }

  if (*type == "content_block_start") {
    const Json* index_value = json::get(event, "index");
    auto index = index_value ? json::as_u64(*index_value) : std::nullopt;
    if (!index) return anthropic_incomplete();
    if (!started_ || stop_reason_ || blocks_.contains(*index) || blocks_.size() >= kMaxBlocks)
      return anthropic_incomplete();
    const Json* block = json::get(event, "content_block");
    auto kind = block ? json::get_str(*block, "type") : std::nullopt;
    if (!kind || (*kind != "text" && *kind != "thinking" && *kind != "tool_use" && *kind != "redacted_thinking"))
      return std::unexpected(std::string(texts::kAnthropicBlock));
    if (*kind == "text") {
      auto text = json::get_str(*block, "text");
      if (!text) return anthropic_incomplete();
      sink.text(*text);
    }
    if (*kind == "thinking")
      if (auto thinking = json::get_str(*block, "thinking")) sink.hidden(*thinking);
    output_bytes_ = TRY(add_bytes(output_bytes_, json::dump(*block).size()));
    blocks_.emplace(*index, AnthropicBlock{std::string(), *block, false});
    ++open_blocks_;
    return false;
  }

  if (*type == "content_block_delta") {
    AnthropicBlock* block = TRY(open_block(blocks_, event));
    const Json* delta = json::get(event, "delta");
    auto block_type = json::get_str(block->content_block, "type");
    auto delta_type = delta ? json::get_str(*delta, "type") : std::nullopt;
    if (block_type == std::optional<std::string_view>("tool_use") &&
        delta_type == std::optional<std::string_view>("input_json_delta")) {
      auto fragment = json::get_str(*delta, "partial_json");
      if (!fragment) return anthropic_incomplete();
      if (block->partial_json.size() + fragment->size() > tool_calls::kMaxArguments)
        return std::unexpected(std::string(texts::kToolInputTooLarge));
      output_bytes_ = TRY(add_bytes(output_bytes_, fragment->size()));
      block->partial_json.append(*fragment);
      return false;
    }
    if (!block_type || !delta_type) return anthropic_incomplete();
    const DeltaRow* row = nullptr;
    for (const auto& r : kDeltaRows)
      if (r.block == *block_type && r.delta == *delta_type) row = &r;
    if (!row) return anthropic_incomplete();
    auto fragment = json::get_str(*delta, row->key);
    if (!fragment) return anthropic_incomplete();
    output_bytes_ = TRY(add_bytes(output_bytes_, fragment->size()));
    std::string key(row->key);
    Json& member = block->content_block[key];
    if (member.is_string())
      member.get_ref<std::string&>().append(*fragment);
    else
      member = std::string(*fragment);
    if (row->delta == "text_delta") sink.text(*fragment);
    if (row->delta == "thinking_delta") sink.hidden(*fragment);
    return false;
  }

  if (*type == "content_block_stop") {
    AnthropicBlock* block = TRY(open_block(blocks_, event));
    if (!block->partial_json.empty()) {
      auto input = json::parse(block->partial_json);
      if (!input) return anthropic_incomplete();
      block->content_block["input"] = std::move(*input);
    }
    block->stopped = true;
    --open_blocks_;
    return false;
  }

  if (*type == "message_delta") {
    if (!started_ || open_blocks_ != 0) return anthropic_incomplete();
    if (const Json* delta = json::get(event, "delta"))
      if (auto reason = json::get_str(*delta, "stop_reason")) stop_reason_ = std::string(*reason);
    return false;
  }

  if (*type == "message_stop") {
    if (!stop_reason_ || !started_ || open_blocks_ != 0) return anthropic_incomplete();
    const std::string& reason = *stop_reason_;
    if (reason != "end_turn" && reason != "tool_use" && reason != "stop_sequence" && reason != "refusal")
      return anthropic_incomplete();
    auto blocks = std::move(blocks_);
    blocks_.clear();
    for (auto& [_, block] : blocks) {
      if (json::get_str(block.content_block, "type") == std::optional<std::string_view>("tool_use")) {
        const Json* input = json::get(block.content_block, "input");
        auto id = json::get_str(block.content_block, "id");
        auto name = json::get_str(block.content_block, "name");
        if (!input || !input->is_object() || !id || !name) return anthropic_incomplete();
        round.tool_calls.push_back(ToolCall{std::string(*id), std::string(*name), json::dump(*input)});
      }
      round.output.push_back(std::move(block.content_block));
    }
    bool wants_calls = reason == "tool_use";
    if (wants_calls != !round.tool_calls.empty()) return anthropic_incomplete();
    if (auto ok = tool_calls::validate(round.tool_calls); !ok) return std::unexpected(ok.error());
    round.ended_normally = reason == "end_turn";
    return true;
  }
  return false;
}

Result<void> AnthropicStream::text_delta(uint64_t index, std::string_view text, DeltaSink& sink) {
  auto it = blocks_.find(index);
  if (it == blocks_.end() || it->second.stopped) return anthropic_incomplete();
  Json& block = it->second.content_block;
  if (json::get_str(block, "type") != std::optional<std::string_view>("text")) return anthropic_incomplete();
  output_bytes_ = TRY(add_bytes(output_bytes_, text.size()));
  Json& member = block["text"];
  if (member.is_string())
    member.get_ref<std::string&>().append(text);
  else
    member = std::string(text);
  sink.text(text);
  return {};
}

namespace {

// The length of {"text":"..."} as the compact JSON writer spells it.
uint64_t text_part_length(std::string_view text) {
  uint64_t n = 10;
  for (unsigned char c : text) {
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
      n += 2;
    else if (c < 0x20)
      n += 6;
    else
      n += 1;
  }
  return n;
}

}  // namespace

Result<void> GeminiStream::text_part(std::string_view text, DeltaSink& sink, Round& round) {
  output_bytes_ = TRY(add_bytes(output_bytes_, text_part_length(text)));
  sink.text(text);
  Json part = Json::object();
  part["text"] = text;
  round.output.push_back(std::move(part));
  return {};
}

Result<bool> GeminiStream::apply(const Json& event, DeltaSink& sink, Round& round) {
  if (const Json* feedback = json::get(event, "promptFeedback"))
    if (auto reason = json::get_str(*feedback, "blockReason");
        reason && !reason->empty() && *reason != "BLOCK_REASON_UNSPECIFIED")
      return std::unexpected(std::string(texts::kGeminiBlocked));

  const Json* candidates = json::get(event, "candidates");
  if (!candidates || !candidates->is_array()) return false;
  for (const Json& candidate : *candidates) {
    if (const Json* index = json::get(candidate, "index"))
      if (auto n = json::as_u64(*index); n && *n > 0) continue;
    const Json* content = json::get(candidate, "content");
    const Json* parts = content ? json::get(*content, "parts") : nullptr;
    if (parts && parts->is_array()) {
      for (const Json& part : *parts) {
        if (!part.is_object()) return gemini_incomplete();
        output_bytes_ = TRY(add_bytes(output_bytes_, json::dump(part).size()));
        if (const Json* call = json::get(part, "functionCall")) {
          if (round.tool_calls.size() >= tool_calls::kMaxCalls) return gemini_incomplete();
          if (is_true(json::get(*call, "willContinue"))) return gemini_incomplete();
          if (const Json* partial = json::get(*call, "partialArgs");
              partial && !partial->is_null() && !(partial->is_array() && partial->empty()))
            return gemini_incomplete();
          std::string arguments = "{}";
          if (const Json* args = json::get(*call, "args")) {
            if (!args->is_object()) return gemini_incomplete();
            arguments = json::dump(*args);
          }
          std::string id;
          if (auto given = json::get_str(*call, "id"); given && !given->empty())
            id = *given;
          else
            id = std::string(kGeminiCallPrefix) + tovira::platform::crypto::uuid_v4_simple();
          auto name = json::get_str(*call, "name");
          if (!name) return gemini_incomplete();
          round.tool_calls.push_back(ToolCall{std::move(id), std::string(*name), std::move(arguments)});
        }
        if (auto text = json::get_str(part, "text")) {
          // Thought text is never streamed, but it counts against the reply's bounds.
          if (is_true(json::get(part, "thought")))
            sink.hidden(*text);
          else
            sink.text(*text);
        }
        round.output.push_back(part);
      }
    }
    if (auto reason = json::get_str(candidate, "finishReason");
        reason && !reason->empty() && *reason != "FINISH_REASON_UNSPECIFIED") {
      if (*reason != "STOP") return std::unexpected(std::string(texts::kGeminiUnfinished));
      if (auto ok = tool_calls::validate(round.tool_calls); !ok) return std::unexpected(ok.error());
      round.ended_normally = true;
      return true;
    }
  }
  return false;
}

}  // namespace tovira_app_server::chat_model::native
