// Provider model lists: ask a provider's own "/models" endpoint which models it offers,
// decode names and capabilities per protocol, and cache the capabilities in the row's
// model_metadata, where the capability routes read them back as "endpoint" evidence.
// Writes never lose a concurrent change: the cache re-reads the row inside one
// BEGIN IMMEDIATE transaction and stores nothing when it differs from the snapshot the
// list was fetched for.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_server/providers/provider.hpp"
#include "agent_server/rpc/rpc.hpp"
#include "platform/url/url.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::providers::public_catalog {
struct Sources;
}

namespace tovira_app_server::providers::catalog {

inline constexpr std::size_t kMaxListBytes = 4 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kListTimeout{15'000};
inline constexpr std::string_view kAnthropicVersionOwn = "2026-10-21";
inline constexpr std::string_view kAnthropicVersionGateway = "2023-06-01";

// One GET as the catalog sends it; `secret` headers are never printed.
struct HttpGet {
  struct Header {
    std::string name;
    std::string value;
    bool secret = false;
  };
  std::string url;
  std::vector<Header> headers;
  std::chrono::milliseconds total_timeout{0};
};

// What came back of a GET, or at which point it failed.
struct Fetched {
  int status = 0;
  std::string body;
};
enum class FetchFailure {
  NotSent,         // no response head: connection, TLS, time-out before the head
  BodyUnreadable,  // the body broke off or the time limit ran out while reading it
  TooLarge,        // the body passed max_body bytes
  NoClient,        // the HTTP client could not be set up
};
// Sends one GET and reads at most `max_body` bytes of body (the body is only needed for
// status 200). Redirects are never followed.
using Fetcher = std::function<std::expected<Fetched, FetchFailure>(const HttpGet&, std::size_t max_body)>;

// The fetcher over the program's HTTP client; `extra_ca` adds a trusted CA (tests only).
Fetcher http_fetcher(std::optional<std::filesystem::path> extra_ca = std::nullopt);

struct ModelList {
  std::vector<std::string> names;      // unique, ascending by byte value
  Json capabilities = Json::object();  // name -> capability object, only non-empty ones
};

class CatalogRequest {
 public:
  // The list URL derived from an endpoint: "/models" appended unless the path already ends
  // in it, and the page-size pair of the protocols that page.
  static tovira::platform::Result<CatalogRequest> make(std::string_view endpoint, std::string_view protocol,
                                                       std::string api_key, bool local);

  // The GET with its protocol's headers. A key is never put on plain http to a host that
  // is not loopback (or private, for the local provider types).
  tovira::platform::Result<HttpGet> http(std::chrono::milliseconds total_timeout) const;
  // Sends with the 15 s limit, reads at most 4 MiB, decodes.
  tovira::platform::Result<ModelList> list(const Fetcher& fetch) const;

  const tovira::platform::url::Url& url() const { return url_; }
  const std::string& protocol() const { return protocol_; }
  const std::string& api_key() const { return api_key_; }

 private:
  std::string api_key_;
  std::string protocol_;
  tovira::platform::url::Url url_;
  bool local_ = false;
};

// Decodes a list body of the protocol.
tovira::platform::Result<ModelList> decode_catalog(std::string_view body, std::string_view protocol);
// "supported" for true, "unsupported" for false, nothing when not given.
void insert_support(Json& capabilities, std::string_view key, std::optional<bool> support);

struct Prepared {
  Provider snapshot;
  CatalogRequest request;
};

// Reads the saved provider and builds its list request (blocking).
tovira::platform::Result<Prepared> prepare(const Path& database, int64_t id);
// Stores the list as the provider's metadata if the row is still the snapshot; answers
// {models, capabilities, provider} (blocking).
tovira::platform::Result<Json> cache(const Path& database, const Provider& snapshot, std::string_view key,
                                     const ModelList& list);
// prepare, list, cache.
tovira::platform::Result<Json> fetch(const Path& database, int64_t id, const Fetcher& fetcher);
// The settings of a provider not saved yet, as "provider/discover" gives them: `baseUrl`
// (required), `type`, `apiKey` and `apiProtocol`, each a text trimmed of white space where
// the list needs it (a missing one empty; the protocol, when missing or empty, chat
// completions). Params without them, or with one of another kind, are refused.
struct Discovery {
  std::string base_url;
  std::string type;
  std::string api_key;
  std::string protocol;
  static tovira::platform::Result<Discovery> read(const Json& params);
};
// The list of settings not saved yet; nothing is stored. {models, capabilities}.
tovira::platform::Result<Json> discover(const Json& params, const Fetcher& fetcher);

// The list request of a saved provider for the desktop diagnostics, which sends it with
// CatalogRequest::http and decodes the body itself (blocking).
tovira::platform::Result<Prepared> diagnose(const Path& database, int64_t id);

// The page's catalog requests as the request table runs them, with the provider id already
// read (a positive integer): the answer, or the failure (every one internal). Blocking
// (SQLite and the HTTP exchange): run them on the blocking pool.
rpc::Answer<Json> models_request(const std::optional<Path>& database, int64_t provider_id, const Fetcher& fetcher);
rpc::Answer<Json> auto_mark_request(const std::optional<Path>& database, int64_t provider_id,
                                    const public_catalog::Sources& sources);
rpc::Answer<Json> discover_request(const Json& params, const Fetcher& fetcher);

}  // namespace tovira_app_server::providers::catalog
