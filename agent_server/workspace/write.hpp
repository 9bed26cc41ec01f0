// Writes into a workspace: atomic replacement of a file the caller looked at before (the
// write goes through a synced sibling temporary and happens only while the file still
// holds what the caller expects), saved outputs that never overwrite anything, and the
// planning of the six write tools into a checked, not yet applied WritePlan.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent_server/workspace/workspace.hpp"
#include "platform/result/result.hpp"

namespace tovira_app_server::agent_tools::write {

inline constexpr std::size_t kMaxBytes = 4194304;
// Office documents (binary write plans) may be as large as the 25 MiB the Office reader reads;
// their snapshots, results and undo use this limit instead.
inline constexpr std::size_t kMaxOfficeBytes = 26214400;

using Probe = std::function<bool()>;  // true when the work must stop

struct Snapshot {
  std::string bytes;
  uint32_t mode = 0;
  bool operator==(const Snapshot&) const = default;
};

struct WritePlan {
  std::string path;  // absolute: the root joined with the normalised relative path
  std::string root;
  std::string after;
  std::optional<std::string> before;
  uint32_t mode = 0644;
  bool binary = false;
};

tovira::platform::Result<std::pair<Path, std::string>> path_parts(const Path& relative);
// The content of `name` below `dir` as the workspace's opener gives it (a protected file
// under another name is refused), or none where no such name exists.
tovira::platform::Result<std::optional<Snapshot>> snapshot_at(const Workspace& w, int dir, const std::string& name,
                                                              std::size_t limit = kMaxBytes);
tovira::platform::Result<void> validate_text(std::string_view text);

// Replaces `path` while it still holds `expected` (none: no file); `content` none deletes it.
tovira::platform::Result<void> replace_bytes(const Workspace& w, std::string_view path,
                                             const std::optional<std::string>& expected,
                                             const std::optional<std::string>& content, uint32_t mode,
                                             const Probe& cancelled, std::size_t limit = kMaxBytes);
tovira::platform::Result<void> replace(const Workspace& w, std::string_view path,
                                       const std::optional<std::string>& expected,
                                       const std::optional<std::string>& content, uint32_t mode,
                                       const Probe& cancelled);
// A new file that never replaces one: the relative path written.
tovira::platform::Result<std::string> save_binary_output(const Workspace& w, std::string_view path,
                                                         std::string_view bytes, const Probe& cancelled);
tovira::platform::Result<std::string> save_generated_media(const Workspace& w, std::string_view prefix,
                                                           std::string_view extension, std::string_view bytes,
                                                           const Probe& cancelled);
tovira::platform::Result<void> check_generated_dir(const Workspace& w);

// Planning of the write tools.
// `stop` is asked while a document is rendered; a true answer ends the planning with "已中断".
tovira::platform::Result<WritePlan> plan_write(const Workspace& w, std::string_view tool, std::string_view arguments,
                                               const Probe& stop = {});
tovira::platform::Result<WritePlan> plan(const Workspace& w, std::string_view path, bool binary);
tovira::platform::Result<std::optional<Snapshot>> snapshot_bytes(const Workspace& w, std::string_view path,
                                                                 std::size_t limit = kMaxBytes);
tovira::platform::Result<std::optional<Snapshot>> snapshot(const Workspace& w, std::string_view path);

// The first occurrence of `needle` and whether another one begins anywhere after its
// start, overlapping ones included.
std::optional<std::size_t> unique_occurrence(std::string_view haystack, std::string_view needle, bool& repeated);

}  // namespace tovira_app_server::agent_tools::write
