// A quick look at one stream event before the JSON parser builds it: most events of a
// long answer are one small text delta, and building a JSON tree for each costs far more
// than the network does. The look validates the whole event as strict JSON without
// allocating and recognises three shapes (a chat-completions content delta, a Responses
// text delta, an Anthropic text_delta); anything else, and anything the look is not sure
// about, goes to the full parser, so both paths always give the same result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent_server/chat_model/protocol.hpp"

namespace tovira_app_server::chat_model::quick {

enum class Shape : uint8_t {
  Other,          // use the full parser
  ChatText,       // choices[0].delta.content (maybe absent), no reasoning text, nothing else that matters
  ResponsesText,  // "response.output_text.delta" / "response.refusal.delta" with a delta
  AnthropicText,  // "content_block_delta" with a "text_delta"
  GeminiText,     // one candidate with one {"text"} part, no finish, maybe usage
};

// Gemini usageMetadata counts as the usage accounting reads them (valid counts only).
struct GeminiUsage {
  bool present = false;
  std::optional<int64_t> prompt, candidates, thoughts, total;
};

struct Event {
  Shape shape = Shape::Other;
  std::string_view text;   // the decoded text; may point into the scratch buffer
  uint64_t index = 0;      // the Anthropic block index
  GeminiUsage usage;       // Gemini only
  std::string_view token;  // the text's string token in the event, quotes included
};

// The event around the text token of the last accepted delta. The deltas of one answer
// are byte for byte the same apart from their text, so an event that is that same frame
// around another valid string token is the same JSON with another text, and only the new
// token needs looking at.
struct Frame {
  Shape shape = Shape::Other;
  uint64_t index = 0;
  std::string before, after;
};

// `scratch` holds unescaped text; it keeps its capacity between calls.
Event look(WireProtocol protocol, std::string_view data, std::string& scratch);
// The same, first trying the frame of the previous delta; `frame` is updated.
Event look(WireProtocol protocol, std::string_view data, std::string& scratch, Frame& frame);

}  // namespace tovira_app_server::chat_model::quick
