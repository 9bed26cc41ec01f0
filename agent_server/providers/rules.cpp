// Field rules of provider changes and the model entry strings.
#include <charconv>
#include <unordered_map>

#include "agent_server/providers/endpoint_url.hpp"
#include "agent_server/providers/mutations.hpp"
#include "agent_server/providers/texts.hpp"
#include "platform/text/text.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::providers::mutations {

using tovira::platform::Result;
namespace {

namespace json = tovira::platform::json;
namespace text = tovira::platform::text;

// Every rule here reports errors through this, so the fixed text is copied into an owned string
// and the returned error does not depend on the pointer.
std::unexpected<std::string> failure(const char* message) { return std::unexpected(std::string(message)); }

using text::ascii_iequal;

// Lets an address typed with closing slashes match a fixed path: "/compatible-mode/v1//" becomes
// "/compatible-mode/v1", and "/" becomes empty. The result is a view into the argument, which must
// outlive it.
std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool capability_word(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  // The empty string is accepted beside the two words, so a present key may carry no verdict. The
  // comparison is case-sensitive: "Supported" fails.
  return s.empty() || s == "supported" || s == "unsupported";
}

bool effort_word(std::string_view s) {
  static constexpr std::string_view kEfforts[] = {"none", "minimal", "low", "medium", "high", "xhigh", "max", "ultra"};
  for (auto e : kEfforts)
    if (s == e) return true;
  return false;
}

// Checks a comma-separated list piece by piece, trimming each. Empty pieces pass, so "", "low,
// high" and "low,,high" are valid, while "low,fast" fails at its second piece.
bool effort_list(const Json& v) {
  if (!v.is_string()) return false;
  std::string_view rest = v.get_ref<const std::string&>();
  for (;;) {
    auto comma = rest.find(',');
    std::string_view piece = text::trim(rest.substr(0, comma));
    if (!piece.empty() && !effort_word(piece)) return false;
    // The last piece has no comma after it. Leaving here also keeps the npos value out of the
    // remove_prefix below.
    if (comma == std::string_view::npos) return true;
    rest.remove_prefix(comma + 1);
  }
}

// Decimal digits with an optional leading "+"; anything else, or more than 64 bits, is 0.
uint64_t context_window(std::string_view s) {
  // std::from_chars does not accept a leading plus, so it is removed first. Only one is removed:
  // "+8000" gives 8000, "++8000" fails the digit loop and gives 0.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  for (char c : s)
    if (c < '0' || c > '9') return 0;
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The digit loop has ruled out stray characters, so what remains to catch is overflow, which
  // from_chars reports through ec. The number then counts as 0 and is not clamped.
  if (ec != std::errc() || ptr != s.data() + s.size()) return 0;
  return value;
}

}  // namespace

// A name with surrounding whitespace is refused, not trimmed, so the caller's string can be stored
// exactly as it was checked.
Result<void> valid_name(std::string_view name) {
  if (name.empty() || text::trim(name) != name) return failure(texts::kBadOverrideName);
  return {};
}

bool valid_protocol(std::string_view protocol) {
  return protocol == protocols::kChat || protocol == protocols::kResponses || protocol == protocols::kAnthropic ||
         protocol == protocols::kGemini;
}

bool local(std::string_view type) { return Provider::is_local(type); }

// Checks in order: the address parses, its shape is allowed, and a local provider uses plain HTTP
// only where the parser marked the host as local network. The first failure decides the text.
Result<void> validate_endpoint(std::string_view base_url, bool is_local) {
  auto url = parse_endpoint(base_url);
  if (!url) return failure(texts::kBadEndpoint);
  bool shape = (url->scheme == "http" || url->scheme == "https") && url->has_host && url->username.empty() &&
               url->password.empty() && !url->query && !url->fragment;
  // The parser drops an empty user part ("http://@host"), so the raw authority is checked too.
  if (auto sep = base_url.find("://"); sep != std::string_view::npos) {
    std::string_view authority = base_url.substr(sep + 3);
    authority = authority.substr(0, authority.find('/'));
    if (authority.find('@') != std::string_view::npos) shape = false;
  }
  if (!shape) return failure(texts::kEndpointShape);
  if (is_local && url->scheme == "http" && !url->local_network) return failure(texts::kLocalNeedsHttps);
  return {};
}

// Keeps the Token Plan and pay-as-you-go channels apart. Either the type or the host is enough to
// make the provider a Token Plan one, and then the address must match fully before the key is
// looked at.
Result<void> validate_bailian(std::string_view type, std::string_view base_url, const std::optional<std::string>& key) {
  auto url = parse_endpoint(base_url);
  // An address that does not parse leaves the host empty, so it matches none of the known hosts
  // and only the type can still select a channel.
  std::string host = url && url->has_host ? url->host : std::string();
  bool token_plan = type == types::kQwenTokenPlan || host == bailian::kTokenPlanHost;
  if (token_plan) {
    std::string_view path = url ? strip_trailing_slashes(url->path) : std::string_view();
    // No explicit port is allowed, and the path must be one of exactly two, compared after closing
    // slashes are gone.
    bool ok = url && url->scheme == "https" && host == bailian::kTokenPlanHost && !url->port &&
              (path == "/compatible-mode/v1" || path == "/apps/anthropic");
    if (!ok) return failure(texts::kTokenPlanAddress);
  }
  // With no key there is nothing to match against the channel. This comes after the address check,
  // so a Token Plan address is verified even without a key.
  if (!key || key->empty()) return {};
  bool plan_key = key->starts_with(bailian::kTokenPlanKeyPrefix);
  if (token_plan) {
    if (!plan_key) return failure(texts::kTokenPlanKey);
    return {};
  }
  if (!plan_key) return {};
  // A Token Plan key is refused only for these types and hosts. With another type at an unrelated
  // host it passes.
  bool pay_as_you_go = type == types::kQwen || type == types::kQwenGlobal || host == bailian::kMainlandHost ||
                       host == bailian::kInternationalHost || host.ends_with(bailian::kModelServiceSuffix);
  if (pay_as_you_go) return failure(texts::kTokenPlanKey);
  return {};
}

// Each key must be known and its value acceptable; one bad entry rejects the whole object. An
// empty object passes.
Result<void> validate_capabilities(const Json& value) {
  if (!value.is_object()) return failure(texts::kBadCapabilities);
  for (const auto& [key, v] : value.items()) {
    bool ok;
    if (key == "tools" || key == "vision" || key == "reasoning" || key == "audioInput") {
      ok = capability_word(v);
    } else if (key == "apiProtocol") {
      ok =
          v.is_string() && (v.get_ref<const std::string&>().empty() || valid_protocol(v.get_ref<const std::string&>()));
    } else if (key == "contextWindow") {
      auto n = json::as_u64(v);
      // Zero and 100000000 are both accepted; 100000001 is not.
      ok = n && *n <= 100000000;
    } else if (key == "reasoningEfforts") {
      ok = effort_list(v);
    } else {
      ok = false;
    }
    if (!ok) return failure(texts::kBadCapabilities);
  }
  return {};
}

// Reads "name#marks@window", the form format_model writes. "m#vision,tts@8000" gives name "m", two
// marks and window 8000. Unknown marks are dropped, and a window that is not a number becomes 0.
ModelEntry split_model(std::string_view entry) {
  ModelEntry out;
  // The window is cut off first, so it has to come last in the entry: in "m@8000#vision" the
  // window text is "8000#vision", which reads as 0, and the mark is not seen.
  if (auto at = entry.find('@'); at != std::string_view::npos) {
    out.context_window = context_window(text::trim(entry.substr(at + 1)));
    entry = entry.substr(0, at);
  }
  if (auto hash = entry.find('#'); hash != std::string_view::npos) {
    std::string_view marks = entry.substr(hash + 1);
    entry = entry.substr(0, hash);
    for (;;) {
      auto comma = marks.find(',');
      std::string_view item = text::trim(marks.substr(0, comma));
      if (ascii_iequal(item, "vision")) out.vision = true;
      if (ascii_iequal(item, "stt")) out.stt = true;
      if (ascii_iequal(item, "tts")) out.tts = true;
      if (ascii_iequal(item, "image")) out.image = true;
      if (comma == std::string_view::npos) break;
      marks.remove_prefix(comma + 1);
    }
  }
  out.name = std::string(text::trim(entry));
  return out;
}

// Writes marks in a fixed order and leaves out a zero window, so equal entries give equal strings
// whatever order their marks were typed in.
std::string format_model(const ModelEntry& entry) {
  std::string out = entry.name;
  std::string marks;
  auto add = [&](bool on, std::string_view word) {
    if (!on) return;
    if (!marks.empty()) marks += ',';
    marks += word;
  };
  add(entry.vision, "vision");
  add(entry.stt, "stt");
  add(entry.tts, "tts");
  add(entry.image, "image");
  if (!marks.empty()) out += "#" + marks;
  if (entry.context_window != 0) out += "@" + std::to_string(entry.context_window);
  return out;
}

// Folds entries whose names differ only in letter case, keeping the first spelling and position.
// "Abc@8000" and "abc#vision@16000" become "Abc#vision@16000".
std::vector<std::string> merge_models(const std::vector<std::string>& entries) {
  std::vector<ModelEntry> folded;
  std::unordered_map<std::string, std::size_t> by_name;
  for (const auto& raw : entries) {
    ModelEntry e = split_model(raw);
    if (e.name.empty()) continue;
    // The map holds an index, not a pointer, because folded may reallocate as it grows.
    // folded.size() is read before the push below, so it is the position the new entry will take.
    auto [it, fresh] = by_name.try_emplace(text::to_lower(e.name), folded.size());
    if (fresh) {
      folded.push_back(std::move(e));
      continue;
    }
    ModelEntry& first = folded[it->second];
    // The larger window wins, and since an absent window is 0, any stated one beats it. Marks are
    // only ever added.
    first.context_window = std::max(first.context_window, e.context_window);
    first.vision |= e.vision;
    first.stt |= e.stt;
    first.tts |= e.tts;
    first.image |= e.image;
  }
  std::vector<std::string> out;
  out.reserve(folded.size());
  for (const auto& e : folded) out.push_back(format_model(e));
  return out;
}

}  // namespace tovira_app_server::providers::mutations
