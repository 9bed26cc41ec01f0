// The model-list request of one endpoint and the decoding of its answer.
#include "agent_server/providers/catalog.hpp"

#include <set>

#include "agent_server/providers/endpoint_url.hpp"
#include "agent_server/providers/mutations.hpp"
#include "agent_server/providers/routes.hpp"
#include "agent_server/providers/texts.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::providers::catalog {

using tovira::platform::Result;
namespace {

namespace json = tovira::platform::json;
namespace text = tovira::platform::text;
namespace url = tovira::platform::url;

std::unexpected<std::string> failure(const char* message) { return std::unexpected(std::string(message)); }

const Json* at(const Json& v, std::initializer_list<std::string_view> path) {
  const Json* cur = &v;
  for (auto key : path) {
    cur = json::get(*cur, key);
    if (!cur) return nullptr;
  }
  return cur;
}

std::optional<bool> boolean(const Json* v) {
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

bool holds_text(const Json& array, std::string_view word) {
  for (const Json& item : array)
    if (item.is_string() && item.get_ref<const std::string&>() == word) return true;
  return false;
}

// Capabilities a provider states in its own fields rather than in a capability object.
Json derived_capabilities(const Json& element, std::string_view protocol) {
  Json d = Json::object();
  if (protocol == protocols::kGemini) {
    if (const Json* limit = json::get(element, "inputTokenLimit")) d["contextWindow"] = *limit;
    insert_support(d, "reasoning", boolean(json::get(element, "thinking")));
    return d;
  }
  if (protocol == protocols::kAnthropic) {
    if (const Json* limit = json::get(element, "max_input_tokens")) d["contextWindow"] = *limit;
    insert_support(d, "vision", boolean(at(element, {"capabilities", "image_input", "supported"})));
    insert_support(d, "reasoning", boolean(at(element, {"capabilities", "effort", "supported"})));
    std::string efforts;
    for (const char* level : {"low", "medium", "high", "xhigh", "max"}) {
      if (boolean(at(element, {"capabilities", "effort", level, "supported"})) != true) continue;
      if (!efforts.empty()) efforts += ',';
      efforts += level;
    }
    if (!efforts.empty()) d["reasoningEfforts"] = efforts;
  }
  if (const Json* length = json::get(element, "context_length")) {
    auto n = json::as_i64(*length);
    if (n && *n >= 1 && *n <= 100000000) d["contextWindow"] = *n;
  }
  if (const Json* p = json::get(element, "api_protocol")) d["apiProtocol"] = *p;
  if (const Json* efforts = json::get(element, "reasoning_efforts"); efforts && efforts->is_array()) {
    static constexpr std::string_view kWords[] = {"none", "minimal", "low", "medium", "high", "xhigh", "max", "ultra"};
    std::string joined;
    for (const Json& item : *efforts) {
      if (!item.is_string()) continue;
      const auto& word = item.get_ref<const std::string&>();
      if (std::find(std::begin(kWords), std::end(kWords), word) == std::end(kWords)) continue;
      if (!joined.empty()) joined += ',';
      joined += word;
    }
    if (!joined.empty()) d["reasoningEfforts"] = joined;
  }
  if (const Json* params = json::get(element, "supported_parameters"); params && params->is_array()) {
    insert_support(d, "tools", holds_text(*params, "tools"));
    insert_support(d, "reasoning", holds_text(*params, "reasoning") || holds_text(*params, "reasoning_effort"));
  }
  if (const Json* inputs = at(element, {"architecture", "input_modalities"}); inputs && inputs->is_array()) {
    insert_support(d, "vision", holds_text(*inputs, "image"));
    insert_support(d, "audioInput", holds_text(*inputs, "audio"));
  }
  return d;
}

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

void insert_support(Json& capabilities, std::string_view key, std::optional<bool> support) {
  if (support) capabilities[std::string(key)] = *support ? "supported" : "unsupported";
}

Result<ModelList> decode_catalog(std::string_view body, std::string_view protocol) {
  auto parsed = json::parse(body);
  if (!parsed) return failure(texts::kListFormat);
  const Json* entries = json::get(*parsed, protocol == protocols::kGemini ? "models" : "data");
  if (!entries || !entries->is_array()) return failure(texts::kListMissing);
  std::set<std::string> names;
  ModelList out;
  for (const Json& element : *entries) {
    std::string_view raw;
    if (protocol == protocols::kGemini) {
      if (auto name = json::get_str(element, "name")) {
        raw = *name;
        if (raw.starts_with("models/")) raw.remove_prefix(7);
      }
    } else if (auto id = json::get_str(element, "id")) {
      raw = *id;
    }
    std::string name(text::trim(raw));
    if (name.empty()) continue;
    names.insert(name);
    Json caps = Json::object();
    Json evidence = Json::object();
    if (const Json* own = json::get(element, "capabilities")) merge_capabilities(caps, evidence, *own, "endpoint");
    merge_capabilities(caps, evidence, derived_capabilities(element, protocol), "endpoint");
    if (auto reasoning = json::get_str(caps, "reasoning"); reasoning && *reasoning == "unsupported")
      caps.erase("reasoningEfforts");
    if (!caps.empty()) out.capabilities[name] = std::move(caps);
  }
  out.names.assign(names.begin(), names.end());
  return out;
}

Result<CatalogRequest> CatalogRequest::make(std::string_view endpoint, std::string_view protocol, std::string api_key,
                                            bool local) {
  TRY(mutations::validate_endpoint(endpoint, local));
  auto base = url::parse(endpoint);
  if (!base) return failure(texts::kBadEndpoint);
  std::string path(strip_trailing_slashes(base->pathname()));
  if (!(path.size() >= 7 && path.ends_with("/models")))
    path += "/models";
  else
    path = base->pathname();

  std::optional<std::string> query = base->query();
  std::string_view pair;
  if (protocol == protocols::kGemini)
    pair = "pageSize=1000";
  else if (protocol == protocols::kAnthropic)
    pair = "limit=1000";
  else if (protocol != protocols::kChat && protocol != protocols::kResponses)
    return failure(texts::kBadCatalogProtocol);
  if (!pair.empty()) query = query && !query->empty() ? *query + "&" + std::string(pair) : std::string(pair);

  std::string href = base->scheme() + "://" + base->host_port() + path;
  if (query) href += "?" + *query;
  auto list_url = url::parse(href);
  if (!list_url) return failure(texts::kBadEndpoint);

  CatalogRequest request;
  request.api_key_ = std::move(api_key);
  request.protocol_ = std::string(protocol);
  request.url_ = std::move(*list_url);
  request.local_ = local;
  return request;
}

Result<HttpGet> CatalogRequest::http(std::chrono::milliseconds total_timeout) const {
  HttpGet get;
  get.url = url_.href();
  get.total_timeout = total_timeout;
  get.headers.push_back({"accept", "application/json", false});
  bool keyed = !api_key_.empty();
  if (keyed) {
    auto target = parse_endpoint(get.url);
    if (!target || !credential_transport_allowed(*target, local_)) return failure(texts::kPlainHttpKey);
  }
  if (protocol_ == protocols::kGemini) {
    if (keyed) get.headers.push_back({"x-goog-api-key", api_key_, true});
  } else if (protocol_ == protocols::kAnthropic) {
    bool own = url_.host() == hosts::kAnthropic;
    get.headers.push_back(
        {"anthropic-version", std::string(own ? kAnthropicVersionOwn : kAnthropicVersionGateway), false});
    if (keyed) get.headers.push_back({"x-api-key", api_key_, true});
  } else if (keyed) {
    get.headers.push_back({"Authorization", "Bearer " + api_key_, true});
  }
  return get;
}

Result<ModelList> CatalogRequest::list(const Fetcher& fetch) const {
  HttpGet get = TRY(http(kListTimeout));
  auto fetched = fetch(get, kMaxListBytes);
  if (!fetched) {
    switch (fetched.error()) {
      case FetchFailure::NotSent: return failure(texts::kListFailed);
      case FetchFailure::BodyUnreadable: return failure(texts::kListRead);
      case FetchFailure::TooLarge: return failure(texts::kListTooLarge);
      case FetchFailure::NoClient: return failure(texts::kHttpClient);
    }
  }
  if (fetched->status != 200) return std::unexpected(fill(texts::kListStatus, std::to_string(fetched->status)));
  return decode_catalog(fetched->body, protocol_);
}

}  // namespace tovira_app_server::providers::catalog
