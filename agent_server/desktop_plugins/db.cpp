/*
 * Opens the application database, checks it for tables and turns stored text into JSON. A missing
 * database file is an empty optional, not an error, whereas a failed lookup, open or query becomes
 * the one database message. stored_json has no error path: text that does not parse reads as null,
 * just like absent text.
 */
#include <system_error>

#include "agent_server/desktop_plugins/desktop_plugins.hpp"
#include "agent_server/desktop_plugins/texts.hpp"
#include "agent_server/common/stores.hpp"

namespace tovira_app_server::desktop_plugins {

namespace sqlite = tovira::platform::sqlite;
using tovira::platform::Result;

Result<std::optional<Connection>> open(const Path& database, Access access) {
  std::error_code ec;
  // A file that is simply missing leaves ec clear, so only a lookup that failed becomes an error.
  bool exists = std::filesystem::exists(database, ec);
  if (ec) return std::unexpected(std::string(texts::kDatabase));
  if (!exists) return std::optional<Connection>();
  auto conn = sqlite::open_store(common::stores::kApplication, database,
                                 access == Access::ReadOnly ? sqlite::Open::ReadOnly : sqlite::Open::ReadWrite);
  if (!conn) return std::unexpected(std::string(texts::kDatabase));
  return std::optional<Connection>(std::move(*conn));
}

Result<bool> has_table(Connection& conn, std::string_view name) {
  auto st = conn.prepare("SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type='table' AND name=?1)");
  if (!st || !st->bind(1, name)) return std::unexpected(std::string(texts::kDatabase));
  auto row = st->step();
  // SELECT EXISTS yields exactly one row, 0 or 1, so no row at all is a failure too.
  if (!row || !*row) return std::unexpected(std::string(texts::kDatabase));
  auto exists = st->get_bool(0);
  if (!exists) return std::unexpected(std::string(texts::kDatabase));
  return *exists;
}

Json stored_json(const std::optional<std::string>& text) {
  if (!text) return Json();
  auto parsed = tovira::platform::json::parse(*text);
  return parsed ? std::move(*parsed) : Json();
}

}  // namespace tovira_app_server::desktop_plugins
