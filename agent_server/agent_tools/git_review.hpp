// Read-only git review of a workspace for the page: the changed files and the diff of one
// file. Every git command runs through one runner with fixed leading options, a cleaned
// environment, output caps (a stream over its cap is cut and the child ended at once) and
// an 8-second limit; configured filter drivers are switched off for every command.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent_server/workspace/workspace.hpp"
#include "platform/async/task.hpp"
#include "platform/result/result.hpp"

namespace tovira::platform::async {
class Runtime;
}

namespace tovira_app_server::agent_tools::git_review {

inline constexpr std::size_t kQueryLimit = 2097152;
inline constexpr std::size_t kDiffLimit = 60000;
inline constexpr std::size_t kStderrLimit = 16384;
inline constexpr std::size_t kStatusEntries = 300;

struct Output {
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::optional<int> code;
  bool truncated = false;
  tovira::platform::Result<std::string> complete() &&;
};

tovira::platform::async::Task<tovira::platform::Result<Output>> git(Path directory, std::vector<std::string> arguments,
                                                                    std::vector<std::string> overrides,
                                                                    std::string input, std::size_t limit);

struct Filters {
  std::vector<std::string> overrides;
  std::set<std::string> drivers;
  static tovira::platform::async::Task<tovira::platform::Result<Filters>> load(Path top);
  tovira::platform::async::Task<tovira::platform::Result<std::set<std::string>>> active(
      const Path& top, std::vector<std::string> paths) const;
};

std::optional<Path> candidate(const Workspace& w, const Path& base, std::string_view relative);
tovira::platform::Result<void> validate_parent(const Workspace& w, const Path& path);
bool allowed(const Workspace& w, const Path& path);

tovira::platform::async::Task<tovira::platform::Result<Json>> review(Workspace workspace, Json request);

// The page's request for one session: {"kind":"no-repo"} without a usable workspace, the
// lookup's message, or the review. The workspace lookup runs on `executor`'s blocking pool.
tovira::platform::async::Task<tovira::platform::Result<Json>> review_session(tovira::platform::async::Runtime* executor,
                                                                             Path agent_home,
                                                                             std::optional<Path> database_path,
                                                                             std::string session_id, Json request);

}  // namespace tovira_app_server::agent_tools::git_review
