// ChatModel::prepare: every check between a resolved model and a request that can be sent.
#include "agent_server/chat_model/prepare.hpp"

#include "agent_server/chat_model/model.hpp"
#include "agent_server/chat_model/reasoning.hpp"
#include "agent_server/chat_model/texts.hpp"
#include "agent_server/chat_model/transport.hpp"
#include "agent_server/providers/resolve.hpp"
#include "agent_server/providers/routes.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"

#include <mutex>
#include <vector>

namespace tovira_app_server::chat_model {

namespace json = tovira::platform::json;
namespace url = tovira::platform::url;
namespace text = tovira::platform::text;
using tovira::platform::Result;

namespace {

// Builds only the error side, so the same helper can end functions that return different Result
// types.
std::unexpected<std::string> refuse(std::string message) { return std::unexpected(std::move(message)); }

// Encodes byte by byte, so a space becomes %20 and a two-byte UTF-8 letter becomes two escapes. A
// '%' is escaped too, which means text that is already encoded would be encoded twice. The colon
// passes through, which the ":streamGenerateContent" and ":streamRawPredict" suffixes rely on.
std::string percent_encode_segment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : segment) {
    bool encode = c < 0x21 || c > 0x7E || c == '"' || c == '#' || c == '%' || c == '/' || c == '<' || c == '>' ||
                  c == '?' || c == '\\' || c == '^' || c == '`' || c == '{' || c == '}';
    if (encode) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// The URL with an empty last path segment removed and `segments` appended.
std::optional<url::Url> append_segments(const url::Url& base, std::initializer_list<std::string_view> segments,
                                        std::string_view query = {}) {
  std::vector<std::string> path = base.path_segments();
  // A base path ending in a slash yields an empty last segment; keeping it would put a double
  // slash before the first appended segment.
  if (!path.empty() && path.back().empty()) path.pop_back();
  std::string href = base.origin();
  // The base's own segments go in as they stand; only the new ones are encoded. The query is also
  // appended unencoded, so callers must pass it ready for use.
  for (const auto& s : path) href.append("/").append(s);
  for (auto s : segments) href.append("/").append(percent_encode_segment(s));
  if (!query.empty()) href.append("?").append(query);
  auto parsed = url::parse(href);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// localhost, the private and loopback IPv4 ranges, ::1, fc00::/7 and IPv4-mapped forms.
bool ipv4_local(uint32_t a) {
  return (a >> 24) == 10 || (a >> 24) == 127 || (a >> 20) == ((172u << 4) | 1) || (a >> 16) == ((192u << 8) | 168);
}

// Judges the written host only and looks up no names, so a domain that resolves to a private
// address still counts as not local.
bool local_host(const url::Url& u) {
  switch (u.host_type()) {
    case url::HostType::Domain: return text::to_lower(u.host()) == "localhost";
    case url::HostType::Ipv4: return ipv4_local(u.ipv4());
    case url::HostType::Ipv6: {
      const auto& a = u.ipv6();
      bool loopback = a[7] == 1;
      for (int i = 0; i < 7; ++i) loopback = loopback && a[i] == 0;
      if (loopback) return true;
      // The mask keeps the top seven bits, so groups starting fc or fd both match: 0xFD12 becomes
      // 0xFC00.
      if ((a[0] & 0xFE00) == 0xFC00) return true;
      bool mapped = a[5] == 0xFFFF;
      for (int i = 0; i < 5; ++i) mapped = mapped && a[i] == 0;
      return mapped && ipv4_local((uint32_t(a[6]) << 16) | a[7]);
    }
  }
  return false;
}

// The name becomes part of a URL path segment, so only letters, digits and four marks pass; a
// slash, colon or space is refused instead of being escaped.
bool vertex_claude_model(std::string_view model) {
  if (model.empty()) return false;
  for (char c : model)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '@' || c == '_'))
      return false;
  return true;
}

// Gemini would fall into the default, but built_endpoint handles it in an earlier branch because
// its path contains the model name.
std::string_view protocol_path(WireProtocol protocol) {
  switch (protocol) {
    case WireProtocol::Responses: return "/responses";
    case WireProtocol::AnthropicMessages: return "/messages";
    default: return "/chat/completions";
  }
}

// What a base URL, protocol, service profile and model name make of the endpoint.
struct Endpoint {
  url::Url url;
  bool local = false;  // local_host(url)
  // Kept apart from local because prepare needs the finer distinction: a loopback host may receive
  // a key over plain http in cases where a private network address may not.
  url::HostKind kind = url::HostKind::Public;
};

// Checks run from general to specific: URL form, then the rules of the service profile, then the
// path. The first failure decides the error text. The result must depend on the four arguments
// alone, since endpoint_of stores it under them.
Result<Endpoint> built_endpoint(const std::string& base, WireProtocol protocol, std::string_view profile,
                                std::string_view model_name) {
  auto parsed = url::parse(base);
  if (!parsed) {
    // Other schemes are valid URLs, just not ones a model is reached through.
    if (parsed.error().message == url::kErrUnsupportedScheme) return refuse(texts::kBaseUrlForm);
    return refuse(texts::kBadBaseUrl);
  }
  url::Url endpoint = std::move(*parsed);
  // Credentials, a query or a fragment in the base are refused here; append_segments rebuilds the
  // URL from origin and path only and would otherwise drop them silently.
  if ((endpoint.scheme() != "https" && endpoint.scheme() != "http") || endpoint.host().empty() ||
      !endpoint.username().empty() || !endpoint.password().empty() || endpoint.query() || endpoint.fragment())
    return refuse(texts::kBaseUrlForm);

  bool copilot = profile == "github-copilot";
  // The base is compared as an exact string, so this relies on prepare having trimmed blanks and
  // trailing slashes before the call.
  if (copilot && (base != kCopilotApiBase || protocol != WireProtocol::ChatCompletions))
    return refuse(texts::kCopilotOfficial);
  if (providers::vertex::uses_adc(profile)) {
    auto parts = providers::parse_endpoint(base);
    if (!parts) return refuse(texts::kVertexBase);
    if (auto ok = providers::vertex::validate_base(profile, *parts); !ok) return refuse(ok.error().message);
    WireProtocol required =
        profile == "vertex-claude" ? WireProtocol::AnthropicMessages : WireProtocol::ChatCompletions;
    if (protocol != required) return refuse(texts::kVertexProtocol);
  }

  // Tested before the protocol branches: this profile speaks AnthropicMessages but needs the model
  // in the path, not the "/messages" ending that the last branch would add.
  if (profile == "vertex-claude") {
    std::string_view model = model_name;
    if (!vertex_claude_model(model)) return refuse(texts::kVertexClaudeModel);
    auto u = append_segments(endpoint, {"publishers", "anthropic", "models", std::string(model) + ":streamRawPredict"});
    if (!u) return refuse(texts::kVertexEndpoint);
    endpoint = std::move(*u);
  } else if (protocol == WireProtocol::Gemini) {
    std::string_view model = model_name;
    // Accepts the name with or without its "models/" prefix, which is seven characters long;
    // without this step the prefix would leave a slash in the name and the next check would refuse
    // it.
    if (model.starts_with("models/")) model.remove_prefix(7);
    if (model.empty() || model.find_first_of("/?#\\") != std::string_view::npos) return refuse(texts::kGeminiModel);
    auto u = append_segments(endpoint, {"models", std::string(model) + ":streamGenerateContent"}, "alt=sse");
    if (!u) return refuse(texts::kGeminiEndpoint);
    endpoint = std::move(*u);
  } else {
    std::string path = endpoint.pathname();
    while (!path.empty() && path.back() == '/') path.pop_back();
    // A base that already names the full endpoint is left alone: "/v1/chat/completions" stays,
    // while "/v1" becomes "/v1/chat/completions".
    if (!path.ends_with(protocol_path(protocol))) {
      std::optional<url::Url> u;
      if (protocol == WireProtocol::Responses)
        u = append_segments(endpoint, {"responses"});
      else if (protocol == WireProtocol::AnthropicMessages)
        u = append_segments(endpoint, {"messages"});
      else
        u = append_segments(endpoint, {"chat", "completions"});
      if (!u) return refuse(texts::kModelEndpoint);
      endpoint = std::move(*u);
    }
  }
  Endpoint out;
  // Both classifications must be taken before the URL is moved into the result.
  out.local = local_host(endpoint);
  out.kind = url::classify(endpoint);
  out.url = std::move(endpoint);
  return out;
}

// The endpoints of the last few settings seen, refusals included: every turn of a session
// prepares its model from the same few strings, and parsing them again was most of the
// checks' cost. The result depends on nothing but the key.
struct KeptEndpoint {
  // The first four fields are the whole key. Any further input to built_endpoint has to be added
  // here and to the comparison in endpoint_of, or a result built for other settings would be
  // returned.
  std::string base;
  WireProtocol protocol;
  std::string profile;
  std::string model;
  Result<Endpoint> endpoint;
};

inline constexpr std::size_t kKeptEndpoints = 8;

Result<Endpoint> endpoint_of(const std::string& base, WireProtocol protocol, std::string_view profile,
                             std::string_view model) {
  static std::mutex mutex;
  // Allocated once and never freed, so no destructor empties it at exit. A hit does not move its
  // entry, so the order is that of insertion, not of last use.
  static std::vector<KeptEndpoint>* kept = new std::vector<KeptEndpoint>();  // most recent last
  {
    std::lock_guard lock(mutex);
    for (const auto& k : *kept)
      if (k.protocol == protocol && k.base == base && k.profile == profile && k.model == model) return k.endpoint;
  }
  // Built without holding the lock, so parsing does not block other threads. Two threads missing
  // on the same key may both add an entry; the entries are equal, so this costs only a slot.
  auto built = built_endpoint(base, protocol, profile, model);
  std::lock_guard lock(mutex);
  // Dropping the oldest entry before adding keeps the list at eight or fewer.
  if (kept->size() >= kKeptEndpoints) kept->erase(kept->begin());
  kept->push_back(KeptEndpoint{base, protocol, std::string(profile), std::string(model), built});
  return built;
}

}  // namespace

Result<ChatModel> ChatModel::prepare(const providers::ResolvedModel& resolved, std::vector<Message> messages,
                                     std::vector<Json> tools) {
  return prepare(resolved.spec, std::move(messages), resolved.key, resolved.local, std::move(tools));
}

Result<ChatModel> ChatModel::prepare_with_run(const providers::ResolvedModel& resolved, std::vector<Message> messages,
                                              std::vector<Json> tools, std::shared_ptr<const EncodedRun> run,
                                              std::size_t run_at) {
  return prepare(resolved.spec, std::move(messages), resolved.key, resolved.local, std::move(tools), std::move(run),
                 run_at);
}

// Only a missing or empty name falls back to ChatCompletions; any other name gets whatever
// protocol_named answers, so callers must handle an empty result.
std::optional<WireProtocol> protocol_of(const Json& spec) {
  if (auto name = json::get_str(spec, "apiProtocol"); name && !name->empty()) return protocol_named(*name);
  return WireProtocol::ChatCompletions;
}

Json origin_of(const Json& spec, WireProtocol protocol) {
  // Trimmed the same way as in prepare, so two spellings of a base that differ only in outer
  // blanks or trailing slashes give the same record.
  std::string base(text::trim(json::get_str(spec, "baseUrl").value_or("")));
  while (!base.empty() && base.back() == '/') base.pop_back();
  Json origin = Json::object();
  const Json* provider = json::get(spec, "providerId");
  // A missing provider id, or one that does not read as an integer, is recorded as 0.
  origin["providerId"] = provider ? json::as_i64(*provider).value_or(0) : 0;
  origin["protocol"] = wire_name(protocol);
  origin["baseUrl"] = base;
  const Json* model = json::get(spec, "model");
  origin["model"] = model ? *model : Json(nullptr);
  return origin;
}

Result<ChatModel> ChatModel::prepare(const Json& spec, std::vector<Message> messages, std::optional<std::string> key,
                                     bool local, std::vector<Json> tools, std::shared_ptr<const EncodedRun> run,
                                     std::size_t run_at) {
  // 1. Protocol.
  WireProtocol protocol = WireProtocol::ChatCompletions;
  if (auto name = json::get_str(spec, "apiProtocol"); name && !name->empty()) {
    auto known = protocol_named(*name);
    if (!known) return refuse(texts::fill(texts::kUnknownProtocol, *name));
    protocol = *known;
  }
  const Json* caps = json::get(spec, "capabilities");
  auto capability = [&](std::string_view key_name) { return caps ? json::get_str(*caps, key_name) : std::nullopt; };

  // 2. Images.
  for (const Message& message : messages) {
    const auto* text_message = std::get_if<TextMessage>(&message.item);
    if (!text_message || text_message->images.empty()) continue;
    // Only an explicit "unsupported" refuses images; a model whose capability is missing or has
    // another value is let through.
    if (capability("vision") == std::optional<std::string_view>("unsupported")) return refuse(texts::kNoVision);
    if (protocol == WireProtocol::Gemini)
      for (const auto& image : text_message->images)
        if (image.mime == "image/gif") return refuse(texts::kGeminiGif);
  }

  // 3.-6. Base URL, service profile, the endpoint of the protocol.
  std::string base(text::trim(json::get_str(spec, "baseUrl").value_or("")));
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string_view profile = json::get_str(spec, "serviceProfile").value_or("");
  bool copilot = profile == "github-copilot";
  bool uses_adc = providers::vertex::uses_adc(profile);
  // The endpoint is settled before the key is examined, because the account and transport checks
  // below depend on the final URL and its host.
  auto found = endpoint_of(base, protocol, profile, json::get_str(spec, "model").value_or(""));
  if (!found) return refuse(std::move(found).error().message);
  url::Url endpoint = std::move(found->url);

  // 7. ChatGPT plan: the account's tokens, never a key.
  std::optional<AccountReference> account;
  if (profile == "chatgpt-plan") {
    // Compares the finished endpoint, after the protocol's path was added, so a base given with or
    // without that path can lead to the same URL.
    if (endpoint.href() != kChatgptResponsesEndpoint || protocol != WireProtocol::Responses)
      return refuse(texts::kChatgptResponsesOnly);
    if (!key) return refuse(texts::kChatgptConnect);
    auto reference = AccountReference::read(*key);
    if (!reference) return refuse(texts::kChatgptReconnect);
    account = std::move(*reference);
    // For this profile the key text held an account reference. Clearing it keeps it out of key_,
    // and the transport rules below then count the account as the credential.
    key.reset();
  }

  // 8. Key: kept as given, unless blank.
  if (key && text::trim(*key).empty()) key.reset();

  // 9. Transport rules.
  bool host_is_local = found->local;
  // A local provider may go without a key but may not use plain http to a public host, even when
  // no key would be sent. Any other provider needs a key, an account, one of the two exempt
  // profiles or a local host.
  if (local) {
    if (endpoint.scheme() == "http" && !host_is_local) return refuse(texts::kLocalNeedsHttps);
  } else if (!key && !account && !copilot && !uses_adc && !host_is_local) {
    return refuse(texts::kNoKey);
  }
  // A key never travels in clear text beyond this machine (or, for local providers, the
  // local network).
  if (key && endpoint.scheme() == "http") {
    auto kind = found->kind;
    bool allowed = kind == url::HostKind::Loopback || (local && host_is_local);
    if (!allowed) return refuse(texts::kPlainHttpKey);
  }

  // 10. Reasoning effort.
  std::string_view requested = json::get_str(spec, "reasoningEffort").value_or("");
  // Only the JSON value true counts; a missing field or the string "true" leaves the choice
  // implicit.
  bool explicit_choice = json::get(spec, "reasoningExplicit") && *json::get(spec, "reasoningExplicit") == Json(true);
  auto effort = reasoning::wire_effort(spec, requested, explicit_choice);
  if (!effort) return refuse(effort.error().message);

  // 11. Origin record.
  Json origin = origin_of(spec, protocol);

  // 12. Body.
  std::optional<std::string_view> effort_view;
  // The view points into effort, which must stay alive until encode_body has returned. An empty
  // inner value means no effort is passed on.
  if (*effort) effort_view = **effort;
  std::size_t run_first = 0;
  std::set<std::string> failed_calls;
  // Failed call ids come from both the encoded run and the new messages, and must be collected
  // before encode_body takes the messages by move. The set absorbs ids found in both.
  if (run) failed_calls.insert(run->failed_calls.begin(), run->failed_calls.end());
  for (const Message& message : messages)
    if (const auto* result = std::get_if<ToolOutput>(&message.item); result && result->is_error)
      failed_calls.insert(result->call_id);
  Json body = TRY(encode_body(protocol, spec, std::move(messages), effort_view, origin, run.get(), run_at, &run_first));

  // 13. HTTP client.
  auto transport = make_model_transport();
  if (!transport) return refuse(texts::kHttpClient);

  // 14. The record.
  ChatModel m;
  // The two capabilities default in opposite directions: with nothing stated, vision is off and
  // tools are on.
  m.vision_supported_ = capability("vision") == std::optional<std::string_view>("supported");
  m.tools_enabled_ = capability("tools") != std::optional<std::string_view>("unsupported");
  m.send_stream_options_ = protocol == WireProtocol::ChatCompletions;
  m.preview_chars_ = 0;
  m.endpoint_ = std::move(endpoint);
  m.key_ = std::move(key);
  m.account_ = std::move(account);
  m.body_ = std::move(body);
  // An empty run is not kept, so run_ being set implies that it has items and that run_first_
  // holds the position encode_body reported.
  if (run && !run->items.empty()) {
    m.run_ = std::move(run);
    m.run_first_ = run_first;
  }
  m.origin_ = std::move(origin);
  m.spec_ = spec;
  m.transport_ = std::move(transport);
  m.uses_adc_ = uses_adc;
  m.failed_calls_ = std::move(failed_calls);
  m.protocol_ = protocol;

  // 15. Tools.
  m.edits().extend_tools(std::move(tools));
  return m;
}

// Runs the full preparation and throws the model away, keeping only success or the error. Input
// that is not an array counts as empty, a message without a role becomes "user", and missing
// content becomes an empty string.
Result<void> check_prepare(const providers::ResolvedModel& model, const Json& messages, const Json& tools) {
  std::vector<Json> definitions;
  if (tools.is_array())
    for (const Json& t : tools) definitions.push_back(t);
  std::vector<Message> conversation;
  if (messages.is_array())
    for (const Json& m : messages)
      conversation.push_back(Message::text(std::string(json::get_str(m, "role").value_or("user")),
                                           std::string(json::get_str(m, "content").value_or(""))));
  auto prepared = ChatModel::prepare(model, std::move(conversation), std::move(definitions));
  if (!prepared) return std::unexpected(std::move(prepared).error());
  return {};
}

}  // namespace tovira_app_server::chat_model
