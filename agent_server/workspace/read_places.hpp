// The places that run code later which only the user's files can tell: the folders the
// start-up files put on PATH and the configuration and data folders they set, what git's
// global and system configuration includes and names as its hooks folder, the home
// directory's hidden entries that are links to elsewhere, and what a repository's own
// configuration names. Read as text, bounded, and kept while none of the files read changed.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tovira_app_server::agent_tools {

struct ReadPlace {
  std::string literal;
  bool tree = false;
  bool operator==(const ReadPlace&) const = default;
};

struct ReadPlaces {
  std::vector<ReadPlace> places;
  std::vector<std::string> relative_hooks;  // core.hooksPath values taken where each hook runs
  bool operator==(const ReadPlaces&) const = default;
};

// `homes`: the forms of the home directory; `config_homes`: the user's configuration folders.
ReadPlaces read_places(const std::vector<std::string>& homes, const std::vector<std::string>& config_homes);

// A repository `target` lies in, as git finds it: `worktree` the folder holding its ".git"
// (none for a bare one), `git_dirs` its git directories.
struct Repository {
  std::optional<std::string> worktree;
  std::vector<std::string> git_dirs;
};

// The place `target` (absolute, resolved) is in by what the repository's configuration names
// through include, includeIf and core.hooksPath (with `relative_hooks` of the global one).
std::optional<std::string> repository_place(const std::string& target, const Repository& repo,
                                            const std::vector<std::string>& relative_hooks, const std::string& home);

}  // namespace tovira_app_server::agent_tools
