// The reading of one model response body, independent of where its bytes come from: the
// server-sent-event framing (byte-wise, so any chunking gives the same events; a CR ends a
// line only directly before its LF; 4 MiB caps on an open line and on an event's data),
// JSON parsing, usage accounting, error events, and the decoder of the wire protocol. The
// caller feeds it chunks and tells it when the body ended, failed or a deadline passed.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agent_server/chat_model/error.hpp"
#include "agent_server/chat_model/wire/native.hpp"
#include "agent_server/chat_model/protocol.hpp"
#include "agent_server/chat_model/wire/quick_event.hpp"
#include "agent_server/chat_model/wire/responses.hpp"
#include "agent_server/chat_model/sink.hpp"
#include "agent_server/chat_model/tool_calls.hpp"
#include "agent_server/chat_model/usage.hpp"

namespace tovira_app_server::chat_model {

inline constexpr std::size_t kMaxEventBytes = 4194304;
// Bytes of one answer, every event counted whatever it carries: past them the answer is read
// no further and fails with "模型回复超过大小限制". Several times the most verbose protocol's
// form of the longest answers models give, so only a stream without end meets it.
inline constexpr std::uint64_t kMaxStreamBytes = 128ull << 20;
inline constexpr std::chrono::milliseconds kGeminiUsageGrace{250};

class StreamReading {
 public:
  using Outcome = std::expected<Round, ModelError>;

  // `body` is the request body that was sent (its tools and reasoning settings matter);
  // both it and `usage` must outlive the reading.
  StreamReading(WireProtocol protocol, const Json& body, TokenUsage& usage, DeltaCallback callback);

  // The next bytes of the body; an outcome once the reading has ended (later bytes are
  // never looked at).
  std::optional<Outcome> feed(std::string_view chunk);
  // The body ended.
  Outcome end_of_body();
  // Reading the next chunk failed.
  Outcome read_failed(error::TransportFailure failure);
  // A Gemini answer is complete and only its usage is awaited: the caller then waits at
  // most kGeminiUsageGrace for further chunks and calls grace_over() when time is up.
  bool in_grace() const { return grace_; }
  Outcome grace_over();
  bool ended() const { return outcome_.has_value(); }

 private:
  void line(std::string_view text, bool in_chunk);
  void keep_single();
  void event(std::string_view data);
  void finish(Outcome outcome);
  void size_failure();
  Outcome finish_chat();
  Outcome take();

  WireProtocol protocol_;
  const Json& body_;
  TokenUsage& usage_;
  DeltaSink sink_;
  std::string line_;
  std::string data_;
  // The one data line of the event being read while it still lies in the current chunk:
  // most events are a single line, and this spares copying it into data_.
  std::string_view single_;
  bool single_set_ = false;
  std::string scratch_;
  quick::Frame frame_;
  Round round_;
  tool_calls::ChatCalls chat_calls_;
  native::AnthropicStream anthropic_;
  native::GeminiStream gemini_;
  ResponseSummary summary_;
  bool summary_wanted_ = false;
  bool finish_seen_ = false;
  bool grace_ = false;
  std::optional<Outcome> outcome_;
};

}  // namespace tovira_app_server::chat_model
