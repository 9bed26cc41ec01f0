/*
 * Decides how a provider is addressed and what is known about each of its models. RouteContext
 * works out once what holds for the whole provider, then route lays the sources of knowledge over
 * each other, from the public catalog up to the user's overrides, and settles the protocol last.
 * Stored metadata counts only while its stamp fits the provider, and catalog_metadata writes that
 * stamp. The Vertex part accepts only base URLs of one exact shape.
 */
#include "agent_server/providers/routes.hpp"

#include <algorithm>

#include "agent_server/providers/mutations.hpp"
#include "agent_server/providers/texts.hpp"

using tovira::platform::Result;

namespace tovira_app_server::providers {
namespace {

namespace json = tovira::platform::json;

// Table A (2026-11-02), profiles "openai" and "azure": tools and reasoning, Responses.
constexpr std::string_view kTableA[] = {"gpt-6-sol",
                                        "gpt-6-luna",
                                        "gpt-6-astra",
                                        "gpt-6.1-sol",
                                        "gpt-6.1-terra",
                                        "gpt-5.6-sol",
                                        "gpt-5.6-luna",
                                        "gpt-5.6-terra",
                                        "gpt-6-sol-2026-09-22",
                                        "gpt-6-luna-2026-09-22",
                                        "gpt-6-astra-2026-09-03",
                                        "gpt-6.1-sol-2026-09-29",
                                        "gpt-6.1-terra-2026-10-26"};
// Table B (2026-11-18), profile "openai".
constexpr std::string_view kTableB[] = {"gpt-6.2-astra", "gpt-6.2-sol"};

template <std::size_t N>
bool listed(const std::string_view (&table)[N], std::string_view model) {
  // The comparison is exact, with no prefix matching: a dated name such as "gpt-6-sol-2026-09-22"
  // matches only because it is listed itself.
  return std::find(std::begin(table), std::end(table), model) != std::end(table);
}

// Built on first use and then shared, which is fine because merge_capabilities copies the values
// out. The protocol is not part of it; route sets that itself.
const Json& table_a_capabilities() {
  static const Json caps = Json::object({{"tools", "supported"}, {"reasoning", "supported"}});
  return caps;
}

const Json& table_b_capabilities() {
  static const Json caps = [] {
    Json c = Json::object();
    c["tools"] = "supported";
    c["vision"] = "supported";
    c["audioInput"] = "unsupported";
    c["reasoning"] = "supported";
    c["reasoningEfforts"] = "low,medium,high,xhigh,max,ultra";
    c["contextWindow"] = 922000;
    return c;
  }();
  return caps;
}

// Returns a view into the caller's text, which must outlive it. "/v1beta/openai//" becomes
// "/v1beta/openai" and "/" becomes empty.
std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool text_equals(const Json& object, std::string_view key, std::string_view value) {
  auto s = json::get_str(object, key);
  return s && *s == value;
}

// A missing member yields a shared null instead of a pointer, so that lookups can be nested
// without a test at each step.
const Json& member(const Json& object, std::string_view key) {
  static const Json null;
  const Json* m = json::get(object, key);
  return m ? *m : null;
}

// Filters value by value, so one bad field does not spoil an entry: a contextWindow of 0 is
// skipped and a window learned earlier stays.
bool acceptable(std::string_view key, const Json& v) {
  if (key == "apiProtocol") return v.is_string() && mutations::valid_protocol(v.get_ref<const std::string&>());
  if (key == "contextWindow") {
    auto n = json::as_i64(v);
    return n && *n >= 1 && *n <= 100000000;
  }
  if (key == "reasoningEfforts") return v.is_string() && !v.get_ref<const std::string&>().empty();
  // The remaining keys know two words only; a JSON true is refused. Unknown is expressed by
  // leaving the key out.
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s == "supported" || s == "unsupported";
}

std::string https(std::string_view host, std::string_view path) {
  return "https://" + std::string(host) + std::string(path);
}

}  // namespace

// The last caller wins for each key, and value and evidence are written together so the label
// names the source of the value in place. An entry that is not an object changes nothing, which
// lets route pass the null from member.
void merge_capabilities(Json& capabilities, Json& evidence, const Json& entry, std::string_view label) {
  static constexpr std::string_view kKeys[] = {"apiProtocol", "contextWindow", "audioInput",      "tools",
                                               "vision",      "reasoning",     "reasoningEfforts"};
  if (!entry.is_object()) return;
  for (auto key : kKeys) {
    const Json* v = json::get(entry, key);
    if (!v || !acceptable(key, *v)) continue;
    std::string k(key);
    capabilities[k] = *v;
    evidence[k] = Json::object({{"source", std::string(label)}});
  }
}

std::string Provider::profile() const {
  // Only the generic type is refined by its host; other types are their own profile, whatever
  // their base_url says.
  if (type != types::kOpenaiCompatible) return type;
  auto url = parse_endpoint(base_url);
  if (!url || !url->has_host) return std::string(types::kOpenaiCompatible);
  const std::string& host = url->host;
  if (host == hosts::kOpenai) return std::string(types::kOpenai);
  if (host == hosts::kOpenrouter) return std::string(types::kOpenrouter);
  // The leading dot demands a resource name before the domain and keeps out hosts that merely end
  // in the same letters.
  if (host.ends_with("." + std::string(hosts::kAzureResourceDomain))) return std::string(types::kAzure);
  // This host serves two interfaces, told apart by the path: "/v1beta/openai/" stays
  // OpenAI-compatible, "/v1beta" is the native Gemini profile.
  if (host == hosts::kGemini)
    return std::string(strip_trailing_slashes(url->path).ends_with("/openai") ? types::kOpenaiCompatible
                                                                              : types::kGemini);
  if (host == hosts::kAnthropic) return std::string(types::kClaude);
  return std::string(types::kOpenaiCompatible);
}

// Local types are decided first, then the protocol, and the profile last. A Gemini provider thus
// gets /v1beta with its native protocol but /v1beta/openai with chat. An empty result means there
// is no default, and resolve_stored then fails unless the user gave an address.
std::string Provider::default_endpoint(std::string_view protocol) const {
  if (type == types::kLmStudio) return "http://127.0.0.1:1234/v1";
  if (type == types::kOllama) return "http://127.0.0.1:11434/v1";
  if (type == types::kLocal) return "";
  if (protocol == protocols::kGemini) return https(hosts::kGemini, "/v1beta");
  if (protocol == protocols::kAnthropic) return https(hosts::kAnthropic, "/v1");
  std::string p = profile();
  if (p == types::kQwen) return https(hosts::kDashscope, "/compatible-mode/v1");
  if (p == types::kKimi) return https(hosts::kMoonshot, "/v1");
  if (p == types::kOpenai || p == types::kChatgptPlan) return https(hosts::kOpenai, "/v1");
  if (p == types::kClaude) return https(hosts::kAnthropic, "/v1");
  if (p == types::kGemini) return https(hosts::kGemini, "/v1beta/openai");
  if (p == types::kOpenrouter) return https(hosts::kOpenrouter, "/api/v1");
  return "";
}

RouteContext::RouteContext(const Provider& provider, const std::optional<std::string>& key)
    : provider_(provider), profile_(provider.profile()) {
  const Json& meta = provider.model_metadata;
  const Json& stamp = member(meta, "identity");
  // Metadata without a stamp passes this test. With a stamp, the key must be given and lead to the
  // same identity, so a caller without a key gets no stamped metadata.
  bool identity_ok = !(stamp.is_string() && !stamp.get_ref<const std::string&>().empty()) ||
                     (key && identity(provider, *key) == stamp.get_ref<const std::string&>());
  // Profile and address must match too, or knowledge gathered from one endpoint would be applied
  // to another after the user edits base_url.
  metadata_applies_ =
      identity_ok && text_equals(meta, "profile", profile_) && text_equals(meta, "baseUrl", provider.base_url);
  for (const auto& entry : provider.models) {
    // Only entries with a mark can carry "vision"; most entries are plain names.
    if (entry.find('#') == std::string::npos) continue;
    auto parsed = mutations::split_model(entry);
    if (parsed.vision) vision_marked_.push_back(std::move(parsed.name));
  }
  // Needed by the binary search in route.
  std::sort(vision_marked_.begin(), vision_marked_.end());
}

Json RouteContext::route(std::string_view model) const {
  const Provider& p = provider_;
  std::string protocol;
  if (profile_ == types::kClaude || profile_ == types::kVertexClaude)
    protocol = protocols::kAnthropic;
  else if (profile_ == types::kGemini)
    protocol = protocols::kGemini;
  else if (profile_ == types::kChatgptPlan)
    protocol = protocols::kResponses;
  else
    protocol = protocols::kChat;
  // The source follows the protocol through each step below and ends up in both the route and its
  // evidence.
  std::string source = "service:" + profile_;

  Json caps = Json::object();
  Json evidence = Json::object();
  std::string name(model);
  if (metadata_applies_)
    merge_capabilities(caps, evidence, member(member(p.model_metadata, "supplemental"), name), "public-catalog");
  // The table's protocol goes into the local variable, not into caps, so an apiProtocol found in
  // caps still replaces it further down.
  if ((profile_ == types::kOpenai || profile_ == types::kAzure) && listed(kTableA, model)) {
    std::string label = "builtin:2026-11-02:" + profile_;
    merge_capabilities(caps, evidence, table_a_capabilities(), label);
    protocol = protocols::kResponses;
    source = label;
  }
  // No name is in both tables, so at most one of the two blocks applies. This one leaves out the
  // Azure profile.
  if (profile_ == types::kOpenai && listed(kTableB, model)) {
    std::string label = "builtin:2026-11-18:openai";
    merge_capabilities(caps, evidence, table_b_capabilities(), label);
    protocol = protocols::kResponses;
    source = label;
  }
  if (metadata_applies_)
    merge_capabilities(caps, evidence, member(member(p.model_metadata, "models"), name), "endpoint");
  // The mark only fills a gap. If the endpoint has already reported vision as "unsupported", that
  // stands, and only the user's override below can change it.
  if (!caps.contains("vision") && std::binary_search(vision_marked_.begin(), vision_marked_.end(), name))
    merge_capabilities(caps, evidence, Json::object({{"vision", "supported"}}), "model-mark");
  merge_capabilities(caps, evidence, member(p.capability_overrides, name), "user");
  // Has to wait until all layers are merged, since the verdict and the effort list can come from
  // different ones: the catalog may list "low,high" while the user says reasoning is
  // "unsupported".
  if (text_equals(caps, "reasoning", "unsupported")) {
    caps.erase("reasoningEfforts");
    evidence.erase("reasoningEfforts");
  }

  if (auto learned = json::get_str(caps, "apiProtocol")) {
    protocol = std::string(*learned);
    auto from = json::get_str(member(evidence, "apiProtocol"), "source");
    source = from ? std::string(*from) : std::string();
  }
  // The order from here gives precedence: manual routing beats a learned protocol, and a model
  // override beats both. With manual chat and an override to Responses, the route says Responses
  // with source "model-override".
  if (p.manual_routing) {
    protocol = p.api_protocol;
    source = "service-override";
  }
  if (auto forced = json::get_str(p.model_overrides, name); forced && !forced->empty()) {
    protocol = std::string(*forced);
    source = "model-override";
  }
  // Brings a learned value into line with the final choice, but does not add one where none was
  // learned. The evidence for the protocol is written in either case.
  if (caps.contains("apiProtocol")) caps["apiProtocol"] = protocol;
  evidence["apiProtocol"] = Json::object({{"source", source}});

  Json route = Json::object();
  route["apiProtocol"] = protocol;
  route["source"] = source;
  route["capabilities"] = std::move(caps);
  route["evidence"] = std::move(evidence);
  return route;
}

// Builds a fresh context per call, going through the provider's whole model list; for many models
// it is cheaper to keep one RouteContext.
Json Provider::route(std::string_view model, const std::optional<std::string>& key) const {
  return RouteContext(*this, key).route(model);
}

Json Provider::catalog_metadata(std::string_view key) const {
  std::string stamp = identity(*this, key);
  std::string prof = profile();
  const Json& meta = model_metadata;
  const Json& old = member(meta, "identity");
  // A missing or empty stamp is not foreign, the same leniency as in RouteContext.
  bool foreign =
      old.is_string() && !old.get_ref<const std::string&>().empty() && old.get_ref<const std::string&>() != stamp;
  // Old findings are carried over only if they belong to this profile, address and identity.
  // Otherwise the document starts empty, so results of another account do not get the new stamp.
  Json out =
      meta.is_object() && text_equals(meta, "profile", prof) && text_equals(meta, "baseUrl", base_url) && !foreign
          ? meta
          : Json::object();
  // These are the three fields RouteContext compares, so what is stored beneath them applies until
  // the provider or its key changes.
  out["identity"] = stamp;
  out["profile"] = prof;
  out["baseUrl"] = base_url;
  return out;
}

namespace vertex {

bool uses_adc(std::string_view type) { return type == types::kVertex || type == types::kVertexClaude; }

namespace {

bool valid_project(std::string_view p) {
  // Also guarantees that front and back below have a character to read. "my-project-1" passes;
  // "1-project" and "project-" do not.
  if (p.size() < 6 || p.size() > 30) return false;
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!lower(p.front())) return false;
  if (!lower(p.back()) && !digit(p.back())) return false;
  for (char c : p)
    if (!lower(c) && !digit(c) && c != '-') return false;
  return true;
}

}  // namespace

Result<void> validate_base(std::string_view type, const EndpointUrl& url) {
  std::string_view path = url.path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::vector<std::string_view> segments;
  // Runs at least once, so even an empty path gives one segment. A doubled slash leaves an empty
  // segment, which then fails the comparison by position.
  for (;;) {
    auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  // The count is checked first, and && stops there, so the indexes below stay within the vector.
  // Five segments are v1/projects/my-project/locations/global; the other type adds
  // endpoints/openapi and has seven.
  bool ok;
  if (type == types::kVertexClaude)
    ok = segments.size() == 5;
  else if (type == types::kVertex)
    ok = segments.size() == 7 && segments[5] == "endpoints" && segments[6] == "openapi";
  else
    ok = false;
  ok = ok && segments[0] == "v1" && segments[1] == "projects" && valid_project(segments[2]) &&
       segments[3] == "locations" && segments[4] == "global";
  // Anything beyond scheme, host and path is refused, be it a port, a user name, a password, a
  // query or a fragment.
  ok = ok && url.scheme == "https" && url.has_host && url.host == hosts::kVertexGlobal && !url.port &&
       url.username.empty() && url.password.empty() && !url.query && !url.fragment;
  if (!ok) return std::unexpected(std::string(texts::kVertexBase));
  return {};
}

}  // namespace vertex
}  // namespace tovira_app_server::providers
