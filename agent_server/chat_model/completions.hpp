// The text-only requests of the model client: the bounded sinks that collect an answer's
// text (vision description, command review, context summary), and the request bodies and
// acceptance rules of the context summary and the command review.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agent_server/chat_model/error.hpp"
#include "agent_server/chat_model/sink.hpp"
#include "agent_server/chat_model/tool_calls.hpp"

namespace tovira_app_server::chat_model {

class ChatModel;

inline constexpr std::size_t kSummaryTextLimit = 65536;
inline constexpr std::size_t kReviewTextLimit = 1024;
inline constexpr std::size_t kVisionTextLimit = 16384;
inline constexpr uint64_t kReviewMaxTokens = 128;

// Keeps answer text whole while it fits under the limit; the first piece that would pass
// it sets the overflow flag, and nothing is kept from then on. Reasoning is ignored.
class BoundedText {
 public:
  explicit BoundedText(std::size_t limit) : limit_(limit) {}
  void operator()(const StreamDelta& delta);
  const std::string& text() const { return text_; }
  bool overflowed() const { return overflow_; }

 private:
  std::size_t limit_;
  std::string text_;
  bool overflow_ = false;
};

// Keeps what fits of each piece under 16384 bytes, cut back to a character boundary.
class VisionText {
 public:
  void operator()(const StreamDelta& delta);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The summary request: a copy of the model's body without tools, with the output cap,
// without reasoning output and images, with the excerpt in place of the conversation
// when one is given, and the handoff instruction as the last user message.
std::expected<Json, ModelError> summary_body(const ChatModel& model, std::optional<std::string_view> excerpt,
                                             uint64_t output_cap);
// A summary is taken only from a round that ended normally, without tool calls, whose
// text stayed under the cap and is not blank; the trimmed text.
std::expected<std::string, ModelError> summary_result(const Round& round, const BoundedText& text);

// The review request: a system and a user message, 128 output tokens, reasoning off where
// the model takes that, no tools.
std::expected<Json, ModelError> review_body(const ChatModel& model, std::string_view system, std::string_view user);
// The collected text as it is, from a normally ended round without tool calls.
std::expected<std::string, ModelError> review_result(const Round& round, const BoundedText& text);

}  // namespace tovira_app_server::chat_model
