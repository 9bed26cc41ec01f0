#include "agent_server/memory/requests.hpp"

#include "agent_server/memory/memory.hpp"
#include "agent_server/memory/texts.hpp"
#include "agent_server/session_store/store.hpp"

namespace tovira_app_server::memory {

namespace json = tovira::platform::json;
using tovira::platform::Result;

namespace {

// The session's workspace when one is named and wanted, else none (global memory only).
Result<std::string> workspace_of(const std::filesystem::path& home, std::string_view session_id, bool wanted) {
  if (session_id.empty() || !wanted) return std::string();
  auto found = session_store::active_workdir(home, session_id);
  if (!found) return std::unexpected(std::string(texts::kSessionLookup));
  if (!*found) return std::unexpected(std::string(texts::kUnknownSession));
  return std::move(**found);
}

}  // namespace

Result<Json> read_documents(const std::filesystem::path& home, const std::optional<std::filesystem::path>& database,
                            std::string_view session_id) {
  auto workdir = workspace_of(home, session_id, true);
  if (!workdir) return std::unexpected(workdir.error());
  return Access(home, database, *workdir).documents();
}

Result<Json> save_document(const std::filesystem::path& home, const std::optional<std::filesystem::path>& database,
                           std::string_view session_id, const Json& params) {
  // The scope is read the way save reads it (ASCII case ignored), so a "Workspace" save
  // looks up the session's workspace like a "workspace" one.
  bool wants_workspace = false;
  if (auto scope = json::get_str(params, "scope")) wants_workspace = parse_scope(*scope) == Scope::Workspace;
  auto workdir = workspace_of(home, session_id, wants_workspace);
  if (!workdir) return std::unexpected(workdir.error());
  Access access(home, database, *workdir);
  auto save = Save::read(params);
  if (!save) return std::unexpected(save.error());
  return access.save(*save);
}

}  // namespace tovira_app_server::memory
