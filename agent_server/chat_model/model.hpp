// ChatModel: a prepared request to one language model in one of four wire protocols. It
// holds the final URL, the credential, the request body (edited between the rounds of a
// turn), the resolved model settings and its own HTTP client; it streams each round and
// serves the context summary and the command review. Its other services are views of it:
// record() (what the model is), request() (the request its body makes), edits() (the
// body's edits between rounds) and link() (how its requests travel); the codec of the
// bodies is a set of plain functions beside it.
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
  uint64_t estimate = 0;          // estimate_value(member)
};

class ChatModel;

// The protocol the settings name (chat completions when they name none); nullopt when unknown.
std::optional<WireProtocol> protocol_of(const Json& spec);
// The origin record of the settings, as stored with a round's provider state.
Json origin_of(const Json& spec, WireProtocol protocol);
// The wire items of `messages` appended to `run`, exactly as encode_body would place them in
// a body; false (and `run` unchanged) for the native protocols, which merge neighbours.
bool encode_run(WireProtocol protocol, std::span<const Message> messages, const Json& origin, EncodedRun& run);
// The first body of a request in the protocol (Anthropic and Gemini: the native codec).
// With a run before messages[run_at]: its items are copied into the list, or, when
// `run_first` is given, left out and the list index they belong before stored there.
tovira::platform::Result<Json> encode_body(WireProtocol protocol, const Json& spec, std::vector<Message> messages,
                                           std::optional<std::string_view> effort, const Json& origin,
                                           const EncodedRun* run = nullptr, std::size_t run_at = 0,
                                           std::size_t* run_first = nullptr);
// `definitions` in `protocol`'s wire form with their printed text; nullptr for an empty list.
std::shared_ptr<const PrintedTools> print_tools(WireProtocol protocol, std::vector<Json> definitions);
// The end of a chat-completions stream: the assembled calls into the round, checked.
std::expected<Round, ModelError> finish_chat(tool_calls::ChatCalls calls, Round round, const Json& body);

// What a prepared model is: its protocol, settings, endpoint, credential and capabilities.
// A view of a ChatModel (ChatModel::record()), valid while it lives.
class ModelRecord {
 public:
  explicit ModelRecord(const ChatModel& model) : m_(model) {}

  WireProtocol protocol() const;
  const Json& spec() const;
  const Json& origin() const;
  const tovira::platform::url::Url& endpoint() const;
  const std::optional<std::string>& key() const;
  const std::optional<AccountReference>& account() const;
  bool uses_adc() const;
  bool tools_enabled() const;
  bool vision_supported() const;
  // Vision, or the turn's word that images go to this model directly (BodyEdits::accept_images).
  bool accepts_images() const;
  uint64_t preview_chars() const;
  bool send_stream_options() const;
  // The settings' model when it is text, else "".
  std::string model_name() const;
  const std::shared_ptr<Transport>& transport() const;

 private:
  const ChatModel& m_;
};

// The request the model's body makes, read without changing it. A view of a ChatModel
// (ChatModel::request()), valid while it lives.
class ModelRequest {
 public:
  explicit ModelRequest(const ChatModel& model) : m_(model) {}

  // The run whose items still stand outside the list, or nullptr (tests).
  const EncodedRun* run_items() const;
  // The text sent for `body`: json::dump's bytes, with the run's text in place of printing
  // its items again when `body` is this model's own.
  std::string body_text(const Json& body) const;
  // The text of the model's own body as a request would carry it.
  std::string sent_text() const;
  // Token estimate of the whole current body.
  uint64_t estimate() const;
  // The provider state stored with a round's assistant message: the origin plus "output",
  // only for a round with tool calls and output items.
  std::optional<Json> state(const Round& round) const;
  tovira::platform::Result<Json> compacted_body(std::vector<Message> messages) const;
  // The POST request of a body, not sent: endpoint, event-stream Accept, the protocol's
  // version header and the credential (marked secret, never logged).
  tovira::platform::http::Request stream_request(const Json& body,
                                                 const std::optional<std::string>& access_token) const;

 private:
  const ChatModel& m_;
};

// Edits of the body between rounds. A view of a ChatModel (ChatModel::edits()), valid while
// it lives.
class BodyEdits {
 public:
  explicit BodyEdits(ChatModel& model) : m_(model) {}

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
  void note_failed_call(std::string id);
  void append_agent_mail(std::string_view text);
  // Notes of the current user message; joins the last user message, or starts a new one.
  void append_current_context(std::string_view text);
  // A tool's picture (Base64), within 8 MiB of previews per body, for models that take images.
  void attach_generated_preview(std::string_view base64);
  void install_checkpoint(Json body);
  void request_reasoning_summary(const Json& mode);
  // The turn's word that images go to this model directly (its vision capability is unknown
  // and the session did not rule images out): tool pictures are then attached as well, so
  // what a tool tells the model about its picture and what the request carries agree.
  void accept_images(bool on);
  // Clears the stream-options flag for the rest of this model's life.
  void stop_stream_options();

 private:
  ChatModel& m_;
};

// How the model's requests travel: the transport, the pool for an account token's blocking
// work, the credential of each request and the request sent ahead. A view of a ChatModel
// (ChatModel::link()), valid while it lives.
class ModelLink {
 public:
  explicit ModelLink(ChatModel& model) : m_(model) {}

  // Tests point a model at a transport of their own (a test CA, short time limits).
  void set_transport(std::shared_ptr<Transport> transport);
  // The asynchronous runtime whose blocking pool runs the blocking part of an account token
  // (the accounts lock, SQLite, the refresh); the transport's own runtime when not set.
  void set_blocking_pool(tovira::platform::async::Runtime* runtime);
  // The bearer token of the route: a ChatGPT account's (refreshed when due), a Google Cloud
  // token for Vertex AI, or none. Obtained anew for every request.
  Task<std::expected<std::optional<std::string>, ModelError>> access_token();
  // Sends the body as it stands now, with no runtime note, before the task that reads the
  // answer runs, so the request is on its way while the turn's opening work goes on. The
  // next stream of the model's own body takes that request over instead of sending it
  // again; an edit of the body, a runtime note or another body first drops it, as does
  // destroying the model or cancelling `cancel` before it was taken over. False (nothing
  // sent) for routes whose request needs more first: a token fetched, Copilot, a copy of
  // the body.
  bool send_ahead(const tovira::platform::async::CancellationToken& cancel);
  bool sent_ahead() const;

 private:
  ChatModel& m_;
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

  ChatModel(ChatModel&&) noexcept;
  ChatModel& operator=(ChatModel&&) noexcept;
  ~ChatModel();

  // The whole body. A run given to prepare stays out of the body's list until the body is
  // asked for whole (or an edit reaches it); it is placed then.
  const Json& body() const {
    place_run();
    place_tools();
    return body_;
  }

  // The model's services, each a view of this model (valid while it lives).
  ModelRecord record() const { return ModelRecord(*this); }
  ModelRequest request() const { return ModelRequest(*this); }
  BodyEdits edits() { return BodyEdits(*this); }
  ModelLink link() { return ModelLink(*this); }

  // A copy for the command reviewer: same transport, endpoint, credential and settings, a
  // null body, no tools, no vision.
  ChatModel command_review_client() const;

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

 private:
  friend class ModelRecord;
  friend class ModelRequest;
  friend class BodyEdits;
  friend class ModelLink;

  ChatModel() = default;
  Json& conversation();
  // Whether run_ still fits the conversation list at run_first_.
  bool run_fits() const;
  // Copies the run's items into the list where they belong and forgets the run.
  void place_run() const;
  // Puts the printed definitions in place of the body's stand-in "tools" member.
  void place_tools() const;
  // Before the last item of the list is read or edited: when the run ends the
  // conversation, its items are placed first.
  void settle_tail();
  // The runtime note joined to a message's content (text or parts).
  void add_note(Json& content, const std::string& note) const;

  // The steps the views offer (see there).
  std::string model_name() const;
  uint64_t estimate() const;
  std::optional<Json> state(const Round& round) const;
  std::string body_text(const Json& body) const;
  tovira::platform::Result<Json> compacted_body(std::vector<Message> messages) const;
  tovira::platform::http::Request stream_request(const Json& body,
                                                 const std::optional<std::string>& access_token) const;
  void extend_tools(std::vector<Json> definitions);
  void extend_tools(std::shared_ptr<const PrintedTools> printed);
  void replace_tools(std::vector<Json> definitions);
  // The text the body's tools are sent as; nullopt when it offers none.
  std::optional<std::string> tools_text() const;
  void follow_goal(std::string_view text, const Round& round, std::string_view goal);
  void follow_tools(std::string_view text, const Round& round, std::span<const std::string> outputs);
  void append_agent_mail(std::string_view text);
  void append_current_context(std::string_view text);
  void attach_generated_preview(std::string_view base64);
  void install_checkpoint(Json body);
  void request_reasoning_summary(const Json& mode);
  Task<std::expected<std::optional<std::string>, ModelError>> access_token();
  bool send_ahead(const tovira::platform::async::CancellationToken& cancel);
  bool accepts_images() const { return vision_supported_ || accepts_images_; }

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
  // Set while body_'s "tools" member is exactly printed_tools_->member, or stands in for it.
  std::shared_ptr<const PrintedTools> printed_tools_;
  // While set, body_'s "tools" member is an empty list standing in for printed_tools_->member:
  // the definitions, the same for every turn, are printed and estimated once, and neither
  // copied into each turn's body nor freed with it. Placing them changes what body() shows,
  // never what it means, hence mutable.
  mutable bool tools_pending_ = false;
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

inline WireProtocol ModelRecord::protocol() const { return m_.protocol_; }
inline const Json& ModelRecord::spec() const { return m_.spec_; }
inline const Json& ModelRecord::origin() const { return m_.origin_; }
inline const tovira::platform::url::Url& ModelRecord::endpoint() const { return m_.endpoint_; }
inline const std::optional<std::string>& ModelRecord::key() const { return m_.key_; }
inline const std::optional<AccountReference>& ModelRecord::account() const { return m_.account_; }
inline bool ModelRecord::uses_adc() const { return m_.uses_adc_; }
inline bool ModelRecord::tools_enabled() const { return m_.tools_enabled_; }
inline bool ModelRecord::vision_supported() const { return m_.vision_supported_; }
inline bool ModelRecord::accepts_images() const { return m_.accepts_images(); }
inline uint64_t ModelRecord::preview_chars() const { return m_.preview_chars_; }
inline bool ModelRecord::send_stream_options() const { return m_.send_stream_options_; }
inline std::string ModelRecord::model_name() const { return m_.model_name(); }
inline const std::shared_ptr<Transport>& ModelRecord::transport() const { return m_.transport_; }

inline const EncodedRun* ModelRequest::run_items() const { return m_.run_fits() ? m_.run_.get() : nullptr; }
inline std::string ModelRequest::body_text(const Json& body) const { return m_.body_text(body); }
inline std::string ModelRequest::sent_text() const { return m_.body_text(m_.body_); }
inline uint64_t ModelRequest::estimate() const { return m_.estimate(); }
inline std::optional<Json> ModelRequest::state(const Round& round) const { return m_.state(round); }
inline tovira::platform::Result<Json> ModelRequest::compacted_body(std::vector<Message> messages) const {
  return m_.compacted_body(std::move(messages));
}

inline void BodyEdits::extend_tools(std::vector<Json> definitions) { m_.extend_tools(std::move(definitions)); }
inline void BodyEdits::extend_tools(std::shared_ptr<const PrintedTools> printed) {
  m_.extend_tools(std::move(printed));
}
inline void BodyEdits::replace_tools(std::vector<Json> definitions) { m_.replace_tools(std::move(definitions)); }
inline void BodyEdits::follow_goal(std::string_view text, const Round& round, std::string_view goal) {
  m_.follow_goal(text, round, goal);
}
inline void BodyEdits::follow_tools(std::string_view text, const Round& round, std::span<const std::string> outputs) {
  m_.follow_tools(text, round, outputs);
}
inline void BodyEdits::note_failed_call(std::string id) { m_.failed_calls_.insert(std::move(id)); }
inline void BodyEdits::append_agent_mail(std::string_view text) { m_.append_agent_mail(text); }
inline void BodyEdits::append_current_context(std::string_view text) { m_.append_current_context(text); }
inline void BodyEdits::attach_generated_preview(std::string_view base64) { m_.attach_generated_preview(base64); }
inline void BodyEdits::install_checkpoint(Json body) { m_.install_checkpoint(std::move(body)); }
inline void BodyEdits::request_reasoning_summary(const Json& mode) { m_.request_reasoning_summary(mode); }
inline void BodyEdits::accept_images(bool on) { m_.accepts_images_ = on; }
inline void BodyEdits::stop_stream_options() { m_.send_stream_options_ = false; }

inline void ModelLink::set_transport(std::shared_ptr<Transport> transport) { m_.transport_ = std::move(transport); }
inline void ModelLink::set_blocking_pool(tovira::platform::async::Runtime* runtime) { m_.blocking_ = runtime; }
inline Task<std::expected<std::optional<std::string>, ModelError>> ModelLink::access_token() {
  return m_.access_token();
}
inline bool ModelLink::send_ahead(const tovira::platform::async::CancellationToken& cancel) {
  return m_.send_ahead(cancel);
}
inline bool ModelLink::sent_ahead() const { return m_.early_ != nullptr; }

// Token estimate of a JSON value: text counts ceil(ASCII bytes / 4) plus one per
// non-ASCII character; image payloads and signatures are not counted.
uint64_t estimate_value(const Json& value);

}  // namespace tovira_app_server::chat_model
