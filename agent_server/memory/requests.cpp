#include "agent_server/memory/requests.hpp"

#include "agent_server/memory/memory.hpp"
#include "agent_server/memory/texts.hpp"
#include "agent_server/session_store/store.hpp"

namespace tovira_app_server::memory {

namespace json = tovira::platform::json;

std::expected<Json, std::string> handle_request(const std::filesystem::path& home,
                                                const std::optional<std::filesystem::path>& database,
                                                std::string_view method, const Json& params) {
  std::string session_id;
  if (auto s = json::get_str(params, "sessionId")) session_id = *s;
  // The scope is read the way save reads it (ASCII case ignored), so a "Workspace" save
  // looks up the session's workspace like a "workspace" one.
  bool wants_workspace = method == "memory/read";
  if (!wants_workspace)
    if (auto scope = json::get_str(params, "scope")) wants_workspace = parse_scope(*scope) == Scope::Workspace;
  std::string workdir;
  if (!session_id.empty() && wants_workspace) {
    auto found = session_store::active_workdir(home, session_id);
    if (!found) return std::unexpected(std::string(texts::kSessionLookup));
    if (!*found) return std::unexpected(std::string(texts::kUnknownSession));
    workdir = **found;
  }
  Access access(home, database, workdir);
  if (method == "memory/read") return access.documents();
  auto save = Save::read(params);
  if (!save) return std::unexpected(save.error());
  return access.save(*save);
}

}  // namespace tovira_app_server::memory
