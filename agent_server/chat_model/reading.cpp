#include "agent_server/chat_model/reading.hpp"

#include <cstring>

#include "agent_server/chat_model/wire/quick_event.hpp"
#include "agent_server/chat_model/texts.hpp"
#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::chat_model {

namespace json = tovira::platform::json;
using tovira::platform::Result;

namespace {

constexpr std::string_view kDone = "[DONE]";
constexpr std::string_view kData = "data:";

}  // namespace

StreamReading::StreamReading(WireProtocol protocol, const Json& body, TokenUsage& usage, DeltaCallback callback)
    : protocol_(protocol), body_(body), usage_(usage), sink_(callback) {
  if (protocol == WireProtocol::Responses)
    if (const Json* reasoning = json::get(body, "reasoning"))
      summary_wanted_ = json::get_str(*reasoning, "summary").has_value();
  data_.reserve(256);
  scratch_.reserve(256);
}

void StreamReading::finish(Outcome outcome) {
  if (!outcome_) outcome_ = std::move(outcome);
}

StreamReading::Outcome StreamReading::take() { return std::move(*outcome_); }

void StreamReading::size_failure() {
  if (grace_)
    finish(std::move(round_));
  else
    finish(std::unexpected(ModelError::from(texts::kEventTooLarge)));
}

StreamReading::Outcome StreamReading::finish_chat() {
  auto finished = std::move(chat_calls_).finish(std::move(round_), body_);
  if (!finished) return std::unexpected(ModelError::from(finished.error().message));
  return std::move(*finished);
}

std::optional<StreamReading::Outcome> StreamReading::feed(std::string_view chunk) {
  if (outcome_) return std::nullopt;
  const char* p = chunk.data();
  std::size_t n = chunk.size();
  std::size_t pos = 0;
  if (!line_.empty()) {
    const void* lf = std::memchr(p, '\n', n);
    if (!lf) {
      line_.append(chunk);
      if (line_.size() > kMaxEventBytes) size_failure();
      if (outcome_) return take();
      return std::nullopt;
    }
    std::size_t at = static_cast<const char*>(lf) - p;
    line_.append(p, at);
    line(line_, false);
    line_.clear();
    pos = at + 1;
    if (outcome_) return take();
  }
  while (pos < n) {
    const void* lf = std::memchr(p + pos, '\n', n - pos);
    if (!lf) break;
    std::size_t at = static_cast<const char*>(lf) - p;
    line(std::string_view(p + pos, at - pos), true);
    pos = at + 1;
    if (outcome_) return take();
  }
  keep_single();
  if (n - pos > kMaxEventBytes) {
    size_failure();
    return take();
  }
  line_.assign(p + pos, n - pos);
  return std::nullopt;
}

// The pending single data line moves into data_ before its chunk goes away or another
// data line joins it.
void StreamReading::keep_single() {
  if (!single_set_) return;
  data_.assign(single_);
  single_set_ = false;
}

// Model streams keep this framing of their own rather than platform/sse: providers end
// their lines with LF (a CR counts only directly before it) and the caps here are the model
// stream's, while platform/sse follows the general event-stream rules (a lone CR ends a
// line) for MCP's streamable HTTP transport.
void StreamReading::line(std::string_view text, bool in_chunk) {
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (text.empty()) {
    if (single_set_) {
      single_set_ = false;
      if (!single_.empty()) event(single_);
      return;
    }
    if (data_.empty()) return;
    event(data_);
    data_.clear();
    return;
  }
  if (text.size() < kData.size() || text.substr(0, kData.size()) != kData) return;
  std::string_view value = text.substr(kData.size());
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (in_chunk && data_.empty() && !single_set_) {
    single_ = value;
    single_set_ = true;
  } else {
    keep_single();
    if (!data_.empty()) data_.push_back('\n');
    data_.append(value);
  }
  if (data_.size() > kMaxEventBytes || (single_set_ && single_.size() > kMaxEventBytes)) size_failure();
}

void StreamReading::event(std::string_view data) {
  if (data == kDone) {
    if (grace_)
      finish(std::move(round_));
    else if (protocol_ != WireProtocol::ChatCompletions && !finish_seen_)
      finish(std::unexpected(ModelError::transient(texts::kEndedEarly)));
    else
      finish(finish_chat());
    return;
  }
  if (!grace_) {
    // Small text deltas are taken without building a JSON tree; the quick look hands
    // everything else, and everything it is unsure of, to the parser below.
    auto quick = quick::look(protocol_, data, scratch_, frame_);
    switch (quick.shape) {
      case quick::Shape::ChatText:
      case quick::Shape::ResponsesText: sink_.text(quick.text); return;
      case quick::Shape::AnthropicText:
        if (auto ok = anthropic_.text_delta(quick.index, quick.text, sink_); !ok)
          finish(std::unexpected(ModelError::from(ok.error().message)));
        return;
      case quick::Shape::GeminiText:
        if (quick.usage.present) {
          usage::Counts counts;
          counts.input = quick.usage.prompt;
          if (quick.usage.candidates || quick.usage.thoughts)
            counts.output = quick.usage.candidates.value_or(0) + quick.usage.thoughts.value_or(0);
          counts.total = quick.usage.total;
          usage_.report(counts);
        }
        if (auto ok = gemini_.text_part(quick.text, sink_, round_); !ok)
          finish(std::unexpected(ModelError::from(ok.error().message)));
        return;
      case quick::Shape::Other: break;
    }
  }
  auto parsed = json::parse(data);
  if (!parsed) {
    if (grace_)
      finish(std::move(round_));
    else
      finish(std::unexpected(ModelError::from(texts::kBadEvent)));
    return;
  }
  const Json& e = *parsed;
  usage_.observe(protocol_, e);

  const Json* error = json::get(e, "error");
  auto type = json::get_str(e, "type");
  if ((error && !error->is_null()) || type == std::optional<std::string_view>("error") ||
      type == std::optional<std::string_view>("response.failed")) {
    finish(std::unexpected(ModelError::provider(std::nullopt, e, std::nullopt)));
    return;
  }
  if (grace_) {
    if (const Json* u = json::get(e, "usageMetadata"); u && u->is_object()) finish(std::move(round_));
    return;
  }

  Result<bool> done;
  switch (protocol_) {
    case WireProtocol::ChatCompletions: done = chat_calls_.apply(e, sink_); break;
    case WireProtocol::Responses:
      if (summary_wanted_) summary_.observe(e, sink_);
      hidden_reasoning(e, summary_wanted_, sink_);
      done = handle_response(e, sink_.text_emitted(), sink_, round_);
      break;
    case WireProtocol::AnthropicMessages: done = anthropic_.apply(e, sink_, round_); break;
    case WireProtocol::Gemini: done = gemini_.apply(e, sink_, round_); break;
  }
  if (!done) {
    finish(std::unexpected(ModelError::from(done.error().message)));
    return;
  }
  if (protocol_ == WireProtocol::ChatCompletions) {
    finish_seen_ = finish_seen_ || *done;
    return;
  }
  if (!*done) return;
  if (!round_.tool_calls.empty() && !tool_calls::offers_tools(body_)) {
    finish(std::unexpected(ModelError::from(texts::kToolsNotOffered)));
    return;
  }
  if (protocol_ == WireProtocol::Gemini) {
    const Json* u = json::get(e, "usageMetadata");
    if (!u || !u->is_object()) {
      grace_ = true;
      return;
    }
  }
  finish(std::move(round_));
}

StreamReading::Outcome StreamReading::end_of_body() {
  if (outcome_) return take();
  if (grace_)
    finish(std::move(round_));
  else if (finish_seen_)
    finish(finish_chat());
  else
    finish(std::unexpected(ModelError::transient(texts::kEndedEarly)));
  return take();
}

StreamReading::Outcome StreamReading::read_failed(error::TransportFailure failure) {
  if (outcome_) return take();
  if (grace_)
    finish(std::move(round_));
  else
    finish(std::unexpected(ModelError::transport(failure, texts::kReadFailed)));
  return take();
}

StreamReading::Outcome StreamReading::grace_over() {
  if (outcome_) return take();
  finish(std::move(round_));
  return take();
}

}  // namespace tovira_app_server::chat_model
