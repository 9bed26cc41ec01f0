// How a running turn talks to the page: the notification emitter that stamps every frame
// with the session and turn, the user-message item, and the sampling attempt (one model
// request of a round) with its model item, its streamed agent message and its usage event.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "agent_server/chat_model/sink.hpp"
#include "agent_server/chat_model/usage.hpp"
#include "agent_server/history/thread.hpp"
#include "agent_server/timeline/notice.hpp"
#include "agent_server/turn/streamed.hpp"
#include "agent_server/usage/event.hpp"
#include "platform/async/cancel.hpp"
#include "platform/json/json.hpp"

namespace tovira_app_server::turn {

using Json = tovira::platform::json::Json;
// By value: a notification is moved, never copied, on its way to the page.
using EventSink = std::function<void(Json)>;
// Where the streamed deltas go in their printed form, when the turn's owner takes them so;
// without one they go to the EventSink as values like every other notification.
using DeltaSink = std::function<void(const timeline::Delta&)>;

inline constexpr uint64_t kMaxReplyBytes = 8388608;       // answer and reasoning text of one turn
inline constexpr std::size_t kMaxReasoningBytes = 16384;  // reasoning text of one attempt

// Saturating signed arithmetic for token counts.
int64_t saturating_add(int64_t a, int64_t b);

// The turn's token totals, added with saturation.
struct Totals {
  int64_t input = 0;
  int64_t output = 0;
  int64_t total = 0;
  // Reported counts of one request: input, output, and the total or else input + output.
  void add(const chat_model::TokenUsage& usage);
  void add(int64_t in, int64_t out, int64_t all);
  chat_model::Tokens tokens() const { return {input, output, total}; }
};

// The `Tokens` form of a request's usage: missing counts are 0, a missing total is
// input + output. Nothing when nothing was reported.
std::optional<chat_model::Tokens> reported(const chat_model::TokenUsage& usage);
// What a goal is charged for a request: max(total, input + output) with a total, input +
// output with both parts, else nothing (the usage is incomplete).
std::optional<int64_t> goal_tokens(const chat_model::TokenUsage& usage);

// Completes and sends one notification: own params first, then sessionId and turnId.
class Emitter {
 public:
  Emitter(std::string session_id, std::string turn_id, EventSink sink, DeltaSink deltas = {})
      : session_id_(std::move(session_id)),
        turn_id_(std::move(turn_id)),
        sink_(std::move(sink)),
        deltas_(std::move(deltas)) {
    if (deltas_) delta_tail_ = timeline::delta_tail(session_id_, turn_id_);
  }
  void emit(std::string_view method, Json params) const;
  // An "item/delta" with params {"itemId": item_id, "delta": piece}.
  void delta(std::string_view item_id, std::string_view piece) const;
  // An "item/started" or "item/completed" with params {"item": item}.
  void item(std::string_view method, Json item) const;
  const std::string& session_id() const { return session_id_; }
  const std::string& turn_id() const { return turn_id_; }
  const EventSink& sink() const { return sink_; }

 private:
  std::string session_id_;
  std::string turn_id_;
  EventSink sink_;
  DeltaSink deltas_;
  std::string delta_tail_;  // the printed end of this turn's deltas
};

// The item that shows the turn's own user message.
Json user_message_item(const Json& record, const std::vector<history::thread::Reference>& references);

// "{prefix}{32 hex}"
std::string fresh_id(std::string_view prefix);
// Wall-clock Unix milliseconds.
int64_t wall_ms();
int64_t elapsed_ms(std::chrono::steady_clock::time_point since);

// One model request of a round.
class SamplingAttempt {
 public:
  // Creates the attempt and announces its model item.
  static SamplingAttempt start(std::string_view model, uint64_t seq, uint64_t round, const Emitter& emitter);

  // Closes the model item (and the agent message, when text came) once; later calls do nothing.
  void complete(bool failed, const Emitter& emitter);
  // The attempt's usage event.
  usage::Event accounting(std::string_view model, bool failed) const;

  // One streamed piece: reasoning is kept up to 16384 bytes per attempt, answer text up to
  // 8 MiB per turn. `reply_bytes` counts every byte of the turn's answer and reasoning, the
  // reasoning that is dropped or never shown included; the piece that would pass 8 MiB sets
  // `oversize`, which ends the attempt.
  void on_delta(const chat_model::StreamDelta& delta, uint64_t& reply_bytes, const Emitter& emitter);

  chat_model::TokenUsage usage;
  std::string message_id;
  std::string text;
  std::string reasoning;
  Json detail;  // the "llm" item
  std::chrono::steady_clock::time_point started;
  int64_t start_ms = 0;
  int64_t duration_ms = 0;
  bool oversize = false;
  bool goal_charged = false;
  bool completed = false;
};

// The stream callback of one attempt, lent to the model stream for one request. Once the
// reply passes its cap nothing more of it is kept, so `at_cap` is cancelled: the stream
// ends there rather than be read to its end for nothing.
struct AttemptSink {
  SamplingAttempt& attempt;
  uint64_t& reply_bytes;
  const Emitter& emitter;
  const tovira::platform::async::CancellationToken* at_cap = nullptr;
  AnswerKeeper* keeper = nullptr;  // keeps the answer so far in the store while it streams
  void operator()(const chat_model::StreamDelta& delta) const {
    std::size_t from = attempt.text.size();
    attempt.on_delta(delta, reply_bytes, emitter);
    if (attempt.oversize && at_cap) at_cap->cancel();
    if (keeper && attempt.text.size() != from) keeper->offer(attempt, from);
  }
};

}  // namespace tovira_app_server::turn
