// The engine test behind "search/test" and the body of the `web_search` tool: the store
// read on the blocking pool, then one search.
#include <exception>
#include <functional>

#include "agent_server/search/blocking.hpp"
#include "agent_server/search/search.hpp"
#include "agent_server/search/texts.hpp"
#include "platform/async/runtime.hpp"

namespace tovira_app_server::search {

namespace async = tovira::platform::async;
namespace json = tovira::platform::json;
using tovira::platform::Result;

namespace {

std::unexpected<std::string> fail(const char* m) { return std::unexpected(std::string(m)); }

using Loaded = Result<std::pair<Engine, std::string>>;
using Active = Result<std::optional<std::pair<Engine, std::string>>>;

Loaded load_probe(const Path& database, int64_t id) {
  auto conn = read_store(database);
  if (!conn) return std::unexpected(conn.error());
  if (!*conn) return fail(texts::kNoEngine);
  auto engine = read_engine(**conn, id);
  if (!engine) return std::unexpected(engine.error());
  auto key = engine->key(database);
  if (!key) return std::unexpected(key.error());
  return std::make_pair(std::move(*engine), std::move(*key));
}

}  // namespace

Result<Probe> Probe::read(const Json& params) {
  const Json* id = nullptr;
  const Json* query = nullptr;
  if (params.is_object()) {
    id = json::get(params, "id");
    query = json::get(params, "query");
  } else if (params.is_array() && params.size() == 2) {
    id = &params[0];
    query = &params[1];
  }
  auto number = id ? json::as_i64(*id) : std::nullopt;
  if (!number || !query || !query->is_string()) return fail(texts::kBadProbe);
  if (*number <= 0) return fail(texts::kBadId);
  return Probe{*number, query->get<std::string>()};
}

async::Task<Result<Json>> test(async::Runtime* pool, Path database, Probe probe) {
  std::function<Loaded()> job = [database, n = probe.id] { return load_probe(database, n); };
  auto loaded = co_await blocking(pool, std::move(job));
  if (!loaded) co_return fail(texts::kStoreTaskFailed);
  if (!*loaded) co_return std::unexpected(loaded->error());
  auto [engine, key] = std::move(**loaded);
  auto found = co_await client::search(std::move(engine), std::move(key), std::move(probe.query), 3);
  if (!found) co_return std::unexpected(found.error());
  Json out = Json::object();
  out["provider"] = (*found)["provider"];
  out["results"] = std::move((*found)["results"]);
  co_return out;
}

async::Task<Result<std::string>> execute(async::Runtime* pool, Path database, std::string arguments) {
  auto parsed = json::parse_strict(arguments);
  if (!parsed) co_return fail(texts::kBadArguments);
  const Json* query = nullptr;
  const Json* limit = nullptr;
  if (parsed->is_object()) {
    query = json::get(*parsed, "query");
    limit = json::get(*parsed, "limit");
  } else if (parsed->is_array() && parsed->size() == 2) {
    query = &(*parsed)[0];
    limit = &(*parsed)[1];
  }
  if (!query || !query->is_string()) co_return fail(texts::kBadArguments);
  int64_t count = 5;
  if (limit && !limit->is_null()) {
    auto n = json::as_i64(*limit);
    if (!n) co_return fail(texts::kBadArguments);
    count = *n;
  }
  // The engine is checked on every call: the user may have switched it off since the turn began.
  std::function<Active()> job = [database] { return active(database); };
  auto loaded = co_await blocking(pool, std::move(job));
  if (!loaded) co_return fail(texts::kStoreTaskFailed);
  if (!*loaded) co_return std::unexpected(loaded->error());
  if (!**loaded) co_return fail(texts::kNoActiveEngine);
  auto [engine, key] = std::move(***loaded);
  auto found = co_await client::search(std::move(engine), std::move(key), query->get<std::string>(), count);
  if (!found) co_return std::unexpected(found.error());
  co_return json::dump(*found);
}

}  // namespace tovira_app_server::search
