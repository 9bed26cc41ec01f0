// The speech-to-text client of one role model: the endpoint by the provider's protocol,
// one POST per recording, and the transcript taken from the service's answer.
#include "agent_server/audio/texts.hpp"
#include "agent_server/audio/audio.hpp"
#include "agent_server/audio/answers.hpp"
#include "agent_server/providers/endpoint_url.hpp"
#include "agent_server/providers/texts.hpp"
#include "platform/async/select.hpp"
#include "platform/base64/base64.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/http/awaitable.hpp"
#include "platform/http/http.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"
#include "platform/url/url.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::audio {

namespace json = tovira::platform::json;
namespace http = tovira::platform::http;
namespace async = tovira::platform::async;
using Json = json::Json;
using tovira::platform::Result;

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Sends a prepared request and reads its body under `cap`, as every media exchange does.
async::Task<Result<std::string>> receive(http::Client& client, http::Request request, std::size_t cap) {
  request.connect_timeout = media_http::kConnectTimeout;
  co_return co_await media_http::receive(client, std::move(request), cap);
}

// Trims before measuring, so surrounding white space doesn't count towards the cap. A blank answer
// gives an empty transcript, not an error.
Result<std::string> finish(std::string_view raw) {
  std::string_view trimmed = tovira::platform::text::trim(raw);
  if (trimmed.size() > kTranscriptCap) return fail(texts::kTranscriptTooLarge);
  return std::string(trimmed);
}

// Joins the "text" strings of a list with no separator and skips entries without one: "ab", an
// entry with no text and "c" give "abc". A null or non-array list adds nothing, so callers can
// pass the result of a failed lookup.
void append_texts(const Json* list, std::string& out) {
  if (!list || !list->is_array()) return;
  for (const Json& part : *list)
    if (auto t = json::get_str(part, "text")) out.append(*t);
}

}  // namespace

// The Gemini and DashScope requests of both transcript() and speech() pass through here. The cap
// leaves 128 KiB for the JSON around a Base64 payload of the largest accepted size.
async::Task<Result<Json>> json_response(http::Client& client, http::Request request) {
  auto body = co_await receive(client, std::move(request), kJsonResponseCap);
  if (!body) co_return std::unexpected(body.error());
  auto parsed = json::parse(*body);
  if (!parsed) co_return fail(texts::kBadResponse);
  const Json* code = json::get(*parsed, "code");
  const Json* error = json::get(*parsed, "error");
  // An empty or non-string "code" is not a refusal, and neither is an "error" that isn't an
  // object, such as null.
  if ((code && code->is_string() && !code->get_ref<const std::string&>().empty()) || (error && error->is_object()))
    co_return fail(texts::kRefused);
  co_return std::move(*parsed);
}

// The returned pointer refers into the answer, so the caller must keep that Json alive and
// unchanged while it uses the parts.
Result<const Json*> gemini_parts(const Json& answer) {
  const Json* candidates = json::get(answer, "candidates");
  const Json* first = candidates && candidates->is_array() && !candidates->empty() ? &(*candidates)[0] : nullptr;
  auto reason = first ? json::get_str(*first, "finishReason") : std::nullopt;
  // With no candidate there is no reason either, so this check also guards the dereference of
  // first below. A candidate cut short, for instance with "MAX_TOKENS", is refused here, so no
  // partial transcript or recording gets through.
  if (!reason || *reason != "STOP") return fail(texts::kGeminiUnfinished);
  const Json* content = json::get(*first, "content");
  const Json* parts = content ? json::get(*content, "parts") : nullptr;
  if (!parts || !parts->is_array()) return fail(texts::kGeminiNoParts);
  return parts;
}

// Works from the configured address on each call, so one Service can serve both transcription and
// speech. The list names the operation endings that the configured path may already carry.
std::string openai_operation_url(const tovira::platform::url::Url& url, std::string_view operation) {
  return media_http::with_path(
      url, media_http::operation_path(media_http::trim_slashes(url.pathname()),
                                      {"/chat/completions", "/responses", "/audio/speech", "/audio/transcriptions"},
                                      operation));
}

Service::~Service() = default;

// Checks everything that can be known without a request: the address, the protocol, how the key
// would travel and the model's Gemini path. A Service therefore exists only with a usable
// endpoint_ and a client_, which transcript() and speech() dereference unchecked.
Result<std::shared_ptr<Service>> Service::for_role(const providers::RoleModel& role,
                                                   const std::optional<Path>& database, ServiceOptions options) {
  auto resolved = TRY(role.resolve(database));
  auto base = json::get_str(resolved.spec, "baseUrl");
  if (!base) return fail(texts::kNoBaseUrl);
  auto url = tovira::platform::url::parse(*base);
  if (!url || url->host().empty()) return fail(texts::kBadMediaUrl);
  // Only http and https are accepted. User information is refused, so credentials come from the
  // resolved key alone, and a query is refused below with its own message because operation paths
  // are built onto this address.
  if ((url->scheme() != "http" && url->scheme() != "https") || !url->username().empty() || !url->password().empty() ||
      url->fragment())
    return fail(texts::kMediaUrlRules);
  if (url->query()) return fail(texts::kQueryInBaseUrl);
  auto protocol = json::get_str(resolved.spec, "apiProtocol");
  if (!protocol || (*protocol != "chat-completions" && *protocol != "responses" && *protocol != "gemini"))
    return fail(texts::kProtocolUnsupported);
  // A key travels in clear text only to this machine (or the local network for local
  // providers), as for every other request that carries a provider's credential.
  if (resolved.key) {
    auto target = providers::parse_endpoint(*base);
    if (!target || !providers::credential_transport_allowed(*target, resolved.local))
      return fail(providers::texts::kPlainHttpKey);
  }
  // The constructor is private, which std::make_shared can't reach, hence the plain new.
  std::shared_ptr<Service> s(new Service());
  s->model_ = role.model;
  s->key_ = resolved.key;
  // The configured protocol decides first: "gemini" wins whatever the host is. For
  // "chat-completions" and "responses" the host alone separates DashScope from OpenAI-style
  // services.
  if (*protocol == "gemini") {
    s->protocol_ = Protocol::Gemini;
    auto model_path = media_http::gemini_generate_path(role.model);
    if (!model_path) return fail(texts::kBadGeminiModel);
    // The model name becomes part of the Gemini path, which is why the Gemini request bodies carry
    // no "model" field.
    s->endpoint_ = media_http::with_path(*url, media_http::trim_slashes(url->pathname()) + *model_path);
  } else if (media_http::is_dashscope(url->host())) {
    s->protocol_ = Protocol::DashScope;
    s->endpoint_ =
        media_http::with_path(*url, media_http::dashscope_generation_path(media_http::trim_slashes(url->pathname())));
  } else {
    s->protocol_ = Protocol::OpenAi;
    // Unlike the other two, this stays the base address; transcript() and speech() each derive
    // their operation's address from it.
    s->endpoint_ = url->href_without_fragment();
  }
  // Has to read options.media before it is moved into media_ below.
  http::ClientOptions client_options = media_http::http_client(options.media);
  if (options.extra_ca_file) client_options.extra_ca_file = options.extra_ca_file;
  auto client = http::shared_client(client_options);
  if (!client) return fail(texts::kNoConnection);
  s->client_ = std::move(*client);
  s->media_ = std::move(options.media);
  // The extra certificate file also applies to downloads of synthesised audio, unless the media
  // settings bring their own.
  if (!s->media_.extra_ca_file) s->media_.extra_ca_file = options.extra_ca_file;
  return s;
}

// Builds the protocol's request, sends it once and reduces the answer to trimmed text through
// finish(). The audio is taken by value so that its bytes can be released along the way. The task
// reads the members of this Service, so the Service must outlive it.
async::Task<Result<std::string>> Service::transcript(Audio audio) const {
  http::Request request;
  request.method = "POST";
  if (protocol_ == Protocol::OpenAi) {
    auto url = tovira::platform::url::parse(endpoint_);
    if (!url) co_return fail(texts::kBadMediaUrl);
    request.url = openai_operation_url(*url, "/audio/transcriptions");
  } else {
    request.url = endpoint_;
  }
  if (!media_http::add_key(request, key_, protocol_ == Protocol::Gemini)) co_return fail(texts::kBadKey);

  std::string raw;
  if (protocol_ == Protocol::OpenAi) {
    // Audio::validated only produces types with a slash, but Audio has public fields and can be
    // filled in directly, so the type is checked before it goes into a part header.
    if (audio.mime.find('/') == std::string::npos) co_return fail(texts::kBadMime);
    // The delimiter must not occur within the audio bytes; a random one for each request makes
    // that a matter of negligible chance.
    std::string boundary = "tovira-" + tovira::platform::crypto::uuid_v4_simple();
    std::string body;
    // The extra 512 bytes leave room for delimiters and part headers, to avoid reallocating and
    // copying a body of up to 25 MiB.
    body.reserve(audio.bytes.size() + 512 + model_.size());
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"file\"; filename=\"voice." + audio.extension + "\"\r\n";
    body += "Content-Type: " + audio.mime + "\r\n\r\n";
    body += audio.bytes;
    // Swapping with an empty string gives the memory back, whereas clear() may keep the capacity.
    // From here on only the body holds the recording while the request is pending.
    std::string().swap(audio.bytes);
    // The leading line break belongs to the delimiter, not to the audio, so the file part ends
    // exactly at the last audio byte.
    body += "\r\n--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"model\"\r\n\r\n";
    body += model_;
    body += "\r\n--" + boundary + "--\r\n";
    request.headers.push_back({"Content-Type", "multipart/form-data; boundary=" + boundary, false});
    request.body = std::move(body);
    auto answer = co_await receive(*client_, std::move(request), kOpenAiResponseCap);
    if (!answer) co_return std::unexpected(answer.error());
    auto parsed = json::parse(*answer);
    // Services may answer with JSON or with plain text. Anything that parses as JSON must be an
    // object with a string "text"; a body that doesn't parse is taken as the transcript itself,
    // provided it is valid UTF-8.
    if (parsed) {
      auto text = json::get_str(*parsed, "text");
      if (!parsed->is_object() || !text) co_return fail(texts::kNoText);
      raw = std::string(*text);
    } else {
      if (!tovira::platform::text::valid_utf8(*answer)) co_return fail(texts::kNotUtf8);
      raw = std::move(*answer);
    }
    co_return finish(raw);
  }

  // The Base64 form is a third larger than the recording, so the raw bytes are released as soon as
  // it exists.
  std::string data = tovira::platform::base64::encode(audio.bytes);
  std::string().swap(audio.bytes);
  Json body = Json::object();
  if (protocol_ == Protocol::Gemini) {
    Json inline_data = Json::object();
    inline_data["mimeType"] = audio.mime;
    inline_data["data"] = std::move(data);
    Json instruction = Json::object();
    instruction["text"] = texts::kGeminiInstruction;
    Json media = Json::object();
    media["inlineData"] = std::move(inline_data);
    Json content = Json::object();
    content["role"] = "user";
    content["parts"] = Json::array({std::move(instruction), std::move(media)});
    body["contents"] = Json::array({std::move(content)});
  } else {
    Json system = Json::object();
    system["role"] = "system";
    system["content"] = Json::array({Json::object({{"text", ""}})});
    Json user = Json::object();
    user["role"] = "user";
    // The concatenation copies the Base64 text into the JSON value, so the original is released
    // right after.
    user["content"] = Json::array({Json::object({{"audio", "data:" + audio.mime + ";base64," + data}})});
    std::string().swap(data);
    body["model"] = model_;
    Json input = Json::object();
    input["messages"] = Json::array({std::move(system), std::move(user)});
    body["input"] = std::move(input);
    Json options = Json::object();
    options["asr_options"] = Json::object({{"enable_itn", true}});
    body["parameters"] = std::move(options);
  }
  request.headers.push_back({"Content-Type", "application/json", false});
  request.body = json::dump(body);
  auto answer = co_await json_response(*client_, std::move(request));
  if (!answer) co_return std::unexpected(answer.error());
  if (protocol_ == Protocol::Gemini) {
    auto parts = gemini_parts(*answer);
    if (!parts) co_return std::unexpected(parts.error());
    // The parts point into answer, which lives in this coroutine's frame until the end.
    append_texts(*parts, raw);
  } else {
    const Json* output = json::get(*answer, "output");
    const Json* choices = output ? json::get(*output, "choices") : nullptr;
    // Texts from all choices are joined in order. A missing "output", "choices" or "message" adds
    // nothing, so such an answer ends as an empty transcript, while gemini_parts reports an error
    // for a missing level.
    if (choices && choices->is_array())
      for (const Json& choice : *choices) {
        const Json* message = json::get(choice, "message");
        append_texts(message ? json::get(*message, "content") : nullptr, raw);
      }
  }
  co_return finish(raw);
}

// Races transcript() against a deadline covering the whole exchange, not each network step. An
// unfinished race becomes the timeout message; otherwise the inner result, success or error, is
// passed on unchanged.
async::Task<Result<std::string>> Service::transcribe(Audio audio, std::chrono::milliseconds limit) const {
  auto raced = co_await async::with_deadline(transcript(std::move(audio)), async::deadline_after(limit));
  if (!raced.is_done()) co_return fail(texts::kTimeout);
  co_return std::move(raced).value();
}

}  // namespace tovira_app_server::audio
