// What the user's shell and session start-up files make of the search path and of the
// configuration and data folders: a folder they put on PATH (rustup's line in .bashrc,
// Debian's ~/bin in .profile, fish_add_path, zsh's path array, environment.d) holds commands
// the user's next terminal runs, whatever the server's own PATH says; an XDG_CONFIG_HOME or
// XDG_DATA_HOME they set elsewhere holds what ~/.config and ~/.local/share would. The files
// are read as text, never run, with what they source followed; bounded in files, bytes and
// lines.
#pragma once

#include <string>
#include <vector>

namespace tovira_app_server::agent_tools {

struct LoginPlaces {
  std::vector<std::string> path_folders;  // absolute
  std::vector<std::string> config_homes;  // absolute
  std::vector<std::string> data_homes;    // absolute
  std::vector<std::string> read;          // every file and folder looked at
};

// The start-up files of each home in `homes` (with `config_home`, the user's configuration
// folder, for environment.d) and the system's.
LoginPlaces login_places(const std::vector<std::string>& homes, const std::vector<std::string>& config_homes);

}  // namespace tovira_app_server::agent_tools
