// The configuration card's write of one server row: compare, check and write under the
// configuration lock, so a row changed since the card was answered is never overwritten.
#include "agent_server/app_config/mcp_texts.hpp"
#include "agent_server/mcp/config.hpp"
#include "agent_server/mcp/secrets.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::mcp {

namespace json = tovira::platform::json;
namespace card_texts = app_config::mcp_texts;
using tovira::platform::Result;

namespace {

std::unexpected<std::string> fail(const char* m) { return std::unexpected(std::string(m)); }

// A row without the key, or with a value that is no boolean, such as "true" or 1, counts as
// switched off.
bool enabled(const Json& row) {
  const Json* v = json::get(row, "enabled");
  return v && v->is_boolean() && v->get<bool>();
}

}  // namespace

// stored is the row as the caller last saw it, row the one to put in its place. Both given replace
// the row, row alone adds one, stored alone removes it. check runs under the lock, before anything
// is compared, and its error ends the edit.
Result<void> Config::edit_card_server(const std::string& id, const std::optional<Json>& stored,
                                      const std::optional<Json>& row, const std::function<Result<void>()>& check) {
  std::lock_guard lock(shared_->config_lock);
  auto rows = read();
  if (!rows) return std::unexpected(rows.error());
  if (auto ok = check(); !ok) return ok;
  auto found = rows->end();
  for (auto it = rows->begin(); it != rows->end(); ++it)
    if (json::get_str(*it, "id") == std::optional<std::string_view>(id)) {
      found = it;
      break;
    }
  if (found != rows->end()) {
    if (!stored || *found != *stored) return fail(card_texts::kChanged);
  } else {
    if (stored) return fail(card_texts::kChanged);
    if (!row) return fail(card_texts::kNotFound);
  }
  if (row && enabled(*row)) {
    auto server = Server::parse(*row);
    if (!server) return std::unexpected(server.error());
    for (const Json& other : *rows) {
      if (json::get_str(other, "id") == std::optional<std::string_view>(id) || !enabled(other)) continue;
      auto parsed = Server::parse(other);
      // Names must differ among enabled rows only. A row that does not parse is passed over here,
      // but write_locked parses the whole list again and refuses it.
      if (parsed && parsed->name() == server->name()) return fail(card_texts::kSameName);
    }
  }
  Json list = Json::array();
  for (auto it = rows->begin(); it != rows->end(); ++it) {
    if (it != found) {
      list.push_back(*it);
      continue;
    }
    // A replacement goes where the old row stood, so the order of the list is kept; without a new
    // row, the found one is left out.
    if (!row) continue;
    auto sealed = row_from_page(*row, *rows, file_);
    if (!sealed) return std::unexpected(sealed.error());
    list.push_back(std::move(*sealed));
  }
  if (row && found == rows->end()) {
    auto sealed = row_from_page(*row, *rows, file_);
    if (!sealed) return std::unexpected(sealed.error());
    list.push_back(std::move(*sealed));
  }
  // write() would take the configuration lock a second time.
  auto written = write_locked(list);
  if (!written) return std::unexpected(written.error());
  return {};
}

}  // namespace tovira_app_server::mcp
