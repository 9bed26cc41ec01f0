// The request goes out on a client of its own; its transfer thread hands the head, the
// body chunks and the end over a channel to the turn's task, which does all the reading,
// so every text piece reaches the turn's sink on the turn's own task.
#include "agent_server/turn/model_stream.hpp"

#include <mutex>
#include <thread>
#include <variant>

#include "agent_server/chat_model/completions.hpp"
#include "agent_server/chat_model/model.hpp"
#include "agent_server/chat_model/opening.hpp"
#include "agent_server/chat_model/reading.hpp"
#include "agent_server/chat_model/texts.hpp"
#include "agent_server/chat_model/transport.hpp"
#include "agent_server/turn/texts.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/select.hpp"
#include "platform/async/timer.hpp"
#include "platform/http/http.hpp"

namespace tovira_app_server::turn {

namespace async = tovira::platform::async;
namespace http = tovira::platform::http;
namespace json = tovira::platform::json;
using chat_model::ModelError;
using chat_model::WireProtocol;
using chat_model::error::TransportFailure;

namespace {

constexpr std::size_t kErrorBodyLimit = 16384;
constexpr std::chrono::seconds kErrorBodyTime{1};

struct Head {
  int status = 0;
  std::optional<std::string> retry_after;
};
struct Chunk {
  std::string bytes;
};
struct End {
  std::optional<http::Error> error;
};
using Event = std::variant<Head, Chunk, End>;

// The process's client for model endpoints, made on first use.
http::Client* model_client() {
  static std::once_flag once;
  static std::optional<http::Client> client;
  std::call_once(once, [] {
    auto made = http::Client::create();
    if (made) client.emplace(std::move(*made));
  });
  return client ? &*client : nullptr;
}

// Called on the transfer thread. The consumer reads quickly; a full channel only means
// a burst, so the thread waits for room rather than dropping bytes.
bool deliver(async::Sender<Event>& tx, Event event) {
  for (;;) {
    auto sent = tx.try_send(std::move(event));
    if (sent) return true;
    if (sent.error().reason == async::TrySendFailure::Closed) return false;
    event = std::move(sent.error().value);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TransportFailure failure_of(const http::Error& e) {
  switch (e.kind) {
    case http::ErrorKind::connect: return TransportFailure::Connect;
    case http::ErrorKind::timeout: return TransportFailure::Timeout;
    case http::ErrorKind::tls: return TransportFailure::Connect;
    case http::ErrorKind::too_large: return TransportFailure::Body;
    case http::ErrorKind::cancelled: return TransportFailure::Other;
    case http::ErrorKind::other: return TransportFailure::Send;
  }
  return TransportFailure::Other;
}

http::Request build_request(const chat_model::ChatModel& model, const Json& body) {
  http::Request request;
  request.method = "POST";
  request.url = model.endpoint().href();
  request.total_timeout = chat_model::kModelRequestLimit;
  request.headers.push_back({"Content-Type", "application/json"});
  request.headers.push_back({"Accept", "text/event-stream"});
  WireProtocol protocol = model.protocol();
  if (protocol == WireProtocol::AnthropicMessages) request.headers.push_back({"anthropic-version", "2023-06-01"});
  if (const auto& key = model.key()) {
    if (protocol == WireProtocol::AnthropicMessages)
      request.headers.push_back({"x-api-key", *key, true});
    else if (protocol == WireProtocol::Gemini)
      request.headers.push_back({"x-goog-api-key", *key, true});
    else
      request.headers.push_back({"Authorization", "Bearer " + *key, true});
  }
  if (protocol == WireProtocol::ChatCompletions && !model.send_stream_options() && body.is_object() &&
      body.contains("stream_options")) {
    Json copy = body;
    copy.erase("stream_options");
    request.body = json::dump(copy);
  } else {
    request.body = json::dump(body);
  }
  return request;
}

// Waits for the next event; nothing when the deadline passed first.
async::Task<std::optional<Event>> next_event(async::Receiver<Event>& rx, std::optional<async::Deadline> deadline) {
  if (!deadline) {
    auto got = co_await rx.recv();
    co_return got;
  }
  auto raced = co_await async::with_deadline(rx.recv(), *deadline);
  if (!raced.is_done()) co_return std::nullopt;
  co_return std::move(raced).value();
}

struct Exchange {
  std::optional<StreamOutcome> outcome;
  bool repeat = false;  // the endpoint refused stream_options: send again without them
};

async::Task<Exchange> exchange(chat_model::ChatModel& model, const Json& body, chat_model::TokenUsage& usage,
                               chat_model::DeltaCallback sink) {
  http::Client* client = model_client();
  if (!client) co_return Exchange{StreamOutcome(std::unexpected(ModelError::from(chat_model::texts::kHttpClient)))};
  auto [tx, rx] = async::channel<Event>(256);
  http::StreamHandlers handlers;
  handlers.on_head = [tx](const http::ResponseHead& head) mutable {
    Head h{head.status, std::nullopt};
    if (auto r = head.headers.get("Retry-After")) h.retry_after = std::string(*r);
    deliver(tx, std::move(h));
  };
  handlers.on_chunk = [tx](std::string_view bytes) mutable { return deliver(tx, Chunk{std::string(bytes)}); };
  auto done = [tx](http::Result<http::Response> result) mutable {
    End end;
    if (!result) end.error = result.error();
    deliver(tx, std::move(end));
  };
  http::Transfer transfer = client->start(build_request(model, body), std::move(handlers), std::move(done));
  // Leaving early (an interruption, a finished reading) ends the transfer and its connection.
  struct Abort {
    http::Transfer transfer;
    ~Abort() { transfer.abort(); }
  } abort{transfer};

  chat_model::StreamReading reading(model.protocol(), body, usage, sink);
  std::optional<Head> head;
  std::string error_body;
  std::optional<async::Deadline> error_deadline;
  std::optional<async::Deadline> grace;
  for (;;) {
    std::optional<async::Deadline> deadline = error_deadline ? error_deadline : grace;
    std::optional<Event> event = co_await next_event(rx, deadline);
    bool over = !event || std::holds_alternative<End>(*event);
    if (head && (head->status < 200 || head->status > 299)) {
      if (event)
        if (auto* c = std::get_if<Chunk>(&*event)) error_body.append(c->bytes);
      if (!over && error_body.size() < kErrorBodyLimit) continue;
      if (error_body.size() > kErrorBodyLimit) error_body.resize(kErrorBodyLimit);
      Json parsed = json::parse(error_body).value_or(Json());
      auto retry_after = chat_model::usable_retry_after(head->retry_after);
      ModelError e = ModelError::provider(static_cast<uint16_t>(head->status), parsed, retry_after);
      if (!e.context_overflow() && model.send_stream_options() && (head->status == 400 || head->status == 422) &&
          chat_model::rejects_stream_options(error_body)) {
        model.stop_stream_options();
        co_return Exchange{std::nullopt, true};
      }
      co_return Exchange{StreamOutcome(std::unexpected(std::move(e)))};
    }
    if (!event) {
      if (grace) co_return Exchange{reading.grace_over()};
      continue;
    }
    if (auto* h = std::get_if<Head>(&*event)) {
      head = std::move(*h);
      if (head->status < 200 || head->status > 299) error_deadline = async::deadline_after(kErrorBodyTime);
      continue;
    }
    if (auto* c = std::get_if<Chunk>(&*event)) {
      if (auto out = reading.feed(c->bytes)) co_return Exchange{std::move(*out)};
      if (reading.in_grace() && !grace) grace = async::deadline_after(chat_model::kGeminiUsageGrace);
      continue;
    }
    const End& end = std::get<End>(*event);
    if (!head) {
      TransportFailure f = end.error ? failure_of(*end.error) : TransportFailure::Other;
      co_return Exchange{StreamOutcome(std::unexpected(ModelError::transport(f, chat_model::texts::kConnectFailed)))};
    }
    if (end.error) co_return Exchange{reading.read_failed(failure_of(*end.error) == TransportFailure::Timeout
                                                              ? TransportFailure::Timeout
                                                              : TransportFailure::Body)};
    co_return Exchange{reading.end_of_body()};
  }
}

}  // namespace

async::Task<StreamOutcome> stream_body(chat_model::ChatModel& model, const Json& body, chat_model::TokenUsage& usage,
                                       chat_model::DeltaCallback sink) {
  if (json::get_str(model.spec(), "serviceProfile") == "github-copilot")
    co_return std::unexpected(ModelError::from(chat_model::texts::kCopilotNotConnected));
  if (model.account() || model.uses_adc())
    co_return std::unexpected(ModelError::from(texts::kModelSignInMissing));
  for (;;) {
    Exchange done = co_await exchange(model, body, usage, sink);
    if (done.repeat) continue;
    co_return std::move(*done.outcome);
  }
}

async::Task<std::expected<std::string, ModelError>> summarize(chat_model::ChatModel& model,
                                                              std::optional<std::string> excerpt, uint64_t output_cap,
                                                              chat_model::TokenUsage& usage) {
  std::optional<std::string_view> view;
  if (excerpt) view = *excerpt;
  auto body = chat_model::summary_body(model, view, output_cap);
  if (!body) co_return std::unexpected(std::move(body).error());
  chat_model::BoundedText text(chat_model::kSummaryTextLimit);
  StreamOutcome round = co_await stream_body(model, *body, usage, text);
  if (!round) co_return std::unexpected(std::move(round).error());
  co_return chat_model::summary_result(*round, text);
}

}  // namespace tovira_app_server::turn
