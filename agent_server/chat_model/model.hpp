// ChatModel: a prepared request to one language model in one of four wire protocols. It
// holds the final URL, the credential, the request body (edited between the rounds of a
// turn), the resolved model settings and its own HTTP client; it streams each round and
// serves the context summary and the command review.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <set>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent_server/chat_model/error.hpp"
#include "agent_server/chat_model/message.hpp"
#include "agent_server/chat_model/protocol.hpp"
#include "agent_server/chat_model/sink.hpp"
#include "agent_server/chat_model/tool_calls.hpp"
#include "agent_server/chat_model/transport.hpp"
#include "agent_server/chat_model/usage.hpp"
#include "platform/url/url.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::providers {
struct ResolvedModel;
}

namespace tovira::platform::http {
struct Request;
}
namespace tovira::platform::async {
class CancellationToken;
}

namespace tovira_app_server::chat_model {

// The fixed endpoints of the two account-bound services; model resolution writes the same
// values into the settings of such models.
inline constexpr std::string_view kCopilotApiBase = "https://api.githubcopilot.com";
inline constexpr std::string_view kChatgptResponsesEndpoint = "https://api.openai.com/v1/responses";

// The provider row of an account-bound model: {"database", "providerId"} or the array of
// the two.
struct AccountReference {
  std::string database;
  int64_t provider_id = 0;
  static tovira::platform::Result<AccountReference> read(std::string_view text);
};

// One conversation item for chat completions or Responses: {role, content} with the text
// as a string, or as parts followed by one image part each when there are images.
Json wire_text(WireProtocol protocol, std::string_view role, std::string_view text,
               std::span<const image::Image> images = {});

class Flight;

// A tool list in one protocol's wire form, printed once: bodies that offer the same list
// carry a copy of `member` and send `text` rather than printing the list again.
struct PrintedTools {
  WireProtocol protocol = WireProtocol::ChatCompletions;
  std::vector<Json> definitions;  // as given, for a body that already offers tools
  Json member;                    // the body's "tools" member, as extend_tools builds it
  std::string text;               // json::dump(member)
};

class ChatModel {
 public:
  // Checks the resolved model and builds the record and the first body; the refusal is a
  // sentence for the user. Sends nothing.
  // A `run` (items rendered earlier by encode_run for this model's protocol and origin)
  // stands in the body before messages[run_at]; only chat completions and Responses take one.
  static tovira::platform::Result<ChatModel> prepare(const Json& spec, std::vector<Message> messages,
                                                     std::optional<std::string> key, bool local,
                                                     std::vector<Json> tools,
                                                     std::shared_ptr<const EncodedRun> run = nullptr,
                                                     std::size_t run_at = 0);
  static tovira::platform::Result<ChatModel> prepare(const providers::ResolvedModel& resolved,
                                                     std::vector<Message> messages, std::vector<Json> tools);
  static tovira::platform::Result<ChatModel> prepare_with_run(const providers::ResolvedModel& resolved,
                                                              std::vector<Message> messages, std::vector<Json> tools,
                                                              std::shared_ptr<const EncodedRun> run,
                                                              std::size_t run_at);

  // The protocol the settings name (chat completions when they name none); nullopt when unknown.
  static std::optional<WireProtocol> protocol_of(const Json& spec);
  // The origin record of the settings, as stored with a round's provider state.
  static Json origin_of(const Json& spec, WireProtocol protocol);
  // The wire items of `messages` appended to `run`, exactly as encode would place them in a
  // body; false (and `run` unchanged) for the native protocols, which merge neighbours.
  static bool encode_run(WireProtocol protocol, std::span<const Message> messages, const Json& origin, EncodedRun& run);

  ChatModel(ChatModel&&) noexcept;
  ChatModel& operator=(ChatModel&&) noexcept;
  ~ChatModel();

  // The record.
  WireProtocol protocol() const { return protocol_; }
  // The whole body. A run given to prepare stays out of the body's list until the body is
  // asked for whole (or an edit reaches it); it is placed then.
  const Json& body() const {
    place_run();
    return body_;
  }
  // The run whose items still stand outside the list, or nullptr (tests).
  const EncodedRun* run_items() const { return run_fits() ? run_.get() : nullptr; }
  const Json& spec() const { return spec_; }
  const Json& origin() const { return origin_; }
  const tovira::platform::url::Url& endpoint() const { return endpoint_; }
  const std::optional<std::string>& key() const { return key_; }
  const std::optional<AccountReference>& account() const { return account_; }
  bool uses_adc() const { return uses_adc_; }
  bool tools_enabled() const { return tools_enabled_; }
  bool vision_supported() const { return vision_supported_; }
  // The turn's word that images go to this model directly (its vision capability is unknown
  // and the session did not rule images out): tool pictures are then attached as well, so
  // what a tool tells the model about its picture and what the request carries agree.
  void accept_images(bool on) { accepts_images_ = on; }
  bool accepts_images() const { return vision_supported_ || accepts_images_; }
  uint64_t preview_chars() const { return preview_chars_; }
  bool send_stream_options() const { return send_stream_options_; }
  const std::shared_ptr<Transport>& transport() const { return transport_; }
  // Tests point a model at a transport of their own (a test CA, short time limits).
  void set_transport(std::shared_ptr<Transport> transport) { transport_ = std::move(transport); }
  // The asynchronous runtime whose blocking pool runs the blocking part of an account token
  // (the accounts lock, SQLite, the refresh); the transport's own runtime when not set.
  void set_blocking_pool(tovira::platform::async::Runtime* runtime) { blocking_ = runtime; }

  // The settings' model when it is text, else "".
  std::string model_name() const;
  // Token estimate of the whole current body.
  uint64_t estimate() const;
  // The provider state stored with a round's assistant message: the origin plus "output",
  // only for a round with tool calls and output items.
  std::optional<Json> state(const Round& round) const;

  // The first body of a request in the protocol (Anthropic and Gemini: the native codec).
  // With a run before messages[run_at]: its items are copied into the list, or, when
  // `run_first` is given, left out and the list index they belong before stored there.
  static tovira::platform::Result<Json> encode(WireProtocol protocol, const Json& spec, std::vector<Message> messages,
                                               std::optional<std::string_view> effort, const Json& origin,
                                               const EncodedRun* run = nullptr, std::size_t run_at = 0,
                                               std::size_t* run_first = nullptr);
  // The text sent for `body`: json::dump's bytes, with the run's text in place of printing
  // its items again when `body` is this model's own.
  std::string body_text(const Json& body) const;
  // The text of the model's own body as a request would carry it.
  std::string sent_text() const { return body_text(body_); }

  // `definitions` in `protocol`'s wire form with their printed text; nullptr for an empty list.
  static std::shared_ptr<const PrintedTools> print_tools(WireProtocol protocol, std::vector<Json> definitions);

  // Edits of the body between rounds.
  void extend_tools(std::vector<Json> definitions);
  // The same as extend_tools with the list `printed` was made from; a body without tools of
  // its own then sends the printed text. Any later edit of the tools drops the text.
  void extend_tools(std::shared_ptr<const PrintedTools> printed);
  void replace_tools(std::vector<Json> definitions);
  // The round's answer, then the goal text as the user's next message.
  void follow_goal(std::string_view text, const Round& round, std::string_view goal);
  // The round's calls and one result per call; a call without an output gets a short
  // error text so the next request stays valid.
  void follow_tools(std::string_view text, const Round& round, std::span<const std::string> outputs);
  // The tool of call `id` failed (for backends that import results as failed or not).
  void note_failed_call(std::string id) { failed_calls_.insert(std::move(id)); }
  void append_agent_mail(std::string_view text);
  // Notes of the current user message; joins the last user message, or starts a new one.
  void append_current_context(std::string_view text);
  // A tool's picture (Base64), within 8 MiB of previews per body, for models that take images.
  void attach_generated_preview(std::string_view base64);
  tovira::platform::Result<Json> compacted_body(std::vector<Message> messages) const;
  void install_checkpoint(Json body);
  void request_reasoning_summary(const Json& mode);

  // The end of a chat-completions stream: the assembled calls into the round, checked.
  static std::expected<Round, ModelError> finish_chat(tool_calls::ChatCalls calls, Round round, const Json& body);

  // A copy for the command reviewer: same transport, endpoint, credential and settings, a
  // null body, no tools, no vision.
  ChatModel command_review_client() const;

  // Sends the body as it stands now, with no runtime note, before the task that reads the
  // answer runs, so the request is on its way while the turn's opening work goes on. The
  // next stream of the model's own body takes that request over instead of sending it
  // again; an edit of the body, a runtime note or another body first drops it, as does
  // destroying the model or cancelling `cancel` before it was taken over. False (nothing
  // sent) for routes whose request needs more first: a token fetched, Copilot, a copy of
  // the body.
  bool send_ahead(const tovira::platform::async::CancellationToken& cancel);
  bool sent_ahead() const { return early_ != nullptr; }

  // Clears the stream-options flag for the rest of this model's life.
  void stop_stream_options() { send_stream_options_ = false; }

  // Streaming. Every entry hands answer text (and, for Responses with summaries asked for,
  // reasoning text) to `callback` piece by piece, on the awaiting task, and feeds `usage`.
  // Dropping the wait at any point cancels the request and closes its connection; the
  // usage observed so far stays in `usage` and text already handed over stays handed over.

  // One request with `body` (the model's own or an edited copy, alive until the wait ends):
  // through the Copilot backend for "github-copilot" providers, else over HTTP with the
  // route's credential. A chat-completions provider that refuses `stream_options` gets one
  // resend without them, and this model leaves them out from then on.
  Task<std::expected<Round, ModelError>> stream_body(const Json& body, TokenUsage& usage, DeltaCallback callback);
  // The model's current body, unchanged (image descriptions).
  Task<std::expected<Round, ModelError>> stream(TokenUsage& usage, DeltaCallback callback);
  // A turn round: with a runtime-state value, a copy of the body whose last user message
  // carries the runtime note; the model's body never holds it.
  Task<std::expected<Round, ModelError>> stream_with_runtime(const Json* runtime_state, TokenUsage& usage,
                                                             DeltaCallback callback);
  // The handoff summary for context compaction (of `excerpt`, or of the whole conversation).
  Task<std::expected<std::string, ModelError>> summarize(std::optional<std::string> excerpt, uint64_t output_cap,
                                                         TokenUsage& usage);
  // One short tool-free completion for the command reviewer; the reply untrimmed.
  Task<std::expected<std::string, ModelError>> review_completion(std::string system, std::string user,
                                                                 TokenUsage& usage);

  // The POST request of a body, not sent: endpoint, event-stream Accept, the protocol's
  // version header and the credential (marked secret, never logged).
  tovira::platform::http::Request stream_request(const Json& body,
                                                 const std::optional<std::string>& access_token) const;
  // The bearer token of the route: a ChatGPT account's (refreshed when due), a Google Cloud
  // token for Vertex AI, or none. Obtained anew for every request.
  Task<std::expected<std::optional<std::string>, ModelError>> access_token();

 private:
  ChatModel() = default;
  Json& conversation();
  // Whether run_ still fits the conversation list at run_first_.
  bool run_fits() const;
  // Copies the run's items into the list where they belong and forgets the run.
  void place_run() const;
  // Before the last item of the list is read or edited: when the run ends the
  // conversation, its items are placed first.
  void settle_tail();
  // The runtime note joined to a message's content (text or parts).
  void add_note(Json& content, const std::string& note) const;

  bool vision_supported_ = false;
  bool accepts_images_ = false;
  uint64_t preview_chars_ = 0;
  tovira::platform::url::Url endpoint_;
  std::optional<std::string> key_;
  std::optional<AccountReference> account_;
  // With a run, the conversation list lacks the run's items, which belong before list
  // index run_first_: a long conversation's items are neither copied nor printed again.
  // Placing them changes what body() shows, never what it means, hence mutable.
  mutable Json body_;
  mutable std::shared_ptr<const EncodedRun> run_;
  std::size_t run_first_ = 0;
  // Set while body_'s "tools" member is exactly printed_tools_->member.
  std::shared_ptr<const PrintedTools> printed_tools_;
  Json origin_;
  Json spec_;
  std::shared_ptr<Transport> transport_;
  tovira::platform::async::Runtime* blocking_ = nullptr;
  bool uses_adc_ = false;
  bool tools_enabled_ = true;
  std::set<std::string> failed_calls_;  // of the conversation's tool results
  WireProtocol protocol_ = WireProtocol::ChatCompletions;
  bool send_stream_options_ = false;
  // The request send_ahead started, and the stream-options flag it was built with.
  std::shared_ptr<Flight> early_;
  bool early_stream_options_ = false;
};

// Token estimate of a JSON value: text counts ceil(ASCII bytes / 4) plus one per
// non-ASCII character; image payloads and signatures are not counted.
uint64_t estimate_value(const Json& value);

}  // namespace tovira_app_server::chat_model
