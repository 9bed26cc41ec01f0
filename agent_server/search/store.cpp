// The search engine store: rows of `search_engine_configs`, keys sealed before they are
// written, views that only say whether a key is set, and the engine the tool uses.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "agent_server/credentials/credentials.hpp"
#include "agent_server/search/search.hpp"
#include "agent_server/search/texts.hpp"
#include "platform/sqlite/stamp.hpp"
#include "platform/text/text.hpp"
#include "agent_server/common/stores.hpp"

namespace tovira_app_server::search {

namespace sqlite = tovira::platform::sqlite;
namespace json = tovira::platform::json;
namespace text = tovira::platform::text;
using tovira::platform::Result;

namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS search_engine_configs (id INTEGER PRIMARY KEY AUTOINCREMENT, provider TEXT NOT NULL, "
    "name TEXT NOT NULL, base_url TEXT NOT NULL, api_key TEXT, enabled INTEGER NOT NULL DEFAULT 0, created_at "
    "DATETIME, updated_at DATETIME)";
constexpr std::size_t kMaxKeyBytes = 16384;

std::unexpected<std::string> fail(const char* m) { return std::unexpected(std::string(m)); }

Result<Engine> row(const sqlite::Statement& st) {
  Engine e;
  bool seen_id = false;
  for (int c = 0; c < st.columns(); ++c) {
    std::string name = st.name(c);
    if (name == "id") {
      auto v = st.get_i64(c);
      if (!v) return fail(texts::kReadFailed);
      e.id = *v;
      seen_id = true;
    } else if (name == "provider" || name == "name" || name == "base_url") {
      auto v = st.get_text(c);
      if (!v) return fail(texts::kReadFailed);
      (name == "provider" ? e.provider : name == "name" ? e.name : e.base_url) = std::move(*v);
    } else if (name == "api_key") {
      auto v = st.get_opt_text(c);
      if (!v) return fail(texts::kReadFailed);
      e.api_key = v->value_or("");
    } else if (name == "enabled") {
      auto v = st.get_i64(c);
      if (!v) return fail(texts::kReadFailed);
      e.enabled = *v != 0;
    }
  }
  if (!seen_id) return fail(texts::kReadFailed);
  return e;
}

std::string now_text() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  long long nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (nanos != 0) {
    char frac[32];
    if (nanos % 1'000'000 == 0)
      std::snprintf(frac, sizeof frac, ".%03lld", nanos / 1'000'000);
    else if (nanos % 1000 == 0)
      std::snprintf(frac, sizeof frac, ".%06lld", nanos / 1000);
    else
      std::snprintf(frac, sizeof frac, ".%09lld", nanos);
    out += frac;
  }
  return out;
}

// A member of the changes: absent (or null), a text, or a wrong type.
struct Changes {
  int64_t id = 0;
  std::optional<std::string> provider, name, base_url, api_key;
  std::optional<bool> enabled;
};

std::optional<Changes> read_changes(const Json& params) {
  constexpr const char* kKeys[] = {"id", "provider", "name", "baseUrl", "apiKey", "enabled"};
  const Json* slots[6] = {};
  if (params.is_object()) {
    for (int i = 0; i < 6; ++i) slots[i] = json::get(params, kKeys[i]);
  } else if (params.is_array()) {
    if (params.size() > 6) return std::nullopt;
    for (std::size_t i = 0; i < params.size(); ++i) slots[i] = &params[i];
  } else {
    return std::nullopt;
  }
  Changes c;
  if (slots[0]) {
    auto id = json::as_i64(*slots[0]);
    if (!id) return std::nullopt;
    c.id = *id;
  }
  std::optional<std::string>* texts_out[] = {&c.provider, &c.name, &c.base_url, &c.api_key};
  for (int i = 1; i <= 4; ++i) {
    const Json* v = slots[i];
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return std::nullopt;
    *texts_out[i - 1] = v->get<std::string>();
  }
  if (const Json* v = slots[5]; v && !v->is_null()) {
    if (!v->is_boolean()) return std::nullopt;
    c.enabled = v->get<bool>();
  }
  return c;
}

sqlite::Open open_mode(StoreOpen mode) {
  switch (mode) {
    case StoreOpen::ReadOnly: return sqlite::Open::ReadOnly;
    case StoreOpen::ReadWrite: return sqlite::Open::ReadWrite;
    case StoreOpen::ReadWriteCreate: break;
  }
  return sqlite::Open::ReadWriteCreate;
}

}  // namespace

Result<sqlite::Connection> store(const Path& database, StoreOpen mode) {
  auto conn = sqlite::open_store(common::stores::kApplication, database, open_mode(mode));
  if (!conn) return std::unexpected(conn.error().text());
  return std::move(*conn);
}

Result<std::optional<sqlite::Connection>> read_store(const Path& database) {
  std::error_code ec;
  bool exists = std::filesystem::exists(database, ec);
  if (!ec && !exists) return std::optional<sqlite::Connection>();
  auto conn = store(database, StoreOpen::ReadOnly);
  if (!conn) return fail(texts::kReadFailed);
  bool has = false;
  {
    auto st =
        conn->prepare("SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type='table' AND name='search_engine_configs')");
    if (!st) return fail(texts::kReadFailed);
    auto stepped = st->step();
    if (!stepped || !*stepped) return fail(texts::kReadFailed);
    has = st->i64(0) != 0;
  }
  if (!has) return std::optional<sqlite::Connection>();
  return std::optional<sqlite::Connection>(std::move(*conn));
}

Result<Engine> read_engine(sqlite::Connection& conn, int64_t id) {
  auto st = conn.prepare("SELECT * FROM search_engine_configs WHERE id=?");
  if (!st || !st->bind(1, id)) return fail(texts::kReadFailed);
  auto stepped = st->step();
  if (!stepped) return fail(texts::kReadFailed);
  if (!*stepped) return fail(texts::kNoEngine);
  return row(*st);
}

Result<std::string> Engine::key(const Path& database) const {
  auto opened = credentials::open_credential(database, api_key);
  if (!opened) return fail(texts::kKeyUnopenable);
  return std::string(text::trim(*opened));
}

Json Engine::view(const Path& database) const {
  auto k = key(database);
  Json v = Json::object();
  v["id"] = id;
  v["provider"] = provider;
  v["name"] = name;
  v["baseUrl"] = base_url;
  v["apiKeySet"] = k && !k->empty();
  v["enabled"] = enabled;
  return v;
}

Result<Json> list(const Path& database) {
  Json engines = Json::array();
  auto conn = read_store(database);
  if (!conn) return std::unexpected(conn.error());
  if (*conn) {
    auto st = (*conn)->prepare("SELECT * FROM search_engine_configs ORDER BY id");
    if (!st) return fail(texts::kReadFailed);
    while (true) {
      auto stepped = st->step();
      if (!stepped) return fail(texts::kReadFailed);
      if (!*stepped) break;
      auto e = row(*st);
      if (!e) return std::unexpected(e.error());
      engines.push_back(e->view(database));
    }
  }
  return Json::object({{"engines", std::move(engines)}});
}

Result<Json> save_checked(const Path& database, const Json& params, bool update, const std::optional<Engine>& expected,
                          bool disable_others) {
  auto changes = read_changes(params);
  if (!changes) return fail(texts::kBadChanges);
  if (!update) {
    std::error_code ec;
    if (database.has_parent_path()) std::filesystem::create_directories(database.parent_path(), ec);
    if (ec) return fail(texts::kNoDirectory);
  } else if (changes->id < 1) {
    return fail(texts::kBadId);
  }
  auto conn = store(database, update ? StoreOpen::ReadWrite : StoreOpen::ReadWriteCreate);
  if (!conn) return fail(texts::kSaveFailed);
  auto tx = sqlite::Transaction::begin(*conn, sqlite::Begin::Immediate);
  if (!tx) return fail(texts::kSaveFailed);
  if (!conn->exec(kCreateTable)) return fail(texts::kSaveFailed);

  std::optional<Engine> existing;
  if (!update) {
    if (expected) return fail(texts::kChanged);
  } else {
    auto e = read_engine(*conn, changes->id);
    if (!e) return std::unexpected(e.error());
    if (expected && *expected != *e) return fail(texts::kChanged);
    existing = std::move(*e);
  }
  std::string provider = changes->provider ? std::string(text::trim(*changes->provider))
                         : existing        ? existing->provider
                                           : std::string();
  auto kind = client::Provider::parse(provider);
  if (!kind) return std::unexpected(kind.error());
  std::string name;
  if (changes->name && !text::trim(*changes->name).empty())
    name = std::string(text::trim(*changes->name));
  else if (existing)
    name = existing->name;
  else
    name = kind->default_name();
  std::string base_url = changes->base_url ? std::string(text::trim(*changes->base_url))
                         : existing        ? existing->base_url
                                           : std::string();
  if (!update || changes->provider || changes->base_url) {
    auto ep = kind->endpoint(base_url);
    if (!ep) return std::unexpected(ep.error());
    // A kept key belongs to the service and host it was entered for: moving the engine to
    // another provider or origin needs the key again, or the next search would send the
    // old key there.
    if (existing && !changes->api_key && !text::trim(existing->api_key).empty()) {
      auto old_kind = client::Provider::parse(existing->provider);
      auto old_ep = old_kind ? old_kind->endpoint(existing->base_url) : Result<std::string>(std::unexpected(""));
      if (provider != existing->provider || !old_ep || client::origin_of(*old_ep) != client::origin_of(*ep))
        return fail(texts::kKeyAgain);
    }
  }
  std::string stored_key = existing ? existing->api_key : std::string();
  if (changes->api_key) {
    std::string_view trimmed = text::trim(*changes->api_key);
    if (trimmed.empty()) {
      stored_key.clear();
    } else {
      if (trimmed.size() > kMaxKeyBytes) return fail(texts::kKeyTooLong);
      auto may = credentials::may_create_key(*conn, database);
      if (!may) return std::unexpected(may.error());
      auto sealed = credentials::seal_credential(database, trimmed, *may);
      if (!sealed) return std::unexpected(sealed.error());
      stored_key = std::move(*sealed);
    }
  }
  bool enabled = changes->enabled ? *changes->enabled : existing ? existing->enabled : false;
  std::string now = now_text();
  int64_t id = 0;
  if (!update) {
    if (!conn->execute(
            "INSERT INTO search_engine_configs (provider,name,base_url,api_key,enabled,created_at,updated_at) "
            "VALUES (?,?,?,?,?,?,?)",
            provider, name, base_url, stored_key, enabled, now, now))
      return fail(texts::kSaveFailed);
    id = conn->last_insert_rowid();
  } else {
    id = changes->id;
    if (!conn->execute("UPDATE search_engine_configs SET provider=?,name=?,base_url=?,api_key=?,enabled=?,updated_at=? "
                       "WHERE id=?",
                       provider, name, base_url, stored_key, enabled, now, id))
      return fail(texts::kSaveFailed);
  }
  if (disable_others &&
      !conn->execute("UPDATE search_engine_configs SET enabled=0,updated_at=? WHERE id<>? AND enabled<>0", now, id))
    return fail(texts::kSaveFailed);
  if (!tx->commit()) return fail(texts::kSaveFailed);
  Engine saved{id, provider, name, base_url, stored_key, enabled};
  return saved.view(database);
}

Result<Json> remove(const Path& database, int64_t id) {
  if (id <= 0) return fail(texts::kBadId);
  auto conn = store(database, StoreOpen::ReadWrite);
  if (!conn) return fail(texts::kSaveFailed);
  auto changed = conn->execute("DELETE FROM search_engine_configs WHERE id=?", id);
  if (!changed) return fail(texts::kSaveFailed);
  if (conn->changes() == 0) return fail(texts::kNoEngine);
  return Json::object();
}

Result<std::optional<std::pair<Engine, std::string>>> active(const Path& database) {
  using Found = std::optional<std::pair<Engine, std::string>>;
  auto conn = read_store(database);
  if (!conn) return std::unexpected(conn.error());
  if (!*conn) return Found();
  auto st =
      (*conn)->prepare("SELECT * FROM search_engine_configs WHERE enabled<>0 AND length(trim(api_key))>0 ORDER BY id");
  if (!st) return fail(texts::kReadFailed);
  while (true) {
    auto stepped = st->step();
    if (!stepped) return fail(texts::kReadFailed);
    if (!*stepped) break;
    auto e = row(*st);
    if (!e) return std::unexpected(e.error());
    auto key = e->key(database);
    if (!key || key->empty() || !client::Provider::parse(e->provider)) continue;
    return Found(std::make_pair(std::move(*e), std::move(*key)));
  }
  return Found();
}

bool is_enabled(const Path& database) {
  // Every turn asks whether to offer web_search: the answer is kept until something is
  // committed to the database or the key that opens the engines' keys changes.
  static sqlite::ReadCache<bool> kept(8);
  auto enabled = kept.get(database.native(), credentials::store_version(database), [&]() -> std::optional<bool> {
    auto found = active(database);
    if (!found) return std::nullopt;
    return found->has_value();
  });
  return enabled.value_or(false);
}

}  // namespace tovira_app_server::search
