// The Responses protocol's events: answer and refusal text as it streams, the final
// "response.completed" that brings the function calls and the output items kept for
// replay, the reasoning-summary text forwarded when the request asked for it, and the
// reasoning that is never shown, handed on to be counted.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "agent_server/chat_model/sink.hpp"
#include "agent_server/chat_model/tool_calls.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::chat_model {

// True once the response is complete (the round is filled); false while reading goes on.
// `text_emitted_before` is whether answer text had been streamed when the event arrived.
tovira::platform::Result<bool> handle_response(const Json& event, bool text_emitted_before, DeltaSink& sink,
                                               Round& round);

// The reasoning of an event that is not shown: raw reasoning text always, summary text when
// the request asked for no summary. It goes to the sink's hidden reasoning.
void hidden_reasoning(const Json& event, bool summary_shown, DeltaSink& sink);

// Where the last forwarded reasoning-summary delta stood, so a new summary part is set
// off by a blank line.
class ResponseSummary {
 public:
  void observe(const Json& event, DeltaSink& sink);

 private:
  struct Position {
    std::optional<uint64_t> output_index;
    std::optional<uint64_t> summary_index;
    bool operator==(const Position&) const = default;
  };
  std::optional<Position> last_;
};

}  // namespace tovira_app_server::chat_model
