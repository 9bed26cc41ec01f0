// Web search: the configured search engines (table `search_engine_configs` of the
// application database, keys sealed), the client that runs one search against Tavily,
// SerpAPI or Aliyun IQS and returns cleaned hits, the engine test behind "search/test",
// the `web_search` tool body, and the draft a search configuration card is tested and
// saved from. Store functions block (callers run them on the blocking pool); the search
// itself is asynchronous. A key never leaves this module except to its own service: the
// page sees only whether one is set, and hits that carry it are dropped or masked.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/async/task.hpp"
#include "platform/json/json.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "platform/result/result.hpp"

namespace tovira::platform::async {
class Runtime;
}

namespace tovira_app_server::search {

using Json = tovira::platform::json::Json;
using Path = std::filesystem::path;

namespace client {

// The kind of search service an engine names.
class Provider {
 public:
  enum class Kind { Tavily, SerpApi, AliyunIqs };
  // "tavily", "serpapi" or "aliyun-iqs", compared exactly.
  static tovira::platform::Result<Provider> parse(std::string_view text);
  // The URL to call: the base URL (or the kind's default endpoint) checked and, for
  // Tavily and SerpAPI, with the path suffix completed. https only; plain http only to a
  // loopback host, so a key never crosses the network in clear.
  tovira::platform::Result<std::string> endpoint(std::string_view base_url) const;
  Kind kind() const { return kind_; }
  const char* default_name() const;

 private:
  explicit Provider(Kind kind) : kind_(kind) {}
  Kind kind_;
};

// scheme://host:port of a URL with the scheme's default port made explicit; empty when the
// text does not parse.
std::string origin_of(std::string_view url);

}  // namespace client

// One row of the store; `api_key` is the stored (sealed) text, never the plain key.
struct Engine {
  int64_t id = 0;
  std::string provider;
  std::string name;
  std::string base_url;
  std::string api_key;
  bool enabled = false;
  bool operator==(const Engine&) const = default;

  // The opened key, trimmed.
  tovira::platform::Result<std::string> key(const Path& database) const;
  // {id, provider, name, baseUrl, apiKeySet, enabled}: the only form the page sees.
  Json view(const Path& database) const;
};

enum class StoreOpen { ReadOnly, ReadWrite, ReadWriteCreate };
tovira::platform::Result<tovira::platform::sqlite::Connection> store(const Path& database, StoreOpen mode);
// The read-only connection when the file and the table exist; nullopt when either is missing.
tovira::platform::Result<std::optional<tovira::platform::sqlite::Connection>> read_store(const Path& database);
tovira::platform::Result<Engine> read_engine(tovira::platform::sqlite::Connection& conn, int64_t id);

// {"engines": [views]} in id order.
tovira::platform::Result<Json> list(const Path& database);
// Creates (`update` false) or updates the engine `params` describes; `expected` is the row
// as a card showed it (a changed row is refused); `disable_others` switches every other
// engine off in the same transaction. The saved engine's view.
tovira::platform::Result<Json> save_checked(const Path& database, const Json& params, bool update,
                                            const std::optional<Engine>& expected, bool disable_others);
inline tovira::platform::Result<Json> save(const Path& database, const Json& params, bool update) {
  return save_checked(database, params, update, std::nullopt, false);
}
tovira::platform::Result<Json> remove(const Path& database, int64_t id);
// The enabled engine with the lowest id whose key opens and whose provider is known, with
// its opened key.
tovira::platform::Result<std::optional<std::pair<Engine, std::string>>> active(const Path& database);
bool is_enabled(const Path& database);

namespace client {

// Process-wide client settings. Production uses the defaults; tests add their own CA.
struct Options {
  std::optional<Path> extra_ca_file;
};
void set_options(Options options);

// One search: {provider, query, results:[{title, url, snippet}]} or the message.
tovira::platform::async::Task<tovira::platform::Result<Json>> search(Engine engine, std::string key, std::string query,
                                                                     int64_t count);

}  // namespace client

// What "search/test" asks: the engine's id (positive) and the query.
struct Probe {
  int64_t id = 0;
  std::string query;
  // From params {id, query} (or [id, query]); the refusal of params that do not fit.
  static tovira::platform::Result<Probe> read(const Json& params);
};

// "search/test": one search with the engine named; {provider, results} or the message.
tovira::platform::async::Task<tovira::platform::Result<Json>> test(tovira::platform::async::Runtime* pool,
                                                                   Path database, Probe probe);

// The `web_search` tool: the compact JSON text of the result, or the message.
tovira::platform::async::Task<tovira::platform::Result<std::string>> execute(tovira::platform::async::Runtime* pool,
                                                                             Path database, std::string arguments);

// What a search configuration card is tested and saved from.
struct CardDraft {
  Engine engine;                 // as it would be saved: stored or new, card values laid over
  std::string key;               // plain key for the connection test; empty for none
  std::optional<Engine> stored;  // the row as read when the card targets one
  Json values = Json::object();  // the card's values, written by save

  static tovira::platform::Result<CardDraft> prepare(const Path& database, std::optional<int64_t> target,
                                                     const Json& values);
  tovira::platform::Result<void> save(const Path& database, bool verified, bool enable, bool make_default) &&;
};

}  // namespace tovira_app_server::search
