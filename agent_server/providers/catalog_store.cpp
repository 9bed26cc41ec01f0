// Model lists of saved providers: the snapshot, the cache write against it, the unsaved
// discovery, and the catalog request of the desktop bridge.
#include "agent_server/credentials/credentials.hpp"
#include "agent_server/providers/catalog.hpp"
#include "agent_server/providers/mutations.hpp"
#include "agent_server/providers/public_catalog.hpp"
#include "agent_server/providers/routes.hpp"
#include "agent_server/providers/texts.hpp"
#include "agent_server/rpc/rpc.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"

namespace tovira_app_server::providers::catalog {

using tovira::platform::Result;
namespace {

namespace json = tovira::platform::json;
namespace sqlite = tovira::platform::sqlite;
namespace text = tovira::platform::text;

std::unexpected<std::string> failure(const char* message) { return std::unexpected(std::string(message)); }

Json names_json(const ModelList& list) { return Json(list.names); }

// A missing member and one of only white space both come back as an empty string, so callers need
// a single emptiness test.
std::string text_param(const Json& params, std::string_view key) {
  auto s = json::get_str(params, key);
  return s ? std::string(text::trim(*s)) : std::string();
}

}  // namespace

// Reads the row and builds the request without sending it. The connection is local to this call,
// so no database handle stays open while the network is awaited. The row is returned as the
// snapshot that cache() later compares with.
Result<Prepared> prepare(const Path& database, int64_t id) {
  auto conn = TRY(open(database));
  auto found = find(conn, id, "SELECT * FROM providers WHERE id=?");
  if (!found) return failure(texts::kReadFailed);
  if (!*found) return failure(texts::kNoSuchProvider);
  Provider p = std::move(**found);
  if (!p.enabled) return failure(texts::kDisabled);
  // These types are turned away before the credential is opened; each has its own message telling
  // the user what to do instead.
  if (vertex::uses_adc(p.type)) return failure(texts::kVertexManual);
  if (p.type == types::kChatgptPlan) return failure(texts::kChatgptManual);
  if (p.type == types::kGithubCopilot) return failure(texts::kCopilotRefresh);
  std::string key = TRY(credentials::open_credential(database, p.api_key));
  bool local = Provider::is_local(p.type);
  // A blank key is an error only for types that are not local. Trimming serves this test alone;
  // the key goes on as it was stored.
  if (text::trim(key).empty() && !local) return failure(texts::kNoKey);
  Json route = p.route("", key);
  auto routed = json::get_str(route, "apiProtocol");
  std::string protocol = routed ? std::string(*routed) : std::string();
  // A blank base URL falls back to the default endpoint, which depends on the routed protocol, so
  // the protocol has to be worked out first.
  std::string endpoint(text::trim(p.base_url));
  if (endpoint.empty()) endpoint = p.default_endpoint(protocol);
  TRY(mutations::validate_bailian(p.type, endpoint, key));
  auto request = TRY(CatalogRequest::make(endpoint, protocol, key, local));
  return Prepared{std::move(p), std::move(request)};
}

// Stores a fetched list only if the row still is the one the list was fetched for. Both sides of
// the comparison come from the caller: the snapshot and the key the request was made with.
Result<Json> cache(const Path& database, const Provider& snapshot, std::string_view key, const ModelList& list) {
  auto conn = mutations::open_write(database, false);
  if (!conn) return failure(texts::kCacheFailed);
  // Immediate takes SQLite's write lock at the start, so no other connection can change the row
  // between the comparison below and the update. A deferred transaction would leave that gap open.
  auto tx = sqlite::Transaction::begin(*conn, sqlite::Begin::Immediate);
  if (!tx) return failure(texts::kCacheFailed);
  auto found = find(*conn, snapshot.id, "SELECT * FROM providers WHERE id=?");
  if (!found) return failure(texts::kCacheFailed);
  if (!*found) return failure(texts::kConfigChanged);
  Provider row = std::move(**found);
  auto opened = credentials::open_credential(database, row.api_key);
  // The list belongs to the row and key it was fetched for; any change since (an edit,
  // another fetch, a new key) makes it stale.
  if (!opened || *opened != key || row != snapshot) return failure(texts::kConfigChanged);
  TRY(mutations::ensure_columns(*conn));
  // Starts from the row's own catalog metadata and replaces two members, so whatever else that
  // object holds is kept.
  Json metadata = row.catalog_metadata(key);
  metadata["models"] = list.capabilities;
  metadata["fetchedAt"] = tovira::platform::time::system_clock().now_ms();
  // Touches model_metadata alone; the row's revision stays as it was.
  if (!conn->execute("UPDATE providers SET model_metadata=? WHERE id=?", json::dump(metadata), row.id))
    return failure(texts::kCacheFailed);
  if (!tx->commit()) return failure(texts::kCacheFailed);
  // The row in memory is brought level with the database after the commit, so the public view in
  // the reply shows the new list and not the one read above.
  row.model_metadata = std::move(metadata);
  Json reply = Json::object();
  reply["models"] = names_json(list);
  reply["capabilities"] = list.capabilities;
  reply["provider"] = row.public_view(database);
  return reply;
}

// The slow network step sits between two short database visits with no transaction around it. A
// provider edited during the fetch is therefore caught by cache(), which discards the list.
Result<Json> fetch(const Path& database, int64_t id, const Fetcher& fetcher) {
  Prepared prepared = TRY(prepare(database, id));
  ModelList list = TRY(prepared.request.list(fetcher));
  return cache(database, prepared.snapshot, prepared.request.api_key(), list);
}

Result<Discovery> Discovery::read(const Json& params) {
  const Json* base = json::get(params, "baseUrl");
  if (!base || !base->is_string()) return failure(texts::kBadEndpoint);
  // These members may be absent, but one of another JSON type is refused instead of being read as
  // empty: {"type": 5} fails, while leaving out type gives "".
  for (std::string_view key : {"type", "apiKey", "apiProtocol"})
    if (const Json* v = json::get(params, key); v && !v->is_string()) return failure(texts::kBadChanges);
  // The order of the values matters: discover() unpacks the result by position as address, type,
  // key and protocol.
  Discovery out{text_param(params, "baseUrl"), text_param(params, "type"), text_param(params, "apiKey"),
                std::string(protocols::kChat)};
  // An address of nothing but white space names no service: the same unreadable params as none.
  if (out.base_url.empty()) return failure(texts::kBadEndpoint);
  // An empty apiProtocol keeps the chat default. Unlike the other members, this one is not
  // trimmed.
  if (auto p = json::get_str(params, "apiProtocol"); p && !p->empty()) out.protocol = std::string(*p);
  return out;
}

// Lists models for settings that are not saved yet: everything comes from the params, and nothing
// is read from or written to the database.
Result<Json> discover(const Json& params, const Fetcher& fetcher) {
  auto [base, type, key, protocol] = TRY(Discovery::read(params));
  if (vertex::uses_adc(type)) return failure(texts::kVertexManual);
  bool local = Provider::is_local(type);
  TRY(mutations::validate_bailian(type, base, key));
  auto request = TRY(CatalogRequest::make(base, protocol, key, local));
  // The scheme is taken from the request's parsed URL, so the request has to be made before this
  // test. Local types may use plain http and an empty key; all others need https and a key before
  // anything is sent.
  if (!local) {
    if (request.url().scheme() != "https") return failure(texts::kNeedsHttps);
    if (key.empty()) return failure(texts::kNoKey);
  }
  ModelList list = TRY(request.list(fetcher));
  Json reply = Json::object();
  reply["models"] = names_json(list);
  reply["capabilities"] = std::move(list.capabilities);
  return reply;
}

Result<Prepared> diagnose(const Path& database, int64_t id) { return prepare(database, id); }

namespace {

// Carries the failure text over unchanged into an internal RPC error; the request functions below
// share it so that their errors look alike.
rpc::Answer<Json> internal(Result<Json> outcome) {
  if (!outcome) return std::unexpected(rpc::Error::internal(outcome.error().message));
  return std::move(*outcome);
}

}  // namespace

rpc::Answer<Json> models_request(const std::optional<Path>& database, int64_t provider_id, const Fetcher& fetcher) {
  if (!database) return std::unexpected(rpc::Error::internal(texts::kNoDatabase));
  return internal(fetch(*database, provider_id, fetcher));
}

rpc::Answer<Json> auto_mark_request(const std::optional<Path>& database, int64_t provider_id,
                                    const public_catalog::Sources& sources) {
  if (!database) return std::unexpected(rpc::Error::internal(texts::kNoDatabase));
  return internal(public_catalog::auto_mark(*database, provider_id, sources));
}

rpc::Answer<Json> discover_request(const Json& params, const Fetcher& fetcher) {
  return internal(discover(params, fetcher));
}

}  // namespace tovira_app_server::providers::catalog
