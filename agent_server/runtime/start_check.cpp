#include "agent_server/runtime/start_check.hpp"

#include <chrono>

#include "agent_server/runtime/texts.hpp"
#include "agent_server/session_store/store.hpp"
#include "platform/sqlite/unreadable.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::runtime {

namespace sqlite = tovira::platform::sqlite;
using tovira::platform::text::fill;

namespace {

// A store up to this size is read whole at every start (some 30 ms on a warm disk); a larger
// one only as far as the start reads it, so a long history never slows every start down.
constexpr std::uintmax_t kWholeCheckBytes = 32u << 20;
// And no check holds the start up longer than this; a store not read in time is taken as it
// is (its damage, if any, shows where it is read).
constexpr std::chrono::seconds kCheckLimit{3};

std::optional<UnreadableDatabase> set_aside_if_unreadable(std::string database, const Path& path, std::time_t now) {
  auto examined = sqlite::examine(path, kCheckLimit, kWholeCheckBytes);
  if (examined.health != sqlite::Health::Unreadable) return std::nullopt;
  UnreadableDatabase found{std::move(database), path, std::nullopt, std::move(examined.detail)};
  auto kept = sqlite::set_aside(path, now);
  if (kept)
    found.kept_as = std::move(*kept);
  else
    found.detail += "; " + kept.error().message;
  return found;
}

}  // namespace

std::vector<UnreadableDatabase> set_aside_unreadable_databases(const Path& agent_home,
                                                               const std::optional<Path>& database, std::time_t now) {
  std::vector<UnreadableDatabase> out;
  if (!agent_home.empty())
    if (auto found = set_aside_if_unreadable("sessions", agent_home / session_store::kDatabaseFile, now))
      out.push_back(std::move(*found));
  if (database)
    if (auto found = set_aside_if_unreadable("application", *database, now)) out.push_back(std::move(*found));
  return out;
}

std::string unreadable_line(const UnreadableDatabase& found) {
  if (found.kept_as)
    return fill(texts::kDatabaseSetAside, {found.database, found.path.string(), found.detail, found.kept_as->string()});
  return fill(texts::kDatabaseLeft, {found.database, found.path.string(), found.detail});
}

tovira::platform::json::Json unreadable_json(const UnreadableDatabase& found) {
  tovira::platform::json::Json out = tovira::platform::json::Json::object();
  out["kind"] = found.kept_as ? "setAside" : "unreadable";
  out["database"] = found.database;
  out["path"] = found.path.string();
  out["keptAs"] = found.kept_as ? tovira::platform::json::Json(found.kept_as->string()) : nullptr;
  out["detail"] = found.detail;
  return out;
}

}  // namespace tovira_app_server::runtime
