/*
 * Reads provider rows into records without ever writing to the database. Everything passes through
 * `field`, which accepts a missing column so that tables of different ages can be read, while
 * `read_provider` decides which columns a row cannot do without. A failure on a required column or
 * an unreadable value gives up the whole row, but broken JSON in the optional columns only leaves
 * that part empty. `find` puts prepare, step and read together for one id, and `identity` derives
 * the fingerprint that ties cached metadata to an endpoint and key.
 */
#include "agent_server/providers/provider.hpp"

#include "agent_server/providers/texts.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/text/text.hpp"
#include "agent_server/common/stores.hpp"
#include "agent_server/common/store_failure.hpp"

namespace tovira_app_server::providers {

using tovira::platform::Result;
namespace {

namespace json = tovira::platform::json;
namespace sqlite = tovira::platform::sqlite;
namespace text = tovira::platform::text;

// The store that could not be opened: named with what stands in the way where something does.
std::string unopened(const sqlite::Error& error) {
  return error.fault == sqlite::Fault::None ? std::string(texts::kOpenFailed) : common::store_failure(error);
}

// Columns are looked up by name because `SELECT *` returns whatever the table has, in its own
// order. The -1 lets callers tell a missing column from a NULL value.
int column_index(const sqlite::Statement& row, std::string_view column) {
  for (int i = 0, n = row.columns(); i < n; ++i)
    if (row.name(i) == column) return i;
  return -1;
}

// Required text: present, not NULL, TEXT or BLOB holding UTF-8.
std::expected<std::string, RowError> required_text(const sqlite::Statement& row, std::string_view column) {
  // The check comes before `field`, which would turn a missing column or NULL into an empty
  // string. A stored empty string still passes.
  int i = column_index(row, column);
  if (i < 0 || row.is_null(i)) return std::unexpected(RowError{});
  return field(row, column);
}

Json json_object_or_empty(const std::string& stored) {
  if (stored.empty()) return Json::object();  // NULL or missing: no parse (and no exception) needed
  auto parsed = json::parse(stored);
  // Malformed text does not make the row unreadable; the record just carries no data for that
  // column.
  return parsed ? std::move(*parsed) : Json::object();
}

std::vector<std::string> model_list(const std::string& stored) {
  std::vector<std::string> out;
  if (stored.empty()) return out;
  auto parsed = json::parse(stored);
  if (!parsed || !parsed->is_array()) return out;
  out.reserve(parsed->size());
  for (Json& entry : *parsed) {
    // All or nothing: `["a", 3]` gives an empty list, not `["a"]`.
    if (!entry.is_string()) return {};
    out.push_back(std::move(entry.get_ref<std::string&>()));
  }
  return out;
}

}  // namespace

bool Provider::is_local(std::string_view type) {
  return type == types::kLocal || type == types::kOllama || type == types::kLmStudio;
}

std::string identity(const Provider& provider, std::string_view key) {
  tovira::platform::crypto::Sha256 digest;
  digest.update(provider.type);
  // The NUL keeps the fields apart: without it type "ab" with URL "c" would hash like type "a"
  // with URL "bc". The explicit length is needed because a view built from the bare literal would
  // be empty.
  digest.update(std::string_view("\0", 1));
  digest.update(provider.base_url);
  digest.update(std::string_view("\0", 1));
  digest.update(key);
  return tovira::platform::crypto::hex(digest.finish());
}

Result<sqlite::Connection> open(const Path& database) {
  auto conn = sqlite::open_store(common::stores::kApplication, database, sqlite::Open::ReadOnly);
  if (!conn) return std::unexpected(unopened(conn.error()));
  return std::move(*conn);
}

std::expected<std::string, RowError> field(const sqlite::Statement& row, std::string_view column) {
  int i = column_index(row, column);
  if (i < 0) return std::string();
  std::string value;
  switch (row.type(i)) {
    case sqlite::Type::Null: return std::string();
    case sqlite::Type::Text: value = row.text(i); break;
    case sqlite::Type::Blob: value = row.blob(i); break;
    case sqlite::Type::Integer:
    case sqlite::Type::Float: return std::unexpected(RowError{});
  }
  if (!text::valid_utf8(value)) return std::unexpected(RowError{});
  return value;
}

std::expected<Provider, RowError> read_provider(const sqlite::Statement& row) {
  Provider p;
  // Protocol and type are read first because the fallback for a missing `routing_mode` column is
  // worked out from both.
  std::string protocol = TRY(field(row, "api_protocol"));
  p.type = TRY(required_text(row, "type"));
  if (column_index(row, "routing_mode") >= 0) {
    p.manual_routing = TRY(field(row, "routing_mode")) == "manual";
  } else {
    // A table from before routing modes: a chosen protocol, or a vendor whose own protocol
    // is not chat completions, meant the protocol was set by hand.
    p.manual_routing =
        (!protocol.empty() && protocol != protocols::kChat) || p.type == types::kClaude || p.type == types::kGemini;
  }
  p.api_protocol = protocol.empty() ? std::string(protocols::kChat) : protocol;

  int id = column_index(row, "id");
  if (id < 0 || row.type(id) != sqlite::Type::Integer) return std::unexpected(RowError{});
  p.id = row.i64(id);
  // Unlike `id` and `enabled`, a missing or non-integer revision is tolerated and counts as 1.
  int revision = column_index(row, "revision");
  p.revision = revision >= 0 && row.type(revision) == sqlite::Type::Integer ? row.i64(revision) : 1;
  p.name = TRY(required_text(row, "name"));
  p.base_url = TRY(field(row, "base_url"));
  int enabled = column_index(row, "enabled");
  if (enabled < 0 || row.type(enabled) != sqlite::Type::Integer) return std::unexpected(RowError{});
  p.enabled = row.i64(enabled) != 0;
  p.api_key = TRY(field(row, "api_key"));
  p.model_metadata = json_object_or_empty(TRY(field(row, "model_metadata")));
  p.model_overrides = json_object_or_empty(TRY(field(row, "model_overrides")));
  p.capability_overrides = json_object_or_empty(TRY(field(row, "capability_overrides")));
  p.models = model_list(TRY(field(row, "models")));
  return p;
}

std::expected<std::optional<Provider>, RowError> find(sqlite::Connection& conn, int64_t id, std::string_view sql) {
  auto st = conn.prepare(sql);
  if (!st || !st->bind(1, id)) return std::unexpected(RowError{});
  auto row = st->step();
  if (!row) return std::unexpected(RowError{});
  // No row is a successful answer with an empty optional, so callers must check the outer result
  // and then the inner one.
  if (!*row) return std::optional<Provider>();
  return std::optional<Provider>(TRY(read_provider(*st)));
}

}  // namespace tovira_app_server::providers
