#include "agent_server/runtime/start_check.hpp"

#include "agent_server/runtime/texts.hpp"
#include "agent_server/session_store/store.hpp"
#include "agent_server/common/stores.hpp"
#include "platform/text/text.hpp"

namespace tovira_app_server::runtime {

namespace sqlite = tovira::platform::sqlite;
using tovira::platform::text::fill;

namespace {

std::optional<UnreadableDatabase> checked(const sqlite::Store& store, const Path& path, std::time_t now) {
  auto found = sqlite::check_store(store, path, now);
  if (!found) return std::nullopt;
  return UnreadableDatabase{std::move(found->store), std::move(found->path), std::move(found->kept_as),
                            std::move(found->detail)};
}

}  // namespace

std::vector<UnreadableDatabase> set_aside_unreadable_databases(const Path& agent_home,
                                                               const std::optional<Path>& database, std::time_t now) {
  std::vector<UnreadableDatabase> out;
  if (!agent_home.empty())
    if (auto found = checked(common::stores::kSessions, agent_home / session_store::kDatabaseFile, now))
      out.push_back(std::move(*found));
  if (database)
    if (auto found = checked(common::stores::kApplication, *database, now)) out.push_back(std::move(*found));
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
