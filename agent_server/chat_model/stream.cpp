// Streaming a model request: the credential, the request itself, the one resend without
// stream_options, and the entries of turn rounds, image descriptions, summaries and
// command reviews.
#include "agent_server/chat_model/adc.hpp"
#include "agent_server/chat_model/completions.hpp"
#include "agent_server/chat_model/copilot.hpp"
#include "agent_server/chat_model/exchange.hpp"
#include "agent_server/chat_model/model.hpp"
#include "agent_server/chat_model/wire/native.hpp"
#include "agent_server/chat_model/opening.hpp"
#include "agent_server/chat_model/texts.hpp"

#include "platform/async/runtime.hpp"
#include "platform/http/http.hpp"
#include "platform/json/json.hpp"

namespace tovira_app_server::chat_model {

namespace http = tovira::platform::http;
namespace json = tovira::platform::json;
using tovira::platform::Result;

namespace {

bool headers_ok(const http::Request& request) {
  for (const auto& h : request.headers)
    if (!header_value_ok(h.value)) return false;
  return true;
}

}  // namespace

http::Request ModelRequest::stream_request(const Json& body, const std::optional<std::string>& access_token) const {
  return m_.stream_request(body, access_token);
}

http::Request ChatModel::stream_request(const Json& body, const std::optional<std::string>& access_token) const {
  http::Request request;
  request.method = "POST";
  request.url = endpoint_.href();
  request.headers.push_back({"Accept", "text/event-stream", false});
  request.headers.push_back({"Content-Type", "application/json", false});
  bool vertex_claude = uses_adc_ && protocol_ == WireProtocol::AnthropicMessages;
  if (protocol_ == WireProtocol::AnthropicMessages && !uses_adc_)
    request.headers.push_back({"anthropic-version", "2023-06-01", false});
  // Every credential header is marked secret: never logged, never in an error text.
  if (access_token) {
    request.headers.push_back({"Authorization", "Bearer " + *access_token, true});
  } else if (key_) {
    if (protocol_ == WireProtocol::AnthropicMessages)
      request.headers.push_back({"x-api-key", *key_, true});
    else if (protocol_ == WireProtocol::Gemini)
      request.headers.push_back({"x-goog-api-key", *key_, true});
    else
      request.headers.push_back({"Authorization", "Bearer " + *key_, true});
  }
  if (vertex_claude) {
    if (&body == &body_) this->body();
    Json copy = body;
    if (copy.is_object()) {
      copy.erase("model");
      copy["anthropic_version"] = "vertex-2023-10-16";
    }
    request.body = json::dump(copy);
  } else {
    request.body = body_text(body);
  }
  request.total_timeout = transport_ ? transport_->options().request_limit : kModelRequestLimit;
  request.max_redirects = 0;
  request.max_response_bytes = UINT64_MAX;
  return request;
}

Task<std::expected<std::optional<std::string>, ModelError>> ChatModel::access_token() {
  if (account_) {
    ChatgptSettings settings = transport_ ? transport_->options().chatgpt : ChatgptSettings{};
    auto database = std::filesystem::path(account_->database);
    int64_t id = account_->provider_id;
    auto* runtime = blocking_ ? blocking_ : transport_ ? transport_->options().runtime : nullptr;
    // Never run on the calling io thread, and never on a pool of our own: without the
    // runtime's blocking pool the token cannot be read.
    if (!runtime) co_return std::unexpected(ModelError::from(texts::kNoBlockingPool));
    // A refresh waits on the sign-in server for up to its limit: among the peer waits, so a
    // stalled one holds no thread the store steps need.
    Result<std::string> token = co_await runtime->spawn_peer_wait(&chatgpt_access_token, database, id, settings);
    if (!token) co_return std::unexpected(ModelError::from(token.error().message));
    co_return std::optional<std::string>(std::move(*token));
  }
  if (uses_adc_) {
    std::string program = transport_ ? transport_->options().gcloud_program : std::string("gcloud");
    auto token = co_await gcloud_access_token(std::move(program));
    if (!token) co_return std::unexpected(ModelError::from(token.error().message));
    co_return std::optional<std::string>(std::move(*token));
  }
  co_return std::optional<std::string>();
}

Task<std::expected<Round, ModelError>> ChatModel::stream_body(const Json& body, TokenUsage& usage,
                                                              DeltaCallback callback) {
  // Whatever is sent other than through stream_request's printing needs the whole body.
  if (&body == &body_) {
    bool copilot = json::get_str(spec_, "serviceProfile") == std::optional<std::string_view>("github-copilot");
    bool strip = protocol_ == WireProtocol::ChatCompletions && !send_stream_options_;
    if (copilot || strip) this->body();
  }
  if (json::get_str(spec_, "serviceProfile") == std::optional<std::string_view>("github-copilot")) {
    const Json* stored = json::get(spec_, "copilotAccount");
    Json account = stored ? *stored : Json(nullptr);
    auto delegated = co_await copilot::infer(account, body, usage, callback, failed_calls_);
    co_return delegated;
  }
  if (!transport_) co_return std::unexpected(ModelError::from(texts::kHttpClient));
  auto token = co_await access_token();
  if (!token) co_return std::unexpected(std::move(token).error());

  bool with_stream_options = send_stream_options_;
  // A request sent ahead serves only the first attempt with the very body it was built from.
  std::shared_ptr<Flight> ahead = std::move(early_);
  while (true) {
    const Json* to_send = &body;
    Json stripped;
    if (protocol_ == WireProtocol::ChatCompletions && !with_stream_options && body.is_object() &&
        body.contains("stream_options")) {
      if (&body == &body_) this->body();
      stripped = body;
      stripped.erase("stream_options");
      to_send = &stripped;
    }
    std::optional<Flight> flight;
    if (ahead) {
      if (to_send == &body_ && with_stream_options == early_stream_options_ && !token->has_value())
        flight.emplace(std::move(*ahead));
      ahead.reset();
    }
    if (!flight) {
      http::Request request = stream_request(*to_send, *token);
      // A credential with a line break would split the request; it is never sent.
      if (!headers_ok(request))
        co_return std::unexpected(ModelError::transport(error::TransportFailure::Build, texts::kConnectFailed));
      flight.emplace(launch(*transport_, std::move(request)));
    }
    ReadingSetup setup{protocol_, to_send, &usage, callback};
    Exchange answer = co_await exchange(std::move(*flight), setup);

    if (auto* sent = std::get_if<SendFailure>(&answer))
      co_return std::unexpected(ModelError::transport(sent->failure, texts::kConnectFailed));
    if (auto* outcome = std::get_if<StreamReading::Outcome>(&answer)) co_return std::move(*outcome);

    auto& failed = std::get<FailedAnswer>(answer);
    auto parsed = json::parse(failed.body);
    Json payload = parsed ? std::move(*parsed) : Json(nullptr);
    std::optional<std::string_view> retry_after;
    if (failed.retry_after) retry_after = *failed.retry_after;
    ModelError classified = ModelError::provider(failed.status, payload, retry_after);
    if (!classified.context_overflow() && with_stream_options && (failed.status == 400 || failed.status == 422) &&
        rejects_stream_options(failed.body)) {
      with_stream_options = false;
      send_stream_options_ = false;
      continue;
    }
    co_return std::unexpected(std::move(classified));
  }
}

Task<std::expected<Round, ModelError>> ChatModel::stream(TokenUsage& usage, DeltaCallback callback) {
  co_return co_await stream_body(body_, usage, callback);
}

bool ChatModel::send_ahead(const tovira::platform::async::CancellationToken& cancel) {
  early_.reset();
  if (!transport_ || account_ || uses_adc_) return false;
  if (json::get_str(spec_, "serviceProfile") == std::optional<std::string_view>("github-copilot")) return false;
  // A body that must lose its stream options is sent as a copy.
  if (protocol_ == WireProtocol::ChatCompletions && !send_stream_options_ && body_.is_object() &&
      body_.contains("stream_options"))
    return false;
  http::Request request = stream_request(body_, std::nullopt);
  if (!headers_ok(request)) return false;
  early_ = std::make_shared<Flight>(launch(*transport_, std::move(request), &cancel));
  early_stream_options_ = send_stream_options_;
  return true;
}

Task<std::expected<Round, ModelError>> ChatModel::stream_with_runtime(const Json* runtime_state, TokenUsage& usage,
                                                                      DeltaCallback callback) {
  // The note edits the body for this request, which a request sent ahead did not carry.
  if (runtime_state) early_.reset();
  if (!runtime_state) co_return co_await stream_body(body_, usage, callback);
  std::string note = texts::fill(texts::kRuntimeNote, json::dump(*runtime_state));
  // The note joins the last user message for this request only. The model's own body
  // takes it and gives it back when the request ends however it ends, rather than being
  // copied whole: a long conversation's body runs to megabytes.
  Json* list = nullptr;
  if (body_.is_object())
    if (auto it = body_.find(std::string(list_key(protocol_))); it != body_.end() && it->is_array()) list = &*it;
  // The last user message, among the items after the run while its items stand apart; the
  // run's own are placed first when none follows it.
  auto last_user = [&](std::size_t from) -> std::optional<Json*> {
    for (std::size_t i = list->size(); i-- > from;) {
      Json& item = (*list)[i];
      if (json::get_str(item, "role") != std::optional<std::string_view>("user")) continue;
      auto found = item.find(protocol_ == WireProtocol::Gemini ? "parts" : "content");
      if (found != item.end() && (found->is_string() || found->is_array())) return &*found;
      return nullptr;
    }
    return std::nullopt;
  };
  Json* content = nullptr;
  if (list) {
    auto found = last_user(run_ ? run_first_ : 0);
    if (!found && run_) {
      place_run();
      found = last_user(0);
    }
    if (found) content = *found;
  }
  if (!content) co_return co_await stream_body(body_, usage, callback);
  struct Restore {
    Json* content;
    std::optional<std::string> text;
    std::size_t parts = 0;
    ~Restore() {
      if (text)
        *content = std::move(*text);
      else if (content->is_array())
        while (content->size() > parts) content->erase(content->size() - 1);
    }
  } restore{content, std::nullopt, 0};
  if (content->is_string())
    restore.text = content->get<std::string>();
  else
    restore.parts = content->size();
  add_note(*content, note);
  co_return co_await stream_body(body_, usage, callback);
}

void ChatModel::add_note(Json& content, const std::string& note) const {
  if (content.is_string()) {
    content = content.get_ref<const std::string&>() + "\n\n" + note;
  } else if (content.is_array()) {
    if (is_native(protocol_)) {
      for (Json& part : native::text_parts(protocol_, note)) content.push_back(std::move(part));
    } else {
      Json part = Json::object();
      part["type"] = protocol_ == WireProtocol::Responses ? "input_text" : "text";
      part["text"] = note;
      content.push_back(std::move(part));
    }
  }
}

Task<std::expected<std::string, ModelError>> ChatModel::summarize(std::optional<std::string> excerpt,
                                                                  uint64_t output_cap, TokenUsage& usage) {
  std::optional<std::string_view> view;
  if (excerpt) view = *excerpt;
  auto body = summary_body(*this, view, output_cap);
  if (!body) co_return std::unexpected(std::move(body).error());
  BoundedText collected(kSummaryTextLimit);
  auto round = co_await stream_body(*body, usage, collected);
  if (!round) co_return std::unexpected(std::move(round).error());
  co_return summary_result(*round, collected);
}

Task<std::expected<std::string, ModelError>> ChatModel::review_completion(std::string system, std::string user,
                                                                          TokenUsage& usage) {
  auto body = review_body(*this, system, user);
  if (!body) co_return std::unexpected(std::move(body).error());
  BoundedText collected(kReviewTextLimit);
  auto round = co_await stream_body(*body, usage, collected);
  if (!round) co_return std::unexpected(std::move(round).error());
  co_return review_result(*round, collected);
}

}  // namespace tovira_app_server::chat_model
