// The change history of the write tools: one record per applied write, kept as JSON in
// the session's work_state rows, written before the file and again after it; the page's
// listing with a live conflict check against the file, and undo, which puts the earlier
// content back only while the file still holds what the write put there.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_server/common/shown.hpp"
#include "agent_server/workspace/workspace.hpp"
#include "agent_server/workspace/write.hpp"
#include "agent_server/turn_error/error.hpp"
#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace tovira::platform::sqlite {
class Connection;
}

namespace tovira_app_server::changes {

using Json = tovira::platform::json::Json;
using Path = std::filesystem::path;
using turn::TurnError;

// Serialises every write and undo of the process.
std::mutex& WRITES();

struct BinarySnapshot {
  std::optional<std::string> before;  // Base64
  std::string after;                  // Base64
};

struct FileChange {
  std::string id, path, turn_id, before, after;
  bool existed = false;
  uint32_t mode = 0644;
  std::string state;
  int64_t created_at = 0;
  bool conflict = false;
  bool external = false;
  std::optional<BinarySnapshot> binary;

  Json to_json() const;
  static std::expected<FileChange, TurnError> read(std::string_view body);
  // (previous content, new content).
  std::expected<std::pair<std::optional<std::string>, std::string>, TurnError> bytes() const;
  static bool can_undo(std::string_view state, const std::optional<std::string>& current,
                       const std::optional<std::string>& previous, const std::string& next);
};

// Who asks for a write: the session whose rows receive the record and the turn it names.
struct WriteOrigin {
  std::string session_id;
  std::string turn_id;
  std::function<bool()> stopped;
};

// Applies an approved plan and records it; the model's text (with its key and values for
// the page) or an error text.
tovira::platform::Result<common::Shown> write(const Path& agent_home, const WriteOrigin& origin,
                                              const agent_tools::Workspace& workspace,
                                              agent_tools::write::WritePlan plan, bool external);
std::expected<void, TurnError> save(tovira::platform::sqlite::Connection& conn, std::string_view session_id,
                                    const FileChange& record);
std::expected<Json, TurnError> list(const Path& agent_home, const std::optional<Path>& database_path,
                                    const std::vector<Path>& protected_paths, std::string_view session_id);
std::expected<std::optional<agent_tools::Workspace>, TurnError> workspace(tovira::platform::sqlite::Connection& conn,
                                                                          const Path& agent_home,
                                                                          const std::optional<Path>& database_path,
                                                                          std::string_view session_id);
tovira::platform::Result<agent_tools::Workspace> external_workspace_for(const Path& path,
                                                                        const std::vector<Path>& protected_list);
std::expected<Json, TurnError> undo(const Path& agent_home, const std::optional<Path>& database_path,
                                    const std::vector<Path>& protected_paths, std::string_view session_id,
                                    std::string_view change_id);
// A file outside the workspace, opened for the desktop only when an applied external change
// record of the session names it: (absolute path, open directly) or the refusal.
tovira::platform::Result<std::pair<Path, bool>> open_external_output(const Path& agent_home,
                                                                     const std::optional<Path>& database_path,
                                                                     const std::vector<Path>& protected_paths,
                                                                     std::string_view session_id,
                                                                     std::string_view path);
std::vector<std::string> existing_external_outputs(const Path& agent_home, const std::optional<Path>& database_path,
                                                   const std::vector<Path>& protected_paths,
                                                   std::string_view session_id,
                                                   const std::vector<std::string>& candidates);

}  // namespace tovira_app_server::changes
