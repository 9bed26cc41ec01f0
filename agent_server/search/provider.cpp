// Provider kinds and the URL each engine calls.
#include "agent_server/search/search.hpp"
#include "agent_server/search/texts.hpp"
#include "platform/url/url.hpp"

namespace tovira_app_server::search::client {

namespace url = tovira::platform::url;
using tovira::platform::Result;

namespace {

std::unexpected<std::string> fail(const char* m) { return std::unexpected(std::string(m)); }

struct KindInfo {
  const char* text;
  const char* default_endpoint;
  const char* suffix;  // nullptr: the path is used as entered
  const char* name;
};

const KindInfo& info(Provider::Kind kind) {
  static const KindInfo kInfo[] = {
      {"tavily", "https://api.tavily.com/search", "search", texts::kDefaultTavily},
      {"serpapi", "https://serpapi.com/search.json", "search.json", texts::kDefaultSerpapi},
      {"aliyun-iqs", "https://cloud-iqs.aliyuncs.com/search/unified", nullptr, texts::kDefaultIqs},
  };
  return kInfo[static_cast<int>(kind)];
}

}  // namespace

Result<Provider> Provider::parse(std::string_view text) {
  for (Kind k : {Kind::Tavily, Kind::SerpApi, Kind::AliyunIqs})
    if (text == info(k).text) return Provider(k);
  return fail(texts::kUnknownProvider);
}

const char* Provider::default_name() const { return info(kind_).name; }

Result<std::string> Provider::endpoint(std::string_view base_url) const {
  std::string_view chosen = base_url.empty() ? std::string_view(info(kind_).default_endpoint) : base_url;
  auto parsed = url::parse(chosen);
  if (!parsed) {
    // The parser knows only web schemes: another scheme is a URL of the wrong kind, not
    // a text that is no URL at all.
    if (parsed.error().text() == url::kErrUnsupportedScheme) return fail(texts::kAddressForm);
    return fail(texts::kBadAddress);
  }
  const url::Url& u = *parsed;
  bool web = u.scheme() == "https" || u.scheme() == "http";
  if (!web || u.host().empty() || !u.username().empty() || !u.password().empty() || u.fragment())
    return fail(texts::kAddressForm);
  // A key travels with every request: plain http only where it never leaves the machine.
  if (u.scheme() == "http" && url::classify(u) != url::HostKind::Loopback) return fail(texts::kNeedsHttps);
  const char* suffix = info(kind_).suffix;
  if (!suffix) return u.href();
  std::string path = u.pathname();
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (!std::string_view(path).ends_with(suffix)) path += std::string("/") + suffix;
  std::string out = u.scheme() + "://" + u.host_port() + path;
  if (u.query()) out += "?" + *u.query();
  return out;
}

std::string origin_of(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed) return {};
  return parsed->scheme() + "://" + parsed->host() + ":" + std::to_string(parsed->port_or_default());
}

}  // namespace tovira_app_server::search::client
