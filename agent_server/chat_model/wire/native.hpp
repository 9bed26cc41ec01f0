// The two protocols that are not OpenAI-shaped, Anthropic Messages and Gemini: request
// bodies built from a conversation and extended round by round, and the stream decoders
// that turn their events into a Round (thinking blocks and signatures kept for replay).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent_server/chat_model/message.hpp"
#include "agent_server/chat_model/protocol.hpp"
#include "agent_server/chat_model/sink.hpp"
#include "agent_server/chat_model/tool_calls.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::chat_model::native {

inline constexpr uint64_t kMaxNativeBytes = 16777216;
inline constexpr std::size_t kMaxBlocks = 2048;
inline constexpr std::string_view kGeminiCallPrefix = "gemini_call_";

// The first request body: "messages" (Anthropic) or "contents" (Gemini), system text,
// token limit, temperature and thinking settings. `origin` decides stored-output replay.
tovira::platform::Result<Json> encode(WireProtocol protocol, const Json& spec, std::vector<Message> conversation,
                                      std::optional<std::string_view> effort, const Json& origin);

// Appends a finished round's output items as the assistant's turn, then one result part per
// (call, output) pair as the user's turn. An output beginning "错误：" is marked as an error.
void append_round(WireProtocol protocol, Json& body, const Round& round, std::span<const std::string> outputs);

// [] for an empty text, else one text part.
Json text_parts(WireProtocol protocol, std::string_view text);
// Appends `parts` to the last entry when it has `role`, else as a new entry. Gemini writes
// the role "assistant" as "model".
void merge_parts(WireProtocol protocol, Json& list, std::string_view role, Json parts);
Json result_part(WireProtocol protocol, std::string_view call_id, std::string_view name, std::string_view output,
                 bool is_error);
Json call_part(WireProtocol protocol, const ToolCall& call, Json arguments);

struct AnthropicBlock {
  std::string partial_json;  // input fragments of a tool_use block
  Json content_block;        // the start event's block, completed by the deltas
  bool stopped = false;
};

// The open block an event addresses by its "index".
tovira::platform::Result<AnthropicBlock*> open_block(std::map<uint64_t, AnthropicBlock>& blocks, const Json& event);
// count + delta (saturating); above 16 MiB fails.
tovira::platform::Result<uint64_t> add_bytes(uint64_t count, uint64_t delta);

class AnthropicStream {
 public:
  // One event; true on a "message_stop" that completed the round.
  tovira::platform::Result<bool> apply(const Json& event, DeltaSink& sink, Round& round);
  // A "content_block_delta" event with a "text_delta" fragment, already taken apart; the
  // same effect as apply() on that event.
  tovira::platform::Result<void> text_delta(uint64_t index, std::string_view text, DeltaSink& sink);

 private:
  std::optional<std::string> stop_reason_;
  std::map<uint64_t, AnthropicBlock> blocks_;
  uint64_t output_bytes_ = 0;
  std::size_t open_blocks_ = 0;
  bool started_ = false;
};

class GeminiStream {
 public:
  // One event; true when the first candidate finished with "STOP".
  tovira::platform::Result<bool> apply(const Json& event, DeltaSink& sink, Round& round);
  // An event whose one candidate brings one {"text"} part and no finish reason, already
  // taken apart; the same effect as apply() on it.
  tovira::platform::Result<void> text_part(std::string_view text, DeltaSink& sink, Round& round);

 private:
  uint64_t output_bytes_ = 0;
};

}  // namespace tovira_app_server::chat_model::native
