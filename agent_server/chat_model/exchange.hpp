// One HTTP attempt of a model request: the request goes out on the model's client, and
// the answer comes back to the awaiting task chunk by chunk, where it is either read as
// an event stream (a 2xx answer) or collected as an error body (at most 16 KiB within one
// second). The client's transfer thread only queues bytes; decoding, the caller's
// callback and every timer run on the awaiting task. Leaving the wait for any reason
// (the answer is complete, a deadline, the caller dropping the request) aborts the
// transfer, which closes its connection. Every chunk read goes through the stream's intake
// (platform/intake): counted against kMaxStreamBytes, and between chunks the task lets its
// cancellation in, so a server that sends faster than the answer is decoded still cannot
// keep the task from an interrupt.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "agent_server/chat_model/error.hpp"
#include "agent_server/chat_model/reading.hpp"
#include "agent_server/chat_model/transport.hpp"

namespace tovira::platform::http {
struct Request;
}
namespace tovira::platform::async {
class CancellationToken;
}

namespace tovira_app_server::chat_model {

inline constexpr std::size_t kMaxErrorBody = 16384;
inline constexpr std::chrono::milliseconds kErrorBodyLimit{1000};
// Bytes of a response received and not yet read by its task, past which the transfer waits.
inline constexpr std::size_t kMaxQueuedBytes = 4194304;

// No answer at all: the request could not be sent.
struct SendFailure {
  error::TransportFailure failure;
};

// An answer outside 2xx.
struct FailedAnswer {
  uint16_t status = 0;
  std::optional<std::string> retry_after;  // usable text only
  std::string body;                        // at most kMaxErrorBody bytes
};

using Exchange = std::variant<SendFailure, FailedAnswer, StreamReading::Outcome>;

// The reading of a 2xx answer is set up with these; `body` and `usage` outlive the wait.
struct ReadingSetup {
  WireProtocol protocol;
  const Json* body;
  TokenUsage* usage;
  DeltaCallback callback;
};

// A request already on its way while nobody reads its answer yet: what arrives waits here
// until exchange() takes the flight over. Dropping a flight that was never taken over, or
// cancelling `cancel` before then, aborts its transfer (and closes its connection).
class Flight {
 public:
  Flight(Flight&&) noexcept;
  Flight& operator=(Flight&&) noexcept;
  ~Flight();
  struct State;

 private:
  friend Flight launch(Transport&, tovira::platform::http::Request, const tovira::platform::async::CancellationToken*);
  friend Task<Exchange> exchange(Flight flight, ReadingSetup setup);
  explicit Flight(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Starts the request on the transport's client at once, from any thread.
Flight launch(Transport& transport, tovira::platform::http::Request request,
              const tovira::platform::async::CancellationToken* cancel = nullptr);
// Reads the answer of a flight on the awaiting task.
Task<Exchange> exchange(Flight flight, ReadingSetup setup);
Task<Exchange> exchange(Transport& transport, tovira::platform::http::Request request, ReadingSetup setup);

}  // namespace tovira_app_server::chat_model
