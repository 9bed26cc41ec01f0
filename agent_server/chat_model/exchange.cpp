#include "agent_server/chat_model/exchange.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent_server/chat_model/opening.hpp"
#include "agent_server/chat_model/texts.hpp"
#include "platform/http/http.hpp"
#include "platform/intake/intake.hpp"
#include "platform/json/json.hpp"
#include "platform/line_out/line_out.hpp"

namespace tovira_app_server::chat_model {

namespace asio = boost::asio;
namespace http = tovira::platform::http;
using error::TransportFailure;

namespace {

using SteadyClock = std::chrono::steady_clock;

using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// What the transfer thread hands over. The awaiting task takes it under the mutex; a
// one-slot channel (safe from any thread) wakes it, and a full slot means a wake is
// already on its way.
//
// The transfer thread may still run its callbacks after the task has ended (an abort is
// only a request), and the last reference to the pipe may go on that thread. The channel
// belongs to the task's own execution context, so it lives in the task's frame, not here:
// the task detaches it under the mutex as it leaves, and a late wake finds nothing to touch.
struct Pipe {
  std::mutex mutex;
  Signal* signal = nullptr;  // the task's channel while it runs; guarded by the mutex
  std::optional<http::ResponseHead> head;
  // Chunks in arrival order, and read buffers kept for reuse: a stream of any length
  // cycles through the same few buffers, so memory stays small and warm in the cache.
  std::deque<std::string> chunks;
  std::size_t queued = 0;  // bytes in `chunks`
  std::vector<std::string> spare;
  std::optional<http::Expected<http::Response>> done;
  std::atomic<bool> stop{false};
  // The answer is complete: what still arrives is read and dropped, up to a bound, so a
  // response that ends in time keeps its connection for the next request.
  std::atomic<bool> discard{false};
  std::size_t discarded = 0;  // transfer thread only

  // The channel only posts the waiting task's resumption, so sending under the mutex
  // never runs the task here.
  static void wake(const std::shared_ptr<Pipe>& self) {
    std::lock_guard lock(self->mutex);
    if (self->signal) self->signal->try_send(boost::system::error_code());
  }
};

// Detaches the task's channel from the pipe on every way out of the task.
struct DetachOnExit {
  Pipe& pipe;
  ~DetachOnExit() {
    std::lock_guard lock(pipe.mutex);
    pipe.signal = nullptr;
  }
};

// How long, and how many bytes, the end of a finished answer may still take: the end of
// the chunked body or the last bytes of a Content-Length. More ends the transfer.
constexpr std::chrono::milliseconds kTailGrace{1000};
constexpr std::size_t kMaxTailBytes = 64 * 1024;

struct AbortOnExit {
  http::Transfer transfer;
  bool linger = false;  // the answer is complete: let the response end by itself
  bool ended = false;   // the transfer has completed: nothing to end, no thread to wake
  ~AbortOnExit() {
    if (ended) return;
    if (linger)
      transfer.abort_after(kTailGrace);
    else
      transfer.abort();
  }
};

TransportFailure before_head(http::ErrorKind kind) {
  switch (kind) {
    case http::ErrorKind::connect:
    case http::ErrorKind::tls: return TransportFailure::Connect;
    case http::ErrorKind::timeout: return TransportFailure::Timeout;
    case http::ErrorKind::too_large: return TransportFailure::Other;
    case http::ErrorKind::cancelled: return TransportFailure::Other;
    case http::ErrorKind::other: return TransportFailure::Send;
  }
  return TransportFailure::Other;
}

TransportFailure after_head(http::ErrorKind kind) {
  switch (kind) {
    case http::ErrorKind::timeout: return TransportFailure::Timeout;
    case http::ErrorKind::too_large:
    case http::ErrorKind::cancelled: return TransportFailure::Other;
    default: return TransportFailure::Body;
  }
}

// Reads one batch of chunks on the task, their notifications held for one write of the
// page's stream; the exchange's outcome once the batch ends it.
std::optional<Exchange> read_batch(const std::deque<std::string>& arrived, std::optional<StreamReading>& reading,
                                   std::optional<FailedAnswer>& failed, tovira::platform::intake::Intake& counted,
                                   Pipe& pipe, AbortOnExit& guard,
                                   const std::optional<http::Expected<http::Response>>& done,
                                   std::optional<SteadyClock::time_point>& deadline) {
  tovira::platform::line_out::Hold batch;
  for (const std::string& bytes : arrived) {
    if (counted.take(bytes.size()) != tovira::platform::intake::Verdict::more) {
      pipe.stop = true;
      return Exchange(std::in_place_type<StreamReading::Outcome>,
                      std::unexpected(ModelError::from(texts::kStreamTooLarge)));
    }
    if (reading) {
      auto outcome = reading->feed(bytes);
      if (outcome) {
        if (*outcome) {
          pipe.discard = true;
          guard.linger = true;
          guard.transfer.resume();  // what still comes is read and dropped
        } else {
          pipe.stop = true;
        }
        // Usually the whole response is in by now: its transfer has nothing left to end.
        if (done) {
          guard.ended = true;
        } else {
          std::lock_guard lock(pipe.mutex);
          guard.ended = pipe.done.has_value();
        }
        return Exchange(std::in_place_type<StreamReading::Outcome>, std::move(*outcome));
      }
      if (reading->in_grace() && !deadline) deadline = SteadyClock::now() + kGeminiUsageGrace;
    } else if (failed) {
      std::size_t room = kMaxErrorBody - failed->body.size();
      failed->body.append(bytes, 0, std::min(room, bytes.size()));
      if (failed->body.size() >= kMaxErrorBody) {
        pipe.stop = true;
        return Exchange(std::move(*failed));
      }
    }
  }
  return std::nullopt;
}

}  // namespace

struct Flight::State {
  std::shared_ptr<Pipe> pipe;
  AbortOnExit guard;
  // Aborts the transfer on the turn's interrupt while nobody reads it; dropped when an
  // exchange takes the flight over, which then ends the transfer as any exchange does.
  tovira::platform::async::CancelRegistration interrupt;
};

Flight::Flight(std::unique_ptr<State> state) : state_(std::move(state)) {}
Flight::Flight(Flight&&) noexcept = default;
Flight& Flight::operator=(Flight&&) noexcept = default;
Flight::~Flight() = default;

Flight launch(Transport& transport, http::Request request, const tovira::platform::async::CancellationToken* cancel) {
  auto pipe = std::make_shared<Pipe>();
  http::StreamHandlers handlers;
  handlers.on_head = [pipe](const http::ResponseHead& head) {
    {
      std::lock_guard lock(pipe->mutex);
      pipe->head = head;
    }
    Pipe::wake(pipe);
  };
  handlers.on_chunk = [pipe](std::string_view chunk) {
    if (pipe->discard.load()) {
      pipe->discarded += chunk.size();
      return pipe->discarded <= kMaxTailBytes;
    }
    if (pipe->stop.load()) return false;
    std::string buffer;
    {
      std::lock_guard lock(pipe->mutex);
      if (!pipe->spare.empty()) {
        buffer = std::move(pipe->spare.back());
        pipe->spare.pop_back();
      }
    }
    buffer.assign(chunk);
    {
      std::lock_guard lock(pipe->mutex);
      pipe->queued += buffer.size();
      pipe->chunks.push_back(std::move(buffer));
    }
    Pipe::wake(pipe);
    return true;
  };
  // A server that sends faster than the answer is read waits: however fast it is, no more
  // than about kMaxQueuedBytes lie here unread.
  handlers.full = [pipe] {
    if (pipe->discard.load() || pipe->stop.load()) return false;
    std::lock_guard lock(pipe->mutex);
    return pipe->queued >= kMaxQueuedBytes;
  };
  // Built in place: a copied guard would abort the transfer as the copy goes.
  auto state = std::make_unique<Flight::State>();
  state->pipe = pipe;
  state->guard.transfer =
      transport.client().start(std::move(request), std::move(handlers), [pipe](http::Expected<http::Response> result) {
        {
          std::lock_guard lock(pipe->mutex);
          pipe->done = std::move(result);
        }
        Pipe::wake(pipe);
      });
  if (cancel) state->interrupt = cancel->on_cancel([transfer = state->guard.transfer] { transfer.abort(); });
  return Flight(std::move(state));
}

Task<Exchange> exchange(Transport& transport, http::Request request, ReadingSetup setup) {
  co_return co_await exchange(launch(transport, std::move(request)), std::move(setup));
}

Task<Exchange> exchange(Flight flight, ReadingSetup setup) {
  auto executor = co_await asio::this_coro::executor;
  Signal signal(executor, 1);
  std::unique_ptr<Flight::State> taken = std::move(flight.state_);
  taken->interrupt.reset();
  std::shared_ptr<Pipe> pipe = taken->pipe;
  // What arrived before this task listened is read by the loop's first pass.
  {
    std::lock_guard lock(pipe->mutex);
    pipe->signal = &signal;
  }
  DetachOnExit detach{*pipe};
  AbortOnExit& guard = taken->guard;

  namespace intake = tovira::platform::intake;
  intake::Intake counted(intake::Bounds{.total = kMaxStreamBytes});
  std::optional<StreamReading> reading;
  std::optional<FailedAnswer> failed;
  std::optional<SteadyClock::time_point> deadline;  // the error body's second, or the usage grace
  bool head_seen = false;
  std::deque<std::string> arrived;

  std::optional<http::Expected<http::Response>> done;  // taken with the last chunks before it
  bool held = false;                                   // the pipe was full: the transfer may be waiting for room
  while (true) {
    std::optional<http::ResponseHead> head;
    {
      std::lock_guard lock(pipe->mutex);
      if (!head_seen && pipe->head) head = std::move(pipe->head);
      for (auto& used : arrived) {
        used.clear();
        if (pipe->spare.size() < 64) pipe->spare.push_back(std::move(used));
      }
      arrived.clear();
      arrived.swap(pipe->chunks);
      held = pipe->queued >= kMaxQueuedBytes;
      pipe->queued = 0;
      if (!done && pipe->done) {
        done = std::move(pipe->done);
        pipe->done.reset();
      }
    }
    if (held) guard.transfer.resume();
    if (head) {
      head_seen = true;
      if (head->status >= 200 && head->status <= 299) {
        reading.emplace(setup.protocol, *setup.body, *setup.usage, setup.callback);
      } else {
        failed.emplace();
        failed->status = static_cast<uint16_t>(std::clamp(head->status, 0, 65535));
        if (auto value = usable_retry_after(head->headers.get("retry-after")))
          failed->retry_after = std::string(*value);
        deadline = SteadyClock::now() + kErrorBodyLimit;
      }
    }
    if (!arrived.empty()) {
      std::optional<Exchange> ended = read_batch(arrived, reading, failed, counted, *pipe, guard, done, deadline);
      if (ended) co_return std::move(*ended);
      // A stream that never pauses still lets the task's cancellation in between batches.
      co_await counted.let_in();
      continue;  // more may have arrived meanwhile
    }
    if (done) {
      guard.ended = true;
      if (!head_seen) {
        if (*done) co_return SendFailure{TransportFailure::Other};  // completed without a head: cannot happen
        co_return SendFailure{before_head(done->error().kind)};
      }
      if (failed) co_return std::move(*failed);  // a broken error body keeps what arrived
      if (*done) co_return reading->end_of_body();
      co_return reading->read_failed(after_head(done->error().kind));
    }
    if (deadline && SteadyClock::now() >= *deadline) {
      pipe->stop = true;
      if (failed) co_return std::move(*failed);
      co_return reading->grace_over();
    }
    // A dropped request unwinds here (the wait throws), and the guard aborts the transfer.
    // A cancelled channel wait reports its own error code; it leaves as the cancellation it
    // is, like every other wait of a dropped task.
    try {
      if (!deadline) {
        co_await signal.async_receive(asio::use_awaitable);
      } else {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(executor, *deadline);
        co_await (signal.async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
      }
    } catch (const boost::system::system_error&) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
}

}  // namespace tovira_app_server::chat_model
